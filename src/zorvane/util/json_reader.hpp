// The JSON reader shared by every JSON form the system reads (expression
// trees, lexer DFAs, grammar definitions, parser programs, ...).
//
// Reading happens in two steps. `parse_json` turns a text into a `JsonValue`
// tree: strict RFC 8259 syntax, at most `kJsonMaxDepth` (127) arrays and
// objects open at once ("recursion limit exceeded"), only whitespace after
// the value ("trailing characters"), strings checked for valid UTF-8 and
// escapes. Object members keep document order and duplicate keys are kept,
// so typed readers can refuse them with "duplicate field `{}`". Every value
// remembers the line and column of its last byte, so errors found later by a
// typed reader still point into the text.
//
// Typed readers walk the tree with the helpers below. They report a failure
// by throwing `JsonFail` (deliberately not a std::exception); `read_json` and
// `read_json_value` catch it and return a `JsonError` (an Error through
// `to_error`). The helpers produce the usual decoder texts character for
// character:
//   "invalid type: {}, expected {}"       (unexpected: "null", "boolean `true`",
//                                          "integer `5`", "floating point `1.5`",
//                                          "string \"x\"", "sequence", "map",
//                                          "unit variant")
//   "invalid value: {}, expected {}"      ("integer `300`", "u8")
//   "invalid length {}, expected {}"      ("struct BitSet with 2 elements")
//   "missing field `{}`", "duplicate field `{}`"
//   "unknown variant `{}`, expected {}"   ("`A` or `B`", "one of `A`, `B`, `C`")
//   "expected value", "trailing characters", "recursion limit exceeded"
// `JsonError::display()` appends " at line {} column {}".
//
// Records ("structs") may be written as an object keyed by field name or as
// an array of the field values in declaration order (`JsonStruct`); unknown
// object keys are skipped with their values. Tagged unions are externally
// tagged: {"Variant": payload}, or the bare string "Variant" for a variant
// without fields (`json_enum` and the `json_*_variant` helpers).
//
// Cost: parsing is one pass, linear in the text; the tree costs about 80
// bytes per value. Typed reading is linear in the tree.
// Ownership: a `JsonValue` owns its whole subtree; typed readers only borrow.
// Thread-safety: values are plain data; distinct texts parse in parallel.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"

namespace zorvane::util {

using json_u128 = unsigned __int128;

inline constexpr size_t kJsonMaxDepth = 127;

enum class JsonKind : uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

// 1-based line; column counts bytes of the line up to and including the byte
// in question (0 for an empty line at end of input).
struct JsonPos {
  uint32_t line = 0;
  uint32_t column = 0;
};

struct JsonMember;

class JsonValue {
 public:
  JsonValue() = default;

  JsonKind kind() const { return kind_; }
  // Position of the value's last byte.
  JsonPos pos() const { return pos_; }

  bool is_null() const { return kind_ == JsonKind::Null; }
  bool is_bool() const { return kind_ == JsonKind::Bool; }
  bool is_number() const {
    return kind_ == JsonKind::UInt || kind_ == JsonKind::NegInt || kind_ == JsonKind::Float;
  }
  bool is_string() const { return kind_ == JsonKind::String; }
  bool is_array() const { return kind_ == JsonKind::Array; }
  bool is_object() const { return kind_ == JsonKind::Object; }

  // Raw payload accessors; the kind must match.
  bool bool_value() const { return num_.b; }
  uint64_t uint_value() const { return num_.u; }   // UInt
  int64_t int_value() const { return num_.i; }     // NegInt
  double float_value() const { return num_.f; }    // Float
  // A non-negative integer written without fraction or exponent whose value
  // exceeds u64 but fits u128 is held as Float (like every reader that keeps
  // 64-bit numbers) and additionally remembers its exact value here.
  bool has_big_uint() const { return big_; }
  json_u128 big_uint_value() const { return big_value_; }
  // True for a number written with a fraction or an exponent.
  bool fractional_text() const { return fractional_; }
  const std::string& string_value() const { return str_; }
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<JsonMember>& members() const { return members_; }

