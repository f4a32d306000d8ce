/*
 * Reads one JSON value from a TextReader into an nlohmann::json without recursion, keeping its own
 * stack of open arrays and objects, and wraps that in parse functions that also require the rest
 * of the text to be white space. The reader does the lexing and records any failure; this code
 * only decides where each value goes. Two helpers go the other way, from a finished value to its
 * message description (Unexpected) and to the reader's Number classification.
 */
#include "json/value.hpp"

#include <vector>

namespace quenvara::json {
namespace {

// The final return yields null only for a kind outside the three listed.
nlohmann::json number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return nlohmann::json(n.unsigned_value);
    case Number::Kind::Signed: return nlohmann::json(n.signed_value);
    case Number::Kind::Float: return nlohmann::json(n.float_value);
  }
  return nullptr;
}

}  // namespace

// Alternates two phases: read one value into *target (a bracket only creates an empty container
// and pushes a frame), then walk the frames to find the next target, closing every container whose
// end is reached. Returns false as soon as the reader reports a failure, leaving out partly
// filled.
bool read_value(TextReader& r, nlohmann::json& out) {
  // Open containers, innermost last; each value read goes to `target`.
  struct Frame {
    nlohmann::json* container;
    bool first;
  };
  // Values are only added to the innermost open container, and an outer array grows again only
  // after its inner frame is popped, so no pointer held in frames or target is moved by a
  // reallocation.
  std::vector<Frame> frames;
  nlohmann::json* target = &out;

  for (;;) {
    // One value into *target; containers are opened and entered.
    const int c = r.parse_whitespace();
    if (c < 0) return r.fail_peek(ErrorCode::EofWhileParsingValue);
    switch (c) {
      case 'n':
        r.eat_char();
        if (!r.parse_ident("ull")) return false;
        *target = nullptr;
        break;
      case 't':
      case 'f':
        r.eat_char();
        if (!r.parse_ident(c == 't' ? "rue" : "alse")) return false;
        *target = c == 't';
        break;
      case '"': {
        r.eat_char();
        std::string_view s;
        if (!r.parse_string(s)) return false;
        *target = std::string(s);
        break;
      }
      case '[':
      case '{':
        // The depth is counted while the bracket is still unread, as enter_container requires.
        if (!r.enter_container()) return false;
        r.eat_char();
        if (c == '[') *target = nlohmann::json::array();
        else *target = nlohmann::json::object();
        // first = true tells next_element / next_key that no comma is due before the first item.
        frames.push_back({target, true});
        break;
      default: {
        // A '-' is eaten here, and parse_number is told through `positive` that the sign has been
        // consumed.
        if (c != '-' && (c < '0' || c > '9')) return r.fail_peek(ErrorCode::ExpectedSomeValue);
        if (c == '-') r.eat_char();
        Number n;
        if (!r.parse_number(c != '-', n)) return false;
        *target = number_value(n);
      }
    }

    // Find where the next value goes, closing finished containers.
    for (;;) {
      // An empty stack means the top-level value is complete; what follows it is left to the
      // caller.
      if (frames.empty()) return true;
      Frame& frame = frames.back();
      if (frame.container->is_array()) {
        const auto next = r.next_element(frame.first);
        if (next == TextReader::Next::Failed) return false;
        if (next == TextReader::Next::Item) {
          auto& array = frame.container->get_ref<nlohmann::json::array_t&>();
          // The new element is null until the next pass of the outer loop writes it.
          array.emplace_back();
          target = &array.back();
          break;
        }
        // After the closing bracket the frame is popped and the loop goes on with its parent, so
        // one value can close several containers: in "[[1]]" both close after 1.
        if (!r.end_seq()) return false;
      } else {
        std::string_view key;
        const auto next = r.next_key(frame.first, key);
        if (next == TextReader::Next::Failed) return false;
        if (next == TextReader::Next::Item) {
          auto& object = frame.container->get_ref<nlohmann::json::object_t&>();
          // A repeated key replaces the earlier value: {"a":1,"a":2} reads as {"a":2}.
          target = &object.insert_or_assign(std::string(key), nullptr).first->second;
          if (!r.parse_object_colon()) return false;
          break;
        }
        if (!r.end_map()) return false;
      }
      r.leave_container();
      frames.pop_back();
    }
  }
}

bool parse(std::string_view text, nlohmann::json& out, ReadError& error, const ParseOptions& options) {
  TextReader reader(text, options.recursion_limit);
  // end() is checked only after a value was read; either failure leaves its error in the reader.
  if (read_value(reader, out) && reader.end()) return true;
  error = reader.take_error();
  return false;
}

Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options) {
  nlohmann::json value;
  ReadError error;
  if (!parse(text, value, error, options)) return error.to_error();
  return value;
}

// Discarded values are described as null and binary ones as sequences, as the writer prints them.
Unexpected unexpected_of(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  using Kind = Unexpected::Kind;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: return Unexpected::of(Kind::Null);
    case Type::boolean: return Unexpected::of_bool(value.get_ref<const bool&>());
    case Type::number_integer: return Unexpected::of_signed(value.get_ref<const std::int64_t&>());
    case Type::number_unsigned: return Unexpected::of_unsigned(value.get_ref<const std::uint64_t&>());
    case Type::number_float: return Unexpected::of_float(value.get_ref<const double&>());
    case Type::string: return Unexpected::of_string(value.get_ref<const std::string&>());
    case Type::array:
    case Type::binary: return Unexpected::of(Kind::Sequence);
    case Type::object: return Unexpected::of(Kind::Map);
  }
  return {};
}

// A non-negative integer is reported as Unsigned whichever way it is stored, so both 5 as int64
// and 5 as uint64 give Unsigned 5, and only negatives give Signed, as the reader classifies text.
std::optional<Number> number_of(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::number_integer: {
      const auto v = value.get_ref<const std::int64_t&>();
      return v < 0 ? Number::of_signed(v) : Number::of_unsigned(static_cast<std::uint64_t>(v));
    }
    case Type::number_unsigned: return Number::of_unsigned(value.get_ref<const std::uint64_t&>());
    case Type::number_float: return Number::of_float(value.get_ref<const double&>());
    default: return std::nullopt;
  }
}

}  // namespace quenvara::json
