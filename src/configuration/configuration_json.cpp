/*
 * Converts ConfigurationValues to and from JSON in two forms. The text form is read by a streaming
 * TextReader and written by hand. The nlohmann::json value form is read from a parsed tree and
 * built member by member. Each record type has a RecordForm giving its keys, message names and
 * index-to-field mapping, so one read_text and one read_value template read every record and
 * recurse into nested ones through the overload set. Enumerations travel as a u8 that is
 * range-checked with kEnumMax, and the public functions walk the configuration's fields in key
 * order through with_configuration_field.
 */
#include "configuration/configuration_json.hpp"

#include <fmt/format.h>

#include <bitset>
#include <cmath>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace quenvara {
namespace {

using json::ReadError;
using json::TextReader;
using Json = nlohmann::json;

// How each record is named in messages and which keys its fields have.
template <class Record>
struct RecordForm;

// Keys and field order come from configuration_values.hpp. The 27 in expected_length is written by
// hand and must follow kConfigurationFieldCount.
template <>
struct RecordForm<ConfigurationValues> {
  static constexpr std::string_view expected = "struct ConfigurationValues";
  static constexpr std::string_view expected_length = "struct ConfigurationValues with 27 elements";
  static constexpr const auto& keys = kConfigurationKeys;
  template <class R, class F>
  static bool field(R& record, std::size_t i, F&& f) {
    return with_configuration_field(record, i, f);
  }
};

template <>
struct RecordForm<Keybind> {
  static constexpr std::string_view expected = "struct Keybind";
  static constexpr std::string_view expected_length = "struct Keybind with 2 elements";
  static constexpr std::array<std::string_view, 2> keys = {"modifiers", "key"};
  template <class R, class F>
  static bool field(R& record, std::size_t i, F&& f) {
    return i == 0 ? f(record.modifiers) : f(record.key);
  }
};

template <>
struct RecordForm<KeybindModifiers> {
  static constexpr std::string_view expected = "struct KeybindModifiers";
  static constexpr std::string_view expected_length = "struct KeybindModifiers with 4 elements";
  static constexpr std::array<std::string_view, 4> keys = {"ctrl", "meta", "alt", "shift"};
  template <class R, class F>
  static bool field(R& record, std::size_t i, F&& f) {
    switch (i) {
      case 0: return f(record.ctrl);
      case 1: return f(record.meta);
      case 2: return f(record.alt);
      default: return f(record.shift);
    }
  }
};

// Picks the record overloads for exactly the types that have a RecordForm specialization.
template <class Record>
concept IsRecord = requires { RecordForm<Record>::keys; };

template <std::size_t N>
int find_key(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (keys[i] == key) return static_cast<int>(i);
  return -1;
}

// Enumerations travel as u8 and are then checked against their values.
template <class Enum>
constexpr std::uint8_t kEnumMax = 1;
// ExecutionProvider has three values (0 to 2); the other two enumerations have two.
template <>
constexpr std::uint8_t kEnumMax<ExecutionProvider> = 2;

ReadError enum_error(std::uint8_t value, std::uint8_t max) {
  if (max == 1) return json::custom_error(fmt::format("invalid value: {}, expected 0 or 1", value));
  return json::custom_error(fmt::format("invalid value: {}, expected one of: 0, 1, 2", value));
}

template <class Enum>
concept IsEnum = std::is_enum_v<Enum>;

// ---- text form

bool read_text(TextReader& r, bool& out) { return r.deserialize_bool(out); }
bool read_text(TextReader& r, std::uint32_t& out) { return r.deserialize_u32(out); }
bool read_text(TextReader& r, std::int32_t& out) { return r.deserialize_i32(out); }
bool read_text(TextReader& r, float& out) { return r.deserialize_finite_f32(out); }

template <IsEnum Enum>
bool read_text(TextReader& r, Enum& out) {
  std::uint8_t v = 0;
  // For ExecutionProvider a 3 is a valid u8, so it fails only the check below, as "invalid value:
  // 3, expected one of: 0, 1, 2".
  if (!r.deserialize_u8(v)) return false;
  // Checked after the number was read, so the failure gets the position of
  // the enclosing record's end of reading.
  if (v > kEnumMax<Enum>) return r.fail_with(enum_error(v, kEnumMax<Enum>));
  out = static_cast<Enum>(v);
  return true;
}

template <IsRecord Record>
bool read_text(TextReader& r, Record& out) {
  using Form = RecordForm<Record>;
  constexpr std::size_t n = Form::keys.size();
  const auto read_field = [&](auto& field) { return read_text(r, field); };
  // The first callback reads the array form and the second the object form, and both write
  // straight into `out`. A failure part-way leaves `out` partly filled, which the public readers
  // discard.
  return r.deserialize_struct(
      Form::expected,
      [&] {
        bool first = true;
        for (std::size_t i = 0; i < n; ++i) {
          const auto next = r.next_element(first);
          if (next == TextReader::Next::Failed) return false;
          // An array that ends early fails with the count reached. For example, 26 configuration
          // values give invalid_length(26, ...).
          if (next == TextReader::Next::End) return r.fail_with(json::invalid_length(i, Form::expected_length));
          if (!Form::field(out, i, read_field)) return false;
        }
        return true;
      },
      [&] {
        bool first = true;
        std::bitset<n> seen;
        for (;;) {
          std::string_view key;
          const auto next = r.next_key(first, key);
          if (next == TextReader::Next::Failed) return false;
          if (next == TextReader::Next::End) break;
          const int i = find_key(Form::keys, key);
          if (i < 0) {
            // An unknown key still has its colon and value consumed, so the reader stays at the
            // next member.
            if (!r.parse_object_colon() || !r.ignore_value()) return false;
            continue;
          }
          if (seen[i]) return r.fail_with(json::duplicate_field(Form::keys[i]));
          if (!r.parse_object_colon() || !Form::field(out, i, read_field)) return false;
          seen[i] = true;
        }
        // Missing fields are checked once the object has ended, and only the first one in key
        // order is reported.
        for (std::size_t i = 0; i < n; ++i)
          if (!seen[i]) return r.fail_with(json::missing_field(Form::keys[i]));
        return true;
      });
}

// ---- value form

bool read_value(const Json& v, bool& out, ReadError& error) {
  if (v.is_boolean()) {
    // Only a JSON boolean is accepted; 0 and 1 are refused.
    out = v.get_ref<const bool&>();
    return true;
  }
  error = json::invalid_type(json::unexpected_of(v), "a boolean");
  return false;
}

template <class T, class Convert>
bool read_number_value(const Json& v, T& out, ReadError& error, std::string_view name, Convert convert) {
  // A non-number gets invalid_type naming the target type. Range and finiteness checks are left to
  // convert.
  const auto n = json::number_of(v);
  if (!n) {
    error = json::invalid_type(json::unexpected_of(v), name);
    return false;
  }
  return convert(*n, out, error);
}

bool read_value(const Json& v, std::uint32_t& out, ReadError& error) {
  return read_number_value(v, out, error, "u32", json::number_to_u32);
}
bool read_value(const Json& v, std::int32_t& out, ReadError& error) {
  return read_number_value(v, out, error, "i32", json::number_to_i32);
}
bool read_value(const Json& v, float& out, ReadError& error) {
  return read_number_value(v, out, error, "f32", json::number_to_finite_f32);
}

template <IsEnum Enum>
bool read_value(const Json& v, Enum& out, ReadError& error) {
  std::uint8_t n = 0;
  if (!read_number_value(v, n, error, "u8", json::number_to_u8)) return false;
  if (n > kEnumMax<Enum>) {
    error = enum_error(n, kEnumMax<Enum>);
    return false;
  }
  out = static_cast<Enum>(n);
  return true;
}

template <IsRecord Record>
bool read_value(const Json& v, Record& out, ReadError& error) {
  using Form = RecordForm<Record>;
  constexpr std::size_t n = Form::keys.size();
  // Makes a per-member callback for Form::field, so the same dispatch serves both the array and
  // the object branch.
  const auto read_field = [&](const Json& member) {
    return [&](auto& field) { return read_value(member, field, error); };
  };
  if (v.is_array()) {
    const auto& array = v.get_ref<const Json::array_t&>();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= array.size()) {
        error = json::invalid_length(i, Form::expected_length);
        return false;
      }
      if (!Form::field(out, i, read_field(array[i]))) return false;
    }
    // Extra elements are reported only after all n fields were read, with the full length. For
    // example, 28 values give invalid_length(28, "fewer elements in array").
    if (array.size() > n) {
      error = json::invalid_length(array.size(), "fewer elements in array");
      return false;
    }
    return true;
  }
  if (v.is_object()) {
    std::bitset<n> seen;
    // object_t holds one member per key, so no duplicate can appear here. The first field that
    // fails stops the loop.
    for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
      const int i = find_key(Form::keys, key);
      if (i < 0) continue;
      if (!Form::field(out, i, read_field(member))) return false;
      seen[i] = true;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i]) {
        error = json::missing_field(Form::keys[i]);
        return false;
      }
    }
    return true;
  }
  // Anything else, including null for an absent payload, is a type error naming the record.
  error = json::invalid_type(json::unexpected_of(v), Form::expected);
  return false;
}

