// Protobuf wire-format decoder of the update message family, written for
// these records: it gives the exact failure texts, checks enumerations and
// converts colours while reading, and bounds nesting by a budget of 100 so
// that no message can exhaust the stack.
//
// Every record reads its fields through a table in field-number order (all
// records of the family number their fields 1, 2, 3, ... in declaration
// order); a field number past the table is skipped.

#include <bit>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "censoring_module/update.hpp"

namespace quenvara::censoring {
namespace {

// The low three bits of a field key. The values are the wire format's own, so once read_key has
// refused 6 and 7 the bits convert straight to this enum.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// Indexed by a WireType value, for the text of a wrong-wire-type failure.
constexpr std::string_view kWireTypeNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",     "ThirtyTwoBit"};

// The depth the top-level fields start with. Each nested record, map entry or skipped group level
// takes one step, and reaching 0 fails with "recursion limit reached", which bounds the recursion
// whatever the message holds.
constexpr int kUpdateBudget = 100;

// Type tests that choose read_value's branch: an optional part, a repeated field and a map field
// each decode differently.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::unordered_map<K, V>> : std::true_type {};

// Field tables, one per record (specialised below).
template <class R>
struct RecordInfo;

// The value a record, list element or map value starts from.
template <class T>
T start_value() {
  // These records start from their default functions, so a field absent from the message keeps its
  // default. This holds for list elements and map values as well as for optional parts.
  if constexpr (std::is_same_v<T, RandomPresetConfig>) {
    return default_random_preset_config();
  } else if constexpr (std::is_same_v<T, CaptionPresetConfig>) {
    return default_caption_preset_config();
  } else if constexpr (std::is_same_v<T, MixedEntryLayer>) {
    return default_mixed_entry_layer();
  } else if constexpr (requires { T::config; T::name; }) {  // Preset<T>
    return T{start_value<decltype(T::config)>(), {}};
  } else {
    return T{};
  }
}

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    // ASCII bytes stand alone.
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t cp;
    // 0xC0 and 0xC1 are left out because they can only begin overlong two-byte forms, so the
    // overlong check below needs no two-byte case.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For E2 82 AC: 0x2, then 0x2 << 6 | 0x02 = 0x82, then
      // 0x82 << 6 | 0x2C = 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// What one more element of a list costs: the element and the slack a
// doubling list keeps for it.
template <class T>
constexpr std::size_t list_element_cost() {
  // An int32 of a class list is charged 8 bytes.
  return 2 * sizeof(T);
}

// A map entry: its node (key, value, link, cached hash), the allocator's
// overhead and its share of the bucket array.
template <class K, class V>
constexpr std::size_t map_entry_cost() {
  return sizeof(K) + sizeof(V) + 48;
}

// A text's own allocation; short texts live inside their owner.
constexpr std::size_t text_cost(std::size_t length) { return length > 15 ? length + 1 + 16 : 0; }

// Reads forward through one input with a single cursor. Every step returns false on failure after
// setting `error`, and each caller returns at once. The cursor is left where the failure happened,
// and decode_update throws the partial record away.
class Decoder {
 public:
  // memory_limit is the most the charges may add up to over the whole message.
  Decoder(std::span<const std::uint8_t> input, std::size_t memory_limit)
      : p_(input.data()), end_(input.data() + input.size()), memory_limit_(memory_limit) {}

  // Set by the failing step and extended with field context as the calls unwind. It is meaningful
  // only after a false return.
  UpdateDecodeError error;
  // Grows with each accepted charge. decode_update passes it on only when decoding succeeds.
  DecodeCharges charges;

  // The whole input is the body of the outermost record.
  template <class R>
  bool read_top_level(R& record) {
    // The top level has no length prefix: fields are read until the input ends. A repeated field
    // number merges into what is already there, as the wire format specifies.
    while (p_ < end_) {
      std::uint32_t number = 0;
      WireType wire_type;
      if (!read_key(number, wire_type)) return false;
      if (!merge_field(record, number, wire_type, kUpdateBudget)) return false;
    }
    return true;
  }