  // First member with the key, or nullptr (objects only).
  const JsonValue* find(std::string_view key) const;

 private:
  friend class JsonParser;

  JsonKind kind_ = JsonKind::Null;
  bool big_ = false;
  bool fractional_ = false;
  JsonPos pos_{};
  union {
    bool b;
    uint64_t u;
    int64_t i;
    double f;
  } num_{.u = 0};
  json_u128 big_value_ = 0;
  std::string str_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string key;
  JsonPos key_pos;  // position of the key's closing quote
  JsonValue value;
};

struct JsonError {
  std::string message;
  JsonPos pos;
  // "{message} at line {line} column {column}" (the bare message when no
  // position is known).
  std::string display() const;
  bool operator==(const JsonError&) const = default;
};

// The one conversion to the system's Error: Serialization("{display}"), for
// a JSON form that reaches the user as it is. Readers that embed the text in
// a message of their own (a schema location, a switch name) use `display()`.
inline Error to_error(const JsonError& e) { return Error::serialization(e.display()); }

// Thrown by typed readers; caught by read_json / read_json_value.
struct JsonFail {
  std::string message;
  JsonPos pos;
};

// Parses one JSON value that fills `text` (surrounding whitespace allowed).
[[nodiscard]] std::expected<JsonValue, JsonError> parse_json(std::string_view text);

// ---- Failure helpers (all throw JsonFail) ------------------------------

// A free-form ("custom") error at the value.
[[noreturn]] void json_fail(const JsonValue& at, std::string message);
[[noreturn]] void json_fail_at(JsonPos pos, std::string message);
// How the value is named in "invalid type"/"invalid value" messages.
std::string json_unexpected(const JsonValue& v);
[[noreturn]] void json_invalid_type(const JsonValue& v, std::string_view expected);
[[noreturn]] void json_invalid_type_text(JsonPos pos, std::string_view unexpected,
                                         std::string_view expected);
[[noreturn]] void json_invalid_value(const JsonValue& at, std::string_view unexpected,
                                     std::string_view expected);
[[noreturn]] void json_invalid_length(const JsonValue& at, size_t len, std::string_view expected);
[[noreturn]] void json_missing_field(const JsonValue& at, std::string_view field);
[[noreturn]] void json_duplicate_field(JsonPos pos, std::string_view field);
[[noreturn]] void json_unknown_variant(JsonPos pos, std::string_view name,
                                       std::span<const std::string_view> variants);
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string json_one_of(std::span<const std::string_view> names);
// "Float formatting" as in the messages: shortest round-trip digits in fixed
// notation, with ".0" added to an integral value ("1.0", "1e20" -> "100000000000000000000.0").
std::string json_float_text(double v);

// ---- Primitive readers --------------------------------------------------

uint64_t json_u64(const JsonValue& v);
uint32_t json_u32(const JsonValue& v);
uint16_t json_u16(const JsonValue& v);
uint8_t json_u8(const JsonValue& v);
int64_t json_i64(const JsonValue& v);
int32_t json_i32(const JsonValue& v);
// Any integer from 0 to 2^128 - 1 written without fraction or exponent.
json_u128 json_u128_value(const JsonValue& v);
double json_f64(const JsonValue& v);
bool json_bool(const JsonValue& v);
const std::string& json_string(const JsonValue& v);
// The value must be an array ("a sequence").
const std::vector<JsonValue>& json_seq(const JsonValue& v);
// The value must be an object ("a map").
const std::vector<JsonMember>& json_map(const JsonValue& v);
// null -> nullptr; anything else is the present value.
inline const JsonValue* json_option(const JsonValue& v) { return v.is_null() ? nullptr : &v; }
// The value must be null ("unit").
void json_unit(const JsonValue& v);

// Reads an array with `f(const JsonValue&)` per element.
template <class F>
auto json_vec(const JsonValue& v, F&& f) {
  using T = std::decay_t<std::invoke_result_t<F&, const JsonValue&>>;
  const auto& items = json_seq(v);
  std::vector<T> out;
  out.reserve(items.size());
  for (const JsonValue& item : items) out.push_back(f(item));
  return out;
}

// Reads a fixed-size array (a tuple such as [byte, target]); fewer elements
// fail with "invalid length {}, expected {}" naming `expected` (e.g. "a tuple
// of size 2"), more with "trailing characters".
const std::vector<JsonValue>& json_tuple(const JsonValue& v, size_t n, std::string_view expected);

// ---- Records ------------------------------------------------------------

// A record in object or array form. `name` is the record's text in type
// errors ("struct BitSet"); the length text is "{name} with {N} elements"
// (N = number of fields, "element" when N is 1). Construction checks the
// form: another JSON kind fails with "invalid type"; an array with more
// elements than fields fails with "trailing characters"; a key given twice
// fails with "duplicate field `{}`". Unknown keys are skipped.
class JsonStruct {
 public:
  JsonStruct(const JsonValue& v, std::string_view name, std::span<const std::string_view> fields);
  JsonStruct(const JsonValue& v, std::string_view name,
             std::initializer_list<std::string_view> fields)
      : JsonStruct(v, name, std::span<const std::string_view>(fields.begin(), fields.size())) {}

