#include "zorvane/util/json_reader.hpp"

#include "zorvane/error/error.hpp"
#include "zorvane/util/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace zorvane::util {

namespace {

struct ParseFail {
  std::string message;
  JsonPos pos;
};

}  // namespace

// Recursive descent; depth is bounded by kJsonMaxDepth, so recursion stays
// shallow whatever the input.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  JsonValue parse_document() {
    skip_ws();
    JsonValue v = parse_value();
    skip_ws();
    if (i_ < s_.size()) fail_here("trailing characters");
    return v;
  }

 private:
  // Position of byte `at` (1-based column counting that byte).
  JsonPos pos_of(size_t at) const {
    // Lines are counted incrementally: positions only move forward.
    JsonPos p;
    p.line = line_;
    p.column = static_cast<uint32_t>(at + 1 - line_start_);
    return p;
  }
  void advance_to(size_t to) {
    for (; scan_ < to; ++scan_) {
      if (s_[scan_] == '\n') {
        ++line_;
        line_start_ = scan_ + 1;
      }
    }
  }
  JsonPos pos_at(size_t at) {
    advance_to(at);
    return pos_of(at);
  }
  [[noreturn]] void fail_at(size_t at, std::string msg) {
    if (at >= s_.size()) {
      advance_to(s_.size());
      throw ParseFail{std::move(msg),
                      JsonPos{line_, static_cast<uint32_t>(s_.size() - line_start_)}};
    }
    throw ParseFail{std::move(msg), pos_at(at)};
  }
  [[noreturn]] void fail_here(std::string msg) { fail_at(i_, std::move(msg)); }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }
  void finish(JsonValue& v) { v.pos_ = pos_at(i_ - 1); }

  JsonValue parse_value() {
    if (i_ >= s_.size()) fail_here("EOF while parsing a value");
    char c = s_[i_];
    JsonValue v;
    switch (c) {
      case 'n':
        parse_ident("null");
        v.kind_ = JsonKind::Null;
        break;
      case 't':
        parse_ident("true");
        v.kind_ = JsonKind::Bool;
        v.num_.b = true;
        break;
      case 'f':
        parse_ident("false");
        v.kind_ = JsonKind::Bool;
        v.num_.b = false;
        break;
      case '"':
        v.kind_ = JsonKind::String;
        v.str_ = parse_string();
        break;
      case '[':
        parse_array(v);
        break;
      case '{':
        parse_object(v);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          parse_number(v);
        } else {
          fail_here("expected value");
        }
    }
    finish(v);
    return v;
  }

  void parse_ident(std::string_view word) {
    for (char w : word) {
      if (i_ >= s_.size()) fail_here("EOF while parsing a value");
      if (s_[i_] != w) fail_here("expected ident");
      ++i_;
    }
  }

  void enter() {
    if (++depth_ > kJsonMaxDepth) fail_here("recursion limit exceeded");
  }

  void parse_array(JsonValue& v) {
    enter();
    v.kind_ = JsonKind::Array;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      --depth_;
      return;
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) fail_here("EOF while parsing a list");
      if (s_[i_] == ']') fail_here("trailing comma");
      v.items_.push_back(parse_value());
      skip_ws();
      if (i_ >= s_.size()) fail_here("EOF while parsing a list");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        break;
      }
      fail_here("expected `,` or `]`");
    }
    --depth_;
  }

  void parse_object(JsonValue& v) {
    enter();
    v.kind_ = JsonKind::Object;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      --depth_;
      return;
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) fail_here("EOF while parsing an object");
      if (s_[i_] == '}') fail_here("trailing comma");
      if (s_[i_] != '"') fail_here("key must be a string");
      JsonMember m;
      m.key = parse_string();
      m.key_pos = pos_at(i_ - 1);
      skip_ws();
      if (i_ >= s_.size()) fail_here("EOF while parsing an object");
      if (s_[i_] != ':') fail_here("expected `:`");
      ++i_;
      skip_ws();
      m.value = parse_value();
      v.members_.push_back(std::move(m));
      skip_ws();
      if (i_ >= s_.size()) fail_here("EOF while parsing an object");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        break;
      }
      fail_here("expected `,` or `}`");
    }
    --depth_;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  uint32_t parse_hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) fail_here("EOF while parsing a string");
      int d = hex_digit(s_[i_]);
      if (d < 0) fail_here("invalid escape");
      v = v * 16 + static_cast<uint32_t>(d);
      ++i_;
    }
    return v;
  }

  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string parse_string() {
    ++i_;  // opening quote
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail_here("EOF while parsing a string");
      uint8_t c = static_cast<uint8_t>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) fail_here("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            uint32_t cp = parse_hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              fail_at(i_ - 1, "lone leading surrogate in hex escape");
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (i_ >= s_.size()) fail_here("EOF while parsing a string");
                fail_here("unexpected end of hex escape");
              }
              i_ += 2;
              uint32_t low = parse_hex4();
              if (low < 0xDC00 || low > 0xDFFF) {
                fail_at(i_ - 1, "lone leading surrogate in hex escape");
              }
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            put_utf8(out, cp);
            break;
          }
          default:
            fail_at(i_ - 1, "invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      size_t n = utf8_char_len(s_, i_);
      if (n == 0) fail_here("invalid unicode code point");
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  void parse_number(JsonValue& v) {
    size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    auto digit = [&](size_t at) { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; };
    if (i_ >= s_.size()) fail_here("EOF while parsing a value");
    if (!digit(i_)) fail_here("invalid number");
    json_u128 acc = 0;
    bool over128 = false;
    if (s_[i_] == '0') {
      ++i_;
      if (digit(i_)) fail_here("invalid number");
    } else {
      while (digit(i_)) {
        unsigned d = static_cast<unsigned>(s_[i_] - '0');
        const json_u128 max = ~json_u128{0};
        if (acc > (max - d) / 10) over128 = true;
        if (!over128) acc = acc * 10 + d;
        ++i_;
      }
    }
    bool fractional = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      fractional = true;
      ++i_;
      if (i_ >= s_.size()) fail_here("EOF while parsing a value");
      if (!digit(i_)) fail_here("invalid number");
      while (digit(i_)) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      fractional = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) fail_here("EOF while parsing a value");
      if (!digit(i_)) fail_here("invalid number");
      while (digit(i_)) ++i_;
    }
    std::string_view text = s_.substr(start, i_ - start);
    v.fractional_ = fractional;
    if (!fractional && !over128) {
      if (!negative && acc <= std::numeric_limits<uint64_t>::max()) {
        v.kind_ = JsonKind::UInt;
        v.num_.u = static_cast<uint64_t>(acc);
        return;
      }
      if (negative && acc <= json_u128{1} << 63) {
        v.kind_ = JsonKind::NegInt;
        v.num_.i = acc == (json_u128{1} << 63) ? std::numeric_limits<int64_t>::min()
                                               : -static_cast<int64_t>(acc);
        if (acc == 0) {
          // "-0" is the unsigned zero, like every integer reader does.
          v.kind_ = JsonKind::UInt;
          v.num_.u = 0;
        }
        return;
      }
      if (!negative) {
        v.big_ = true;
        v.big_value_ = acc;
      }
    }
    double d = 0;
    std::string tmp(text);
    auto res = std::from_chars(tmp.data(), tmp.data() + tmp.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      bool exp_negative = false;
      size_t e = tmp.find_first_of("eE");
      if (e != std::string::npos && e + 1 < tmp.size() && tmp[e + 1] == '-') exp_negative = true;
      if (!exp_negative) fail_at(i_ - 1, "number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || !std::isfinite(d)) {
      fail_at(i_ - 1, "number out of range");
    }
    v.kind_ = JsonKind::Float;
    v.num_.f = d;
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t depth_ = 0;
  // Line tracking for positions.
  size_t scan_ = 0;
  size_t line_start_ = 0;
  uint32_t line_ = 1;
};