  template <class T>
  bool read_value(T& value, WireType wire_type, int budget);

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::size_t memory_limit_;

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Counts memory the decoded update will hold; refused past the limit, before
  // the allocation is made.
  bool charge(std::size_t bytes) {
    // The test subtracts from the limit instead of adding to the total, so a huge charge cannot
    // overflow. The total never passes the limit, so the subtraction cannot wrap either.
    if (bytes > memory_limit_ - charges.total) {
      return fail(fmt::format("the update needs more memory than the {} bytes it may take", memory_limit_));
    }
    charges.total += bytes;
    return true;
  }

  // Replaces any earlier error. Context pairs are added afterwards, as merge_field unwinds.
  bool fail(std::string description) {
    error = UpdateDecodeError{std::move(description), {}};
    return false;
  }

  // Most varints (keys, small numbers, lengths) are one byte: inline that case.
  bool read_varint(std::uint64_t& out) {
    // A byte below 0x80 carries no continuation bit, so it is the whole value.
    if (p_ < end_ && *p_ < 0x80) {
      out = *p_++;
      return true;
    }
    return read_varint_slow(out);
  }

  bool read_varint_slow(std::uint64_t& out) {
    std::uint64_t value = 0;
    // Up to ten bytes of seven bits each: 70 bits of room for 64.
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail("invalid varint");
      const std::uint8_t b = *p_++;
      // The tenth byte holds only bit 63. Any value above 1 there, including a continuation bit,
      // would not fit.
      if (i == 9 && b > 1) return fail("invalid varint");  // more than 64 bits
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        out = value;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool read_key(std::uint32_t& number, WireType& wire_type) {
    std::uint64_t key = 0;
    if (!read_varint(key)) return false;
    // Keys wider than 32 bits are refused, so a field number stays below 2^29.
    if (key > 0xFFFFFFFFu) return fail("invalid key value: " + std::to_string(key));
    const auto type = static_cast<std::uint32_t>(key & 7);
    // 6 and 7 name no wire type.
    if (type > 5) return fail("invalid wire type value: " + std::to_string(type));
    wire_type = static_cast<WireType>(type);
    // Example: key 0x12 is field 2 with wire type 2, length-delimited.
    number = static_cast<std::uint32_t>(key) >> 3;
    // Field number 0 is never valid, even for a field that would be skipped.
    if (number == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool expect(WireType expected, WireType actual) {
    if (expected == actual) return true;
    // For example "invalid wire type: Varint (expected LengthDelimited)".
    return fail(fmt::format("invalid wire type: {} (expected {})",
                            kWireTypeNames[static_cast<int>(actual)],
                            kWireTypeNames[static_cast<int>(expected)]));
  }

  // A length and the bytes it covers, which must lie inside the input.
  bool read_length(std::uint64_t& length) {
    if (!read_varint(length)) return false;
    // This is checked against what is left of the whole input, not of the enclosing record.
    // Running past the record is caught when the record's end is compared.
    if (length > remaining()) return fail("buffer underflow");
    return true;
  }

  // Consumes a field without keeping it. A group has no length to jump over, so it is walked key
  // by key down to its end tag, taking one budget step per level.
  bool skip(WireType wire_type, std::uint32_t number, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t length = 0;
    switch (wire_type) {
      case WireType::Varint: {
        std::uint64_t ignored = 0;
        if (!read_varint(ignored)) return false;
        break;
      }
      // Fixed sizes set only the length; the shared tail checks it against the input and advances.
      case WireType::SixtyFourBit: length = 8; break;
      case WireType::ThirtyTwoBit: length = 4; break;
      case WireType::LengthDelimited:
        // The length is checked by the tail below, like the fixed sizes.
        if (!read_varint(length)) return false;
        break;
      case WireType::StartGroup:
        while (true) {
          std::uint32_t inner_number = 0;
          WireType inner_type;
          if (!read_key(inner_number, inner_type)) return false;
          if (inner_type == WireType::EndGroup) {
            // The end tag must carry the group's own field number.
            if (inner_number != number) return fail("unexpected end group tag");
            break;
          }
          if (!skip(inner_type, inner_number, budget - 1)) return false;
        }
        break;
      // An end-group key with no open group.
      case WireType::EndGroup: return fail("unexpected end group tag");
    }
    if (length > remaining()) return fail("buffer underflow");
    p_ += length;
    return true;
  }

  // The fields of a nested record: budget - 1 for each of them.
  template <class R>
  bool read_nested(R& record, WireType wire_type, int budget) {
    if (!expect(WireType::LengthDelimited, wire_type)) return false;
    // At depth 0 the record fails before its length is read.
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t length = 0;
    if (!read_length(length)) return false;
    // body_end lies inside the input because read_length checked it.
    const std::uint8_t* body_end = p_ + length;
    while (p_ < body_end) {
      std::uint32_t number = 0;
      WireType field_type;
      if (!read_key(number, field_type)) return false;
      if (!merge_field(record, number, field_type, budget - 1)) return false;
    }
    // A field that ran past the record's end leaves the cursor beyond body_end, and that fails
    // here.
    if (p_ != body_end) return fail("delimited length exceeded");
    return true;
  }

  template <class R>
  bool merge_field(R& record, std::uint32_t number, WireType wire_type, int budget) {
    using Info = RecordInfo<R>;
    constexpr std::size_t count = std::size(Info::fields);
    // read_key has already refused 0. Numbers past the table are skipped unread, and a failure
    // while skipping adds no context pair for this record.
    if (number == 0 || number > count) return skip(wire_type, number, budget);
    // Tables hold field n at index n - 1.
    const auto& field = Info::fields[number - 1];
    // The difference of the totals is everything this field charged, nested records included.
    const std::size_t charged_before = charges.total;
    if (field.read(*this, record, wire_type, budget)) {
      if constexpr (std::is_same_v<R, PartialConfig>) {
        static_assert(count == kPartialConfigParts);
        // Only PartialConfig's fields are tracked by part. The static_assert ties its table length
        // to kPartialConfigParts, so each field number from 1 to 18 indexes its own part.
        charges.config_parts[number - 1] += charges.total - charged_before;
      }
      return true;
    }
    // Each level the failure passes through adds its record and field, innermost first. A bad
    // sticker picture reads Sticker.img, StickerCollection.stickers,
    // AddedStickerCollection.sticker_collection, StickerCollectionsUpdate.added,
    // Update.sticker_collections_update.
    error.push(std::string(Info::name), std::string(field.name));
    return false;
  }

  // A UTF-8 text inside the input, valid until the input goes.
  bool read_string_view(std::string_view& out, WireType wire_type) {
    if (!expect(WireType::LengthDelimited, wire_type)) return false;
    std::uint64_t length = 0;
    if (!read_length(length)) return false;
    // The bytes are validated before the view is made, so only UTF-8 text is ever handed on.
    if (!valid_utf8(p_, length)) return fail("invalid string value: data is not UTF-8 encoded");
    out = std::string_view(reinterpret_cast<const char*>(p_), length);
    p_ += length;
    return true;
  }

  bool read_string_bytes(std::string& out, WireType wire_type) {
    std::string_view text;
    if (!read_string_view(text, wire_type)) return false;
    // Charged before the copy, so a refused text is never allocated.
    if (!charge(text_cost(text.size()))) return false;
    out.assign(text);
    return true;
  }

  bool read_u32(std::uint32_t& out, WireType wire_type) {
    if (!expect(WireType::Varint, wire_type)) return false;
    std::uint64_t v = 0;
    if (!read_varint(v)) return false;
    // A negative int32 arrives as a ten-byte varint of its 64-bit value. Its low 32 bits are the
    // two's complement, so -1 reads as 0xFFFFFFFF and converts back to -1.
    out = static_cast<std::uint32_t>(v);  // the low 32 bits
    return true;
  }

  template <class K, class V>
  bool read_map_entry(std::unordered_map<K, V>& map, WireType wire_type, int budget) {
    if (!expect(WireType::LengthDelimited, wire_type)) return false;
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t length = 0;
    if (!read_length(length)) return false;
    const std::uint8_t* body_end = p_ + length;
    // Charged before the entry's fields are read, so an entry over the limit is refused without
    // parsing it.
    if (!charge(map_entry_cost<K, V>())) return false;
    K key{};
    // An absent key stays K{} and an absent value keeps its start value, so even an empty entry is
    // inserted.
    V value = start_value<V>();
    while (p_ < body_end) {
      std::uint32_t number = 0;
      WireType field_type;
      if (!read_key(number, field_type)) return false;
      bool ok;
      if (number == 1) {
        ok = read_value(key, field_type, budget - 1);
      } else if (number == 2) {
        ok = read_value(value, field_type, budget - 1);
      } else {
        ok = skip(field_type, number, budget - 1);
      }
      if (!ok) return false;
    }
    if (p_ != body_end) return fail("delimited length exceeded");
    // A repeated key replaces the earlier value: the last entry wins.
    map.insert_or_assign(std::move(key), std::move(value));
    return true;
  }
};

// Chooses the reading at compile time by the field's C++ type. Scalars, texts, bytes and colours
// come first, then lists, optionals and maps, and any other type is read as a nested record.
template <class T>
bool Decoder::read_value(T& value, WireType wire_type, int budget) {
  if constexpr (std::is_same_v<T, float>) {
    if (!expect(WireType::ThirtyTwoBit, wire_type)) return false;
    if (remaining() < 4) return fail("buffer underflow");
    // Fixed 32-bit fields are little-endian on the wire. Assembling the bytes by hand gives the
    // same float on any host.
    const std::uint32_t bits = std::uint32_t{p_[0]} | (std::uint32_t{p_[1]} << 8) |
                               (std::uint32_t{p_[2]} << 16) | (std::uint32_t{p_[3]} << 24);
    p_ += 4;
    value = std::bit_cast<float>(bits);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!expect(WireType::Varint, wire_type)) return false;
    std::uint64_t v = 0;
    if (!read_varint(v)) return false;
    // Any nonzero varint reads as true.
    value = v != 0;
    return true;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    std::uint32_t bits = 0;
    if (!read_u32(bits, wire_type)) return false;
    value = static_cast<std::int32_t>(bits);
    return true;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32(value, wire_type);
  } else if constexpr (std::is_enum_v<T>) {
    std::uint32_t number = 0;
    if (!read_u32(number, wire_type)) return false;
    // A number outside the enumeration fails the field with the fixed enum text.
    const std::optional<T> parsed = enum_from_number<T>(number);
    if (!parsed) {
      error = enum_decode_error();
      return false;
    }
    value = *parsed;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string_bytes(value, wire_type);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!expect(WireType::LengthDelimited, wire_type)) return false;
    std::uint64_t length = 0;
    if (!read_length(length)) return false;
    // The whole length is charged before the bytes are copied.
    if (!charge(static_cast<std::size_t>(length))) return false;
    value.assign(p_, p_ + length);
    p_ += length;
    return true;
  } else if constexpr (std::is_same_v<T, Color>) {
    std::string_view text;
    if (!read_string_view(text, wire_type)) return false;
    // Parsed straight from the input without copying the text. On failure the error text is taken
    // from color_from_str's own error for the same text.
    const std::optional<Color> color = parse_color(text);
    if (!color) {
      error = value_decode_error(color_from_str(text).error().to_string());
      return false;
    }
    value = *color;
    return true;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string element;
    // Each occurrence of a repeated text field appends one element, charged before it is read.
    if (!charge(list_element_cost<std::string>())) return false;
    if (!read_string_bytes(element, wire_type)) return false;
    value.push_back(std::move(element));
    return true;
  } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
    // Unpacked form: one varint per key, charged once it has been read.
    if (wire_type != WireType::LengthDelimited) {
      std::int32_t element;
      if (!read_value(element, wire_type, budget)) return false;
      if (!charge(list_element_cost<std::int32_t>())) return false;
      value.push_back(element);
      return true;
    }
    // A packed run: varints back to back, filling the length exactly.
    std::uint64_t length = 0;
    if (!read_length(length)) return false;
    const std::uint8_t* run_end = p_ + length;
    while (p_ < run_end) {
      std::uint64_t v = 0;
      if (!read_varint(v)) return false;
      if (!charge(list_element_cost<std::int32_t>())) return false;
      // Each value is narrowed through uint32 as in read_u32, so a ten-byte -1 becomes -1.
      value.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    }
    // The last varint must end exactly at the run's end.
    if (p_ != run_end) return fail("delimited length exceeded");
    return true;
  } else if constexpr (IsOptional<T>::value) {
    // An optional part comes into being at its first occurrence; later ones merge.
    if (!value) value.emplace(start_value<typename T::value_type>());
    // Later occurrences merge into the existing value, field by field.
    return read_value(*value, wire_type, budget);
  } else if constexpr (IsVector<T>::value) {
    // Charged before the element is built. Each occurrence of a repeated record field appends one
    // element, decoded from its own length-delimited body.
    if (!charge(list_element_cost<typename T::value_type>())) return false;
    typename T::value_type element = start_value<typename T::value_type>();
    if (!read_nested(element, wire_type, budget)) return false;
    value.push_back(std::move(element));
    return true;
  } else if constexpr (IsMap<T>::value) {
    // One map entry per occurrence.
    return read_map_entry(value, wire_type, budget);
  } else {
    return read_nested(value, wire_type, budget);
  }
}

// ---------------------------------------------------------------- field tables

template <class R>
struct FieldReader {
  // The field's name in error paths.
  std::string_view name;
  // Reads one occurrence of the field into the record. It is the same function for every
  // occurrence, so repeated fields append and records merge.
  bool (*read)(Decoder&, R&, WireType, int);
};

// Declared only: used inside decltype to recover the record type R from a pointer to member.
template <class R, class T>
R record_of(T R::*);

template <auto Member>
bool read_member(Decoder& decoder, decltype(record_of(Member))& record, WireType wire_type,
                 int budget) {
  // Dispatches on the member's type through read_value.
  return decoder.read_value(record.*Member, wire_type, budget);
}

template <auto Member>
constexpr FieldReader<decltype(record_of(Member))> field(std::string_view name) {
  return {name, &read_member<Member>};
}

// The stringized member name is the field's name in error paths.
#define QV_FIELD(R, f) field<&R::f>(#f)

// The fields every effect preset ends with.
#define QV_EXTRAS(R)                                                                          \
  QV_FIELD(R, cluster), QV_FIELD(R, cluster_preset_index), QV_FIELD(R, caption),              \
      QV_FIELD(R, caption_preset_index), QV_FIELD(R, word_wall), QV_FIELD(R, word_wall_preset_index)
// A field's table position is its field number, so these groups fix numbers. A preset that begins
// with QV_OUTLINE numbers scale 1, shape 2, feathering 3, rounding 4, border_width 5 and
// border_color 6.
#define QV_SHAPE(R) QV_FIELD(R, scale), QV_FIELD(R, shape), QV_FIELD(R, feathering)
#define QV_OUTLINE(R) \
  QV_SHAPE(R), QV_FIELD(R, rounding), QV_FIELD(R, border_width), QV_FIELD(R, border_color)

// Specialises RecordInfo with the type's own name for error paths and the listed fields, numbered
// from 1 in order.
#define QV_RECORD(R, ...)                                                  \
  template <>                                                              \
  struct RecordInfo<R> {                                                   \
    static constexpr std::string_view name = #R;                           \
    static constexpr FieldReader<R> fields[] = {__VA_ARGS__};                \
  };

// The message's top record: config_update is field 1, sticker_collections_update 2 and
// fonts_update 3.
QV_RECORD(Update, QV_FIELD(Update, config_update), QV_FIELD(Update, sticker_collections_update),
          QV_FIELD(Update, fonts_update))
QV_RECORD(ConfigUpdate, QV_FIELD(ConfigUpdate, modified_config))
QV_RECORD(StickerCollectionsUpdate, QV_FIELD(StickerCollectionsUpdate, added),
          QV_FIELD(StickerCollectionsUpdate, removed))
QV_RECORD(AddedStickerCollection, QV_FIELD(AddedStickerCollection, name),
          QV_FIELD(AddedStickerCollection, sticker_collection))
QV_RECORD(RemovedStickerCollection, QV_FIELD(RemovedStickerCollection, name))
QV_RECORD(StickerCollection, QV_FIELD(StickerCollection, stickers), QV_FIELD(StickerCollection, name))
QV_RECORD(Sticker, QV_FIELD(Sticker, name), QV_FIELD(Sticker, img), QV_FIELD(Sticker, width),
          QV_FIELD(Sticker, height), QV_FIELD(Sticker, scale), QV_FIELD(Sticker, chance),
          QV_FIELD(Sticker, groups), QV_FIELD(Sticker, classes))
QV_RECORD(FontsUpdate, QV_FIELD(FontsUpdate, added), QV_FIELD(FontsUpdate, removed))
QV_RECORD(AddedFont, QV_FIELD(AddedFont, details), QV_FIELD(AddedFont, data))
QV_RECORD(RemovedFont, QV_FIELD(RemovedFont, details))
QV_RECORD(ParsableTypefaceDetails, QV_FIELD(ParsableTypefaceDetails, family_name),
          QV_FIELD(ParsableTypefaceDetails, style))
QV_RECORD(ParsableFontStyle, QV_FIELD(ParsableFontStyle, weight), QV_FIELD(ParsableFontStyle, width),
          QV_FIELD(ParsableFontStyle, slant))

QV_RECORD(PartialConfig, QV_FIELD(PartialConfig, content_configuration),
          QV_FIELD(PartialConfig, censor_type), QV_FIELD(PartialConfig, bar_configuration),
          QV_FIELD(PartialConfig, pixel_configuration), QV_FIELD(PartialConfig, blur_configuration),
          QV_FIELD(PartialConfig, noise_configuration),
          QV_FIELD(PartialConfig, triangle_configuration),
          QV_FIELD(PartialConfig, box_configuration), QV_FIELD(PartialConfig, glitch_configuration),
          QV_FIELD(PartialConfig, sticker_configuration),
          QV_FIELD(PartialConfig, sobel_configuration),
          QV_FIELD(PartialConfig, splatter_configuration),
          QV_FIELD(PartialConfig, random_configuration),
          QV_FIELD(PartialConfig, mixed_configuration),
          QV_FIELD(PartialConfig, clustering_configuration),
          QV_FIELD(PartialConfig, caption_configuration),
          QV_FIELD(PartialConfig, word_wall_configuration),
          QV_FIELD(PartialConfig, reverse_mode_configuration))
QV_RECORD(ContentConfig, QV_FIELD(ContentConfig, labels))
QV_RECORD(ReverseModeConfig, QV_FIELD(ReverseModeConfig, enabled), QV_FIELD(ReverseModeConfig, mode))

template <class T>
struct RecordInfo<Preset<T>> {
  // Every Preset<T> appears as "Preset" in error paths, whatever T is.
  static constexpr std::string_view name = "Preset";
  static constexpr FieldReader<Preset<T>> fields[] = {field<&Preset<T>::config>("config"),
                                                    field<&Preset<T>::name>("name")};
};

template <class T>
struct RecordInfo<CensorConfig<T>> {
  static constexpr std::string_view name = "CensorConfig";
  // presets is field 1 and selected_preset_index field 2.
  static constexpr FieldReader<CensorConfig<T>> fields[] = {
      field<&CensorConfig<T>::presets>("presets"),
      field<&CensorConfig<T>::selected_preset_index>("selected_preset_index")};
};

template <class T>
struct RecordInfo<CensorExtraConfig<T>> {
  static constexpr std::string_view name = "CensorExtraConfig";
  // Here enabled is field 1 and presets field 2.
  static constexpr FieldReader<CensorExtraConfig<T>> fields[] = {
      field<&CensorExtraConfig<T>::enabled>("enabled"),
      field<&CensorExtraConfig<T>::presets>("presets")};
};

// With the outline group first, ty is field 7, color 8 and opacity 9, and the extras take 10 to
// 15.
QV_RECORD(BarPresetConfig, QV_OUTLINE(BarPresetConfig), QV_FIELD(BarPresetConfig, ty),
          QV_FIELD(BarPresetConfig, color), QV_FIELD(BarPresetConfig, opacity),
          QV_EXTRAS(BarPresetConfig))
QV_RECORD(PixelPresetConfig, QV_OUTLINE(PixelPresetConfig), QV_FIELD(PixelPresetConfig, ty),
          QV_FIELD(PixelPresetConfig, strength), QV_FIELD(PixelPresetConfig, grid_width),
          QV_FIELD(PixelPresetConfig, grid_color), QV_FIELD(PixelPresetConfig, density),
          QV_FIELD(PixelPresetConfig, color), QV_FIELD(PixelPresetConfig, bg_color),
          QV_FIELD(PixelPresetConfig, channel_colors), QV_FIELD(PixelPresetConfig, grayscale),
          QV_FIELD(PixelPresetConfig, scale_with_detection),
          QV_FIELD(PixelPresetConfig, accurate_sampling), QV_FIELD(PixelPresetConfig, color_mode),
          QV_EXTRAS(PixelPresetConfig))
QV_RECORD(BlurPresetConfig, QV_OUTLINE(BlurPresetConfig), QV_FIELD(BlurPresetConfig, ty),
          QV_FIELD(BlurPresetConfig, strength), QV_FIELD(BlurPresetConfig, grayscale),
          QV_EXTRAS(BlurPresetConfig))
QV_RECORD(NoisePresetConfig, QV_OUTLINE(NoisePresetConfig), QV_FIELD(NoisePresetConfig, amount),
          QV_FIELD(NoisePresetConfig, monochromatic), QV_EXTRAS(NoisePresetConfig))
QV_RECORD(TrianglePresetConfig, QV_OUTLINE(TrianglePresetConfig),
          QV_FIELD(TrianglePresetConfig, vertex_count), QV_FIELD(TrianglePresetConfig, threshold),
          QV_FIELD(TrianglePresetConfig, accuracy), QV_FIELD(TrianglePresetConfig, blurring),
          QV_FIELD(TrianglePresetConfig, line_join),
          QV_FIELD(TrianglePresetConfig, fill_color_mode),
          QV_FIELD(TrianglePresetConfig, fill_color),
          QV_FIELD(TrianglePresetConfig, transparent_color),
          QV_FIELD(TrianglePresetConfig, gradients),
          QV_FIELD(TrianglePresetConfig, stroke_color_mode),
          QV_FIELD(TrianglePresetConfig, stroke_color),
          QV_FIELD(TrianglePresetConfig, stroke_width), QV_EXTRAS(TrianglePresetConfig))
QV_RECORD(BoxPresetConfig, QV_SHAPE(BoxPresetConfig), QV_FIELD(BoxPresetConfig, display),
          QV_FIELD(BoxPresetConfig, font), QV_FIELD(BoxPresetConfig, font_weight),
          QV_FIELD(BoxPresetConfig, font_slant), QV_FIELD(BoxPresetConfig, font_size),
          QV_FIELD(BoxPresetConfig, font_color), QV_FIELD(BoxPresetConfig, fill_color),
          QV_FIELD(BoxPresetConfig, border_color), QV_EXTRAS(BoxPresetConfig))
QV_RECORD(GlitchGradientStep, QV_FIELD(GlitchGradientStep, color),
          QV_FIELD(GlitchGradientStep, offset))
QV_RECORD(GlitchPresetConfig, QV_SHAPE(GlitchPresetConfig), QV_FIELD(GlitchPresetConfig, ty),
          QV_FIELD(GlitchPresetConfig, chromatic_aberration_shift_intensity),
          QV_FIELD(GlitchPresetConfig, chromatic_aberration_color_intensity),
          QV_FIELD(GlitchPresetConfig, chromatic_aberration_vertical_shift),
          QV_FIELD(GlitchPresetConfig, chromatic_aberration_horizontal_shift),
          QV_FIELD(GlitchPresetConfig, multiple_panels_amount),
          QV_FIELD(GlitchPresetConfig, multiple_panels_min_size),
          QV_FIELD(GlitchPresetConfig, multiple_panels_max_size),
          QV_FIELD(GlitchPresetConfig, multiple_panels_scatter),
          QV_FIELD(GlitchPresetConfig, multiple_panels_split_chance),
          QV_FIELD(GlitchPresetConfig, multiple_panels_gradient),
          QV_FIELD(GlitchPresetConfig, multiple_panels_border), QV_EXTRAS(GlitchPresetConfig))
QV_RECORD(StickerPresetConfig, QV_SHAPE(StickerPresetConfig),
          QV_FIELD(StickerPresetConfig, draw_mode),
          QV_FIELD(StickerPresetConfig, sample_single_source),
          QV_FIELD(StickerPresetConfig, enabled_sources), QV_EXTRAS(StickerPresetConfig))
QV_RECORD(SobelPresetConfig, QV_OUTLINE(SobelPresetConfig),
          QV_FIELD(SobelPresetConfig, inverted_color), QV_EXTRAS(SobelPresetConfig))
QV_RECORD(SplatterColorPoolEntry, QV_FIELD(SplatterColorPoolEntry, color),
          QV_FIELD(SplatterColorPoolEntry, weight))
QV_RECORD(SplatterPresetConfig, QV_SHAPE(SplatterPresetConfig),
          QV_FIELD(SplatterPresetConfig, color_mode), QV_FIELD(SplatterPresetConfig, opacity),
          QV_FIELD(SplatterPresetConfig, color_pool), QV_FIELD(SplatterPresetConfig, centering),
          QV_FIELD(SplatterPresetConfig, size), QV_FIELD(SplatterPresetConfig, amount),
          QV_FIELD(SplatterPresetConfig, sub_size), QV_FIELD(SplatterPresetConfig, sub_amount),
          QV_FIELD(SplatterPresetConfig, recursions), QV_EXTRAS(SplatterPresetConfig))

QV_RECORD(RandomPresetConfig, QV_FIELD(RandomPresetConfig, mode),
          QV_FIELD(RandomPresetConfig, censor_weights))
QV_RECORD(MixedPresetConfig, QV_FIELD(MixedPresetConfig, entry_layers))
QV_RECORD(MixedEntryLayer, QV_FIELD(MixedEntryLayer, content_entries),
          QV_FIELD(MixedEntryLayer, reverse_entry))
QV_RECORD(MixedEntry, QV_FIELD(MixedEntry, censor_type), QV_FIELD(MixedEntry, censor_preset_index))

QV_RECORD(ClusterPresetConfig, QV_FIELD(ClusterPresetConfig, max_distance),
          QV_FIELD(ClusterPresetConfig, only_matching_content),
          QV_FIELD(ClusterPresetConfig, rotation))
QV_RECORD(CaptionPresetConfig, QV_FIELD(CaptionPresetConfig, mode),
          QV_FIELD(CaptionPresetConfig, tags), QV_FIELD(CaptionPresetConfig, entries),
          QV_FIELD(CaptionPresetConfig, color), QV_FIELD(CaptionPresetConfig, font),
          QV_FIELD(CaptionPresetConfig, font_weight), QV_FIELD(CaptionPresetConfig, font_slant),
          QV_FIELD(CaptionPresetConfig, shadow_size), QV_FIELD(CaptionPresetConfig, shadow_color),
          QV_FIELD(CaptionPresetConfig, line_height), QV_FIELD(CaptionPresetConfig, padding))
QV_RECORD(CaptionTag, QV_FIELD(CaptionTag, name), QV_FIELD(CaptionTag, color))
QV_RECORD(CaptionEntry, QV_FIELD(CaptionEntry, value), QV_FIELD(CaptionEntry, on_content),
          QV_FIELD(CaptionEntry, chance), QV_FIELD(CaptionEntry, tags))
QV_RECORD(WordWallPresetConfig, QV_FIELD(WordWallPresetConfig, word_pool),
          QV_FIELD(WordWallPresetConfig, draw_mode), QV_FIELD(WordWallPresetConfig, size),
          QV_FIELD(WordWallPresetConfig, horizontal_spacing),
          QV_FIELD(WordWallPresetConfig, vertical_spacing), QV_FIELD(WordWallPresetConfig, offset),
          QV_FIELD(WordWallPresetConfig, angle), QV_FIELD(WordWallPresetConfig, color_mode),
          QV_FIELD(WordWallPresetConfig, color), QV_FIELD(WordWallPresetConfig, font),
          QV_FIELD(WordWallPresetConfig, font_weight), QV_FIELD(WordWallPresetConfig, font_slant))

}  // namespace

std::optional<UpdateDecodeError> decode_update(std::span<const std::uint8_t> bytes, Update& update,
                                               std::size_t memory_limit, DecodeCharges* charges) {
  // Cleared first so that values already in `update` cannot merge with the message's fields.
  update = Update{};
  Decoder decoder(bytes, memory_limit);
  if (decoder.read_top_level(update)) {
    // Charges are reported only for an update that decoded whole.
    if (charges) *charges = decoder.charges;
    return std::nullopt;
  }
  // A failed decode may have filled part of `update`. It is reset, and the charges zeroed, so
  // nothing of the message is kept.
  update = Update{};
  if (charges) *charges = DecodeCharges{};
  return std::move(decoder.error);
}

std::optional<UpdateDecodeError> decode_update(std::span<const std::uint8_t> bytes, Update& update) {
  // With SIZE_MAX as the limit no charge short of it is refused, and no charges are reported.
  return decode_update(bytes, update, SIZE_MAX, nullptr);
}

Result<Update> decode_update_message(std::span<const std::uint8_t> bytes) {
  Update update;
  // The error carries its field path in its text.
  if (auto error = decode_update(bytes, update)) return Error(error->to_string());
  return update;
}

}  // namespace quenvara::censoring
