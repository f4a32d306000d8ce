/*
 * Parses a minidump byte buffer purely by fixed offsets, so tests can compare what was written
 * against the file layout. The constructor checks the signature and indexes the stream directory
 * into streams_. Each accessor then looks up its stream by type through stream(), which throws on
 * a missing stream or one reaching past the buffer's end. Field reads go through get, which
 * bounds-checks each read and copies the bytes in host byte order, so a field outside the buffer
 * throws std::runtime_error.
 */
#pragma once
// Reads back the parts of a minidump file the tests check, straight from the
// file format's layout (independent of the writer's code).

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace crash_dump_test {

struct DumpThread {
  std::uint32_t tid = 0;
  std::uint64_t stack_start = 0;
  std::uint32_t stack_size = 0;
  std::uint64_t rsp = 0, rip = 0;
};

struct DumpModule {
  std::uint64_t base = 0;
  std::uint32_t size = 0;
  std::string name;  // ASCII names only
};

struct DumpException {
  std::uint32_t tid = 0, code = 0, flags = 0;
  std::uint64_t address = 0, rip = 0;
};

class MinidumpReader {
 public:
  // The header holds the stream count at offset 8 and the directory's offset at 12; each 12-byte
  // directory entry gives the type at 0, the size at 4 and the offset at 8, and a repeated type
  // keeps its last entry.
  explicit MinidumpReader(std::vector<unsigned char> bytes) : b_(std::move(bytes)) {
    if (u32(0) != 0x504d444d) throw std::runtime_error("no MDMP signature");
    const std::uint32_t count = u32(8), dir = u32(12);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t at = dir + i * 12;
      streams_[u32(at)] = {u32(at + 8), u32(at + 4)};
    }
  }
  static MinidumpReader from_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return MinidumpReader(std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {}));
  }

  // Only the low 16 bits of the field at offset 4 are returned.
  std::uint32_t version() const { return u32(4) & 0xFFFF; }
  bool has_stream(std::uint32_t type) const { return streams_.count(type) != 0; }

  std::vector<DumpThread> threads() const {
    const auto [rva, size] = stream(3);
    std::vector<DumpThread> out;
    const std::uint32_t n = u32(rva);
    // Widened to 64 bits so a huge count cannot wrap the product; each thread entry is 48 bytes
    // and follows a 4-byte count.
    if (4 + std::uint64_t(n) * 48 > size) throw std::runtime_error("thread list too short");
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t at = rva + 4 + i * 48;
      DumpThread t;
      t.tid = u32(at);
      t.stack_start = u64(at + 24);
      t.stack_size = u32(at + 32);
      // The context is found through the offset at entry byte 44; rsp is read at 152 and rip at
      // 248 inside it.
      const std::uint32_t context = u32(at + 44);
      t.rsp = u64(context + 152);
      t.rip = u64(context + 248);
      out.push_back(t);
    }
    return out;
  }

  std::vector<DumpModule> modules() const {
    const auto [rva, size] = stream(4);
    std::vector<DumpModule> out;
    const std::uint32_t n = u32(rva);
    if (4 + std::uint64_t(n) * 108 > size) throw std::runtime_error("module list too short");
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t at = rva + 4 + i * 108;
      DumpModule m{u64(at), u32(at + 8), {}};
      // The name field points at a length in bytes followed by 16-bit units; each unit is cut to
      // its low byte, so a 30-byte name yields 15 characters.
      const std::uint32_t name = u32(at + 20), bytes = u32(name);
      for (std::uint32_t k = 0; k < bytes; k += 2) m.name += static_cast<char>(u16(name + 4 + k));
      out.push_back(m);
    }
    return out;
  }

  DumpException exception() const {
    const auto [rva, size] = stream(6);
    if (size < 168) throw std::runtime_error("exception stream too short");
    DumpException e{u32(rva), u32(rva + 8), u32(rva + 12), u64(rva + 24), 0};
    // The context's offset sits at 164 within the stream, and rip at 248 within the context, as
    // for threads.
    e.rip = u64(u32(rva + 164) + 248);
    return e;
  }

  // Bytes of the memory list range holding `address`, from `address` on.
  std::optional<std::vector<unsigned char>> memory_at(std::uint64_t address, std::size_t length) const {
    const auto [rva, size] = stream(5);
    const std::uint32_t n = u32(rva);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t at = rva + 4 + i * 16;
      const std::uint64_t start = u64(at);
      const std::uint32_t bytes = u32(at + 8), data = u32(at + 12);
      // Matches only if the whole request fits inside one range: a range starting at 0x1000 with
      // 64 bytes serves 0x1020 for up to 32 bytes.
      if (address >= start && address + length <= start + bytes) {
        const std::size_t from = data + (address - start);
        check(from, length);
        return std::vector<unsigned char>(b_.begin() + from, b_.begin() + from + length);
      }
    }
    return std::nullopt;
  }

 private:
  std::pair<std::uint32_t, std::uint32_t> stream(std::uint32_t type) const {
    const auto found = streams_.find(type);
    if (found == streams_.end()) throw std::runtime_error("missing stream " + std::to_string(type));
    check(found->second.first, found->second.second);
    return found->second;
  }
  void check(std::size_t at, std::size_t n) const {
    if (at + n > b_.size()) throw std::runtime_error("out of the file");
  }
  template <class T>
  T get(std::size_t at) const {
    check(at, sizeof(T));
    T v;
    std::memcpy(&v, b_.data() + at, sizeof(T));
    return v;
  }
  std::uint16_t u16(std::size_t at) const { return get<std::uint16_t>(at); }
  std::uint32_t u32(std::size_t at) const { return get<std::uint32_t>(at); }
  std::uint64_t u64(std::size_t at) const { return get<std::uint64_t>(at); }

  std::vector<unsigned char> b_;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> streams_;  // type -> (rva, size)
};

}  // namespace crash_dump_test