  bool is_array() const { return value_.is_array(); }
  const JsonValue& value() const { return value_; }

  // A required field: absent fails with "missing field `{}`" (object form)
  // or "invalid length {}, expected {} with N elements" (array form).
  const JsonValue& required(size_t i) const;
  // An optional-valued field (Option<T>): object form: an absent key or null
  // give nullptr; array form: the element is required, null gives nullptr.
  const JsonValue* option(size_t i) const;
  // A field with a default: absent in either form gives nullptr (null is
  // returned as the value; the caller decides what null means).
  const JsonValue* defaulted(size_t i) const;

 private:
  const JsonValue* slot(size_t i) const { return i < slots_.size() ? slots_[i] : nullptr; }
  [[noreturn]] void fail_absent(size_t i) const;

  const JsonValue& value_;
  std::string_view name_;
  std::span<const std::string_view> fields_;
  std::vector<const JsonValue*> slots_;
};

// ---- Externally tagged unions ------------------------------------------

struct JsonVariant {
  size_t index = 0;
  // The payload; nullptr when the variant was written as a bare string.
  const JsonValue* payload = nullptr;
  JsonPos pos;
};

// Reads the tag: a bare string naming a variant, or an object with exactly
// one key naming a variant. Unknown names fail with "unknown variant `{}`,
// expected ..."; any other shape (other kinds, no key, two keys) fails with
// "expected value".
JsonVariant json_enum(const JsonValue& v, std::span<const std::string_view> variants);
// A variant without fields: bare string, or payload null ("unit").
void json_unit_variant(const JsonVariant& var);
// A variant with one value: a bare string fails with "invalid type: unit
// variant, expected newtype variant".
const JsonValue& json_newtype_variant(const JsonVariant& var);
// A variant with named fields ("struct variant").
const JsonValue& json_struct_variant(const JsonVariant& var);
// A variant with positional fields ("tuple variant").
const JsonValue& json_tuple_variant(const JsonVariant& var);

// ---- Entry points -------------------------------------------------------

// Runs `f(const JsonValue&)` over an already parsed value and turns a
// JsonFail into a JsonError.
template <class F>
auto read_json_value(const JsonValue& v, F&& f)
    -> std::expected<std::invoke_result_t<F, const JsonValue&>, JsonError> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F, const JsonValue&>>) {
      f(v);
      return {};
    } else {
      return f(v);
    }
  } catch (JsonFail& e) {
    return std::unexpected(JsonError{std::move(e.message), e.pos});
  }
}

// Parses `text` and runs `f` over the value.
template <class F>
auto read_json(std::string_view text, F&& f)
    -> std::expected<std::invoke_result_t<F, const JsonValue&>, JsonError> {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read_json_value(*parsed, std::forward<F>(f));
}

}  // namespace zorvane::util