// ---- writing

void write_text(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_text(std::string& out, std::uint32_t v) { json::append_u64(out, v); }
void write_text(std::string& out, float v) { json::append_f32(out, v); }
template <IsEnum Enum>
void write_text(std::string& out, Enum v) {
  json::append_u64(out, static_cast<std::uint8_t>(v));
}
// The key order must match the RecordForm keys of Keybind and KeybindModifiers. The key code goes
// through the signed writer.
void write_text(std::string& out, const Keybind& v) {
  const auto& m = v.modifiers;
  out += "{\"modifiers\":{\"ctrl\":";
  write_text(out, m.ctrl);
  out += ",\"meta\":";
  write_text(out, m.meta);
  out += ",\"alt\":";
  write_text(out, m.alt);
  out += ",\"shift\":";
  write_text(out, m.shift);
  out += "},\"key\":";
  json::append_i64(out, v.key);
  out += '}';
}

Json to_value(bool v) { return Json(v); }
Json to_value(std::uint32_t v) { return Json(static_cast<std::uint64_t>(v)); }
// A non-finite float has no JSON number form, so it becomes null.
Json to_value(float v) { return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr); }
template <IsEnum Enum>
Json to_value(Enum v) {
  return Json(static_cast<std::uint64_t>(static_cast<std::uint8_t>(v)));
}
Json to_value(const Keybind& v) {
  Json modifiers = Json::object();
  modifiers["ctrl"] = v.modifiers.ctrl;
  modifiers["meta"] = v.modifiers.meta;
  modifiers["alt"] = v.modifiers.alt;
  modifiers["shift"] = v.modifiers.shift;
  Json keybind = Json::object();
  keybind["modifiers"] = std::move(modifiers);
  // Non-negative codes become unsigned numbers, like the u32 fields; only negative ones use the
  // signed form.
  keybind["key"] = v.key >= 0 ? Json(static_cast<std::uint64_t>(v.key)) : Json(static_cast<std::int64_t>(v.key));
  return keybind;
}

}  // namespace