const JsonValue* JsonValue::find(std::string_view key) const {
  for (const JsonMember& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string JsonError::display() const {
  if (pos.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
  try {
    JsonParser p(text);
    return p.parse_document();
  } catch (ParseFail& f) {
    return std::unexpected(JsonError{std::move(f.message), f.pos});
  }
}

// ---- failures ------------------------------------------------------------

void json_fail_at(JsonPos pos, std::string message) { throw JsonFail{std::move(message), pos}; }

void json_fail(const JsonValue& at, std::string message) { json_fail_at(at.pos(), std::move(message)); }

namespace {


}  // namespace

std::string json_float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string json_unexpected(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return v.bool_value() ? "boolean `true`" : "boolean `false`";
    case JsonKind::UInt: return fmt::format("integer `{}`", v.uint_value());
    case JsonKind::NegInt: return fmt::format("integer `{}`", v.int_value());
    case JsonKind::Float: return fmt::format("floating point `{}`", json_float_text(v.float_value()));
    case JsonKind::String: return fmt::format("string {}", error::debug_quote(v.string_value()));
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "value";
}

void json_invalid_type_text(JsonPos pos, std::string_view unexpected, std::string_view expected) {
  json_fail_at(pos, fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

void json_invalid_type(const JsonValue& v, std::string_view expected) {
  json_invalid_type_text(v.pos(), json_unexpected(v), expected);
}

void json_invalid_value(const JsonValue& at, std::string_view unexpected, std::string_view expected) {
  json_fail(at, fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

void json_invalid_length(const JsonValue& at, size_t len, std::string_view expected) {
  json_fail(at, fmt::format("invalid length {}, expected {}", len, expected));
}

void json_missing_field(const JsonValue& at, std::string_view field) {
  json_fail(at, fmt::format("missing field `{}`", field));
}

void json_duplicate_field(JsonPos pos, std::string_view field) {
  json_fail_at(pos, fmt::format("duplicate field `{}`", field));
}

std::string json_one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

void json_unknown_variant(JsonPos pos, std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) {
    json_fail_at(pos, fmt::format("unknown variant `{}`, there are no variants", name));
  }
  json_fail_at(pos, fmt::format("unknown variant `{}`, expected {}", name, json_one_of(variants)));
}

// ---- primitives ------------------------------------------------------------

namespace {

// Reads an integer of a type with the given bounds; `name` is its text ("u32").
template <class T>
T read_int(const JsonValue& v, std::string_view name) {
  switch (v.kind()) {
    case JsonKind::UInt: {
      uint64_t u = v.uint_value();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        json_invalid_value(v, fmt::format("integer `{}`", u), name);
      }
      return static_cast<T>(u);
    }
    case JsonKind::NegInt: {
      int64_t i = v.int_value();
      if constexpr (std::is_unsigned_v<T>) {
        json_invalid_value(v, fmt::format("integer `{}`", i), name);
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min())) {
          json_invalid_value(v, fmt::format("integer `{}`", i), name);
        }
        return static_cast<T>(i);
      }
    }
    default:
      json_invalid_type(v, name);
  }
}

}  // namespace

uint64_t json_u64(const JsonValue& v) { return read_int<uint64_t>(v, "u64"); }
uint32_t json_u32(const JsonValue& v) { return read_int<uint32_t>(v, "u32"); }
uint16_t json_u16(const JsonValue& v) { return read_int<uint16_t>(v, "u16"); }
uint8_t json_u8(const JsonValue& v) { return read_int<uint8_t>(v, "u8"); }
int64_t json_i64(const JsonValue& v) { return read_int<int64_t>(v, "i64"); }
int32_t json_i32(const JsonValue& v) { return read_int<int32_t>(v, "i32"); }

json_u128 json_u128_value(const JsonValue& v) {
  // A 128-bit integer is scanned from the text itself: anything that is not
  // an integer literal is "invalid number", a negative or too large one is
  // "number out of range".
  switch (v.kind()) {
    case JsonKind::UInt: return v.uint_value();
    case JsonKind::NegInt: json_fail(v, "number out of range");
    case JsonKind::Float:
      if (v.has_big_uint()) return v.big_uint_value();
      if (!v.fractional_text()) json_fail(v, "number out of range");
      json_fail(v, "invalid number");
    default: json_fail(v, "invalid number");
  }
}

double json_f64(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::UInt: return static_cast<double>(v.uint_value());
    case JsonKind::NegInt: return static_cast<double>(v.int_value());
    case JsonKind::Float: return v.float_value();
    default: json_invalid_type(v, "f64");
  }
}

bool json_bool(const JsonValue& v) {
  if (!v.is_bool()) json_invalid_type(v, "a boolean");
  return v.bool_value();
}

const std::string& json_string(const JsonValue& v) {
  if (!v.is_string()) json_invalid_type(v, "a string");
  return v.string_value();
}

const std::vector<JsonValue>& json_seq(const JsonValue& v) {
  if (!v.is_array()) json_invalid_type(v, "a sequence");
  return v.items();
}

const std::vector<JsonMember>& json_map(const JsonValue& v) {
  if (!v.is_object()) json_invalid_type(v, "a map");
  return v.members();
}

void json_unit(const JsonValue& v) {
  if (!v.is_null()) json_invalid_type(v, "unit");
}

const std::vector<JsonValue>& json_tuple(const JsonValue& v, size_t n, std::string_view expected) {
  if (!v.is_array()) json_invalid_type(v, expected);
  const auto& items = v.items();
  if (items.size() < n) json_invalid_length(v, items.size(), expected);
  if (items.size() > n) json_fail(items[n], "trailing characters");
  return items;
}

// ---- records ---------------------------------------------------------------

JsonStruct::JsonStruct(const JsonValue& v, std::string_view name,
                       std::span<const std::string_view> fields)
    : value_(v), name_(name), fields_(fields), slots_(fields.size(), nullptr) {
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() > fields.size()) json_fail(items[fields.size()], "trailing characters");
    for (size_t k = 0; k < items.size(); ++k) slots_[k] = &items[k];
    return;
  }
  if (!v.is_object()) json_invalid_type(v, name);
  for (const JsonMember& m : v.members()) {
    for (size_t k = 0; k < fields.size(); ++k) {
      if (m.key != fields[k]) continue;
      if (slots_[k] != nullptr) json_duplicate_field(m.key_pos, fields[k]);
      slots_[k] = &m.value;
      break;
    }
  }
}

