/*
 * Each field helper writes a key varint, which is the field number shifted left three bits and
 * ORed with the wire type, and then the field's payload. cat joins the pieces, so nested messages
 * are built from the inside out, as config_update does.
 */
#pragma once
// Builds protobuf wire bytes by hand for decoder tests.

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace quenvara::censoring::wire {

using Bytes = std::vector<std::uint8_t>;

// Emits seven bits per byte, lowest group first, and sets the high bit while more bytes follow.
// For example, 300 gives 0xAC 0x02, and zero still gives a single 0x00 byte.
inline Bytes varint(std::uint64_t v) {
  Bytes out;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes key(std::uint32_t field, int wire_type) {
  return varint((std::uint64_t{field} << 3) | static_cast<std::uint64_t>(wire_type));
}

inline Bytes int_field(std::uint32_t field, std::uint64_t v) { return cat({key(field, 0), varint(v)}); }

inline Bytes negative_int_field(std::uint32_t field, std::int32_t v) {
  // Sign-extends to 64 bits first, so -1 encodes as ten varint bytes, the way protobuf writes
  // negative int32 values.
  return int_field(field, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

inline Bytes bytes_field(std::uint32_t field, const Bytes& body) {
  // Wire type 2 takes a varint byte count before the body.
  return cat({key(field, 2), varint(body.size()), body});
}

inline Bytes string_field(std::uint32_t field, const std::string& text) {
  return bytes_field(field, Bytes(text.begin(), text.end()));
}

inline Bytes float_field(std::uint32_t field, float value) {
  // Wire type 5 takes four bytes, written low byte first whatever the host byte order.
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return cat({key(field, 5),
              Bytes{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                    static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)}});
}

// Field 1 of Update, ConfigUpdate: a PartialConfig body in a full message.
inline Bytes config_update(const Bytes& partial_config) {
  return bytes_field(1, bytes_field(1, partial_config));
}

}  // namespace quenvara::censoring::wire