Result<ConfigurationValues> configuration_from_json(std::string_view text) {
  TextReader reader(text);
  ConfigurationValues values;
  // Success needs both the record and reader.end(). Otherwise the partly filled values are dropped
  // and the reader's stored error is returned.
  if (read_text(reader, values) && reader.end()) return values;
  return reader.take_error().to_error();
}

Result<ConfigurationValues> configuration_from_json_value(const nlohmann::json& value) {
  ConfigurationValues values;
  ReadError error;
  if (read_value(value, values, error)) return values;
  return error.to_error();
}

Result<std::string> configuration_to_json(const ConfigurationValues& values) {
  std::string out;
  out.reserve(1280);
  out += '{';
  for (std::size_t i = 0; i < kConfigurationFieldCount; ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += kConfigurationKeys[i];
    out += "\":";
    // Each field picks the write_text overload for its type; the Keybind overload covers both
    // nested records.
    with_configuration_field(values, i, [&](const auto& field) { write_text(out, field); });
  }
  out += '}';
  return out;
}

nlohmann::json configuration_to_json_value(const ConfigurationValues& values) {
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  for (std::size_t i = 0; i < kConfigurationFieldCount; ++i) {
    with_configuration_field(values, i, [&](const auto& field) {
      // The keys are distinct, so each emplace inserts. object_t orders members by their key text,
      // not by field index.
      members.emplace(std::string(kConfigurationKeys[i]), to_value(field));
    });
  }
  return object;
}

nlohmann::json execution_providers_to_json_value(std::span<const ExecutionProviderInfo> entries) {
  Json array = Json::array();
  for (const auto& entry : entries) {
    Json object = Json::object();
    object["enabled"] = entry.enabled;
    object["name"] = entry.name;
    array.push_back(std::move(object));
  }
  return array;
}

}  // namespace quenvara