void JsonStruct::fail_absent(size_t i) const {
  if (value_.is_array()) {
    size_t n = fields_.size();
    json_invalid_length(value_, value_.items().size(),
                        fmt::format("{} with {} element{}", name_, n, n == 1 ? "" : "s"));
  }
  json_missing_field(value_, i < fields_.size() ? fields_[i] : std::string_view("?"));
}

const JsonValue& JsonStruct::required(size_t i) const {
  const JsonValue* v = slot(i);
  if (v == nullptr) fail_absent(i);
  return *v;
}

const JsonValue* JsonStruct::option(size_t i) const {
  const JsonValue* v = slot(i);
  if (v == nullptr) {
    if (value_.is_array()) fail_absent(i);
    return nullptr;
  }
  return v->is_null() ? nullptr : v;
}

const JsonValue* JsonStruct::defaulted(size_t i) const { return slot(i); }

// ---- tagged unions ---------------------------------------------------------

JsonVariant json_enum(const JsonValue& v, std::span<const std::string_view> variants) {
  auto lookup = [&](std::string_view name, JsonPos pos) -> size_t {
    for (size_t k = 0; k < variants.size(); ++k) {
      if (variants[k] == name) return k;
    }
    json_unknown_variant(pos, name, variants);
  };
  if (v.is_string()) {
    return JsonVariant{lookup(v.string_value(), v.pos()), nullptr, v.pos()};
  }
  if (v.is_object()) {
    const auto& members = v.members();
    if (members.empty()) json_fail(v, "expected value");
    const JsonMember& m = members[0];
    size_t index = lookup(m.key, m.key_pos);
    if (members.size() > 1) json_fail_at(m.value.pos(), "expected value");
    return JsonVariant{index, &m.value, m.key_pos};
  }
  json_fail(v, "expected value");
}

void json_unit_variant(const JsonVariant& var) {
  if (var.payload != nullptr) json_unit(*var.payload);
}

namespace {

const JsonValue& payload_of(const JsonVariant& var, std::string_view kind) {
  if (var.payload == nullptr) json_invalid_type_text(var.pos, "unit variant", kind);
  return *var.payload;
}

}  // namespace

const JsonValue& json_newtype_variant(const JsonVariant& var) {
  return payload_of(var, "newtype variant");
}
const JsonValue& json_struct_variant(const JsonVariant& var) {
  return payload_of(var, "struct variant");
}
const JsonValue& json_tuple_variant(const JsonVariant& var) {
  return payload_of(var, "tuple variant");
}

}  // namespace zorvane::util
