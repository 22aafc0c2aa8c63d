#include "zorvane/json_schema/json_writer.hpp"
#include "zorvane/util/numeric_text.hpp"

#include <charconv>
#include <cmath>

namespace zorvane::json_schema {

ShortestDecimal shortest_decimal(double value) {
  ShortestDecimal out;
  out.negative = std::signbit(value);
  const double mag = std::fabs(value);
  if (mag == 0.0) {
    // A char fill, not `= "0"`: g++ 12 -O2 reports a bogus -Wrestrict overlap
    // for a string literal assigned to a fresh std::string.
    out.digits.assign(1, '0');
    return out;
  }
  char buf[64];
  // Shortest round-trip digits in scientific form: "d.ddde[+-]xx".
  auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  auto epos = sci.find('e');
  for (char c : sci.substr(0, epos)) {
    if (c != '.') out.digits += c;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  std::string_view exp = sci.substr(epos + 1);
  bool neg_exp = exp.front() == '-';
  if (exp.front() == '+' || exp.front() == '-') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
  if (neg_exp) out.exponent = -out.exponent;
  return out;
}

std::optional<std::string> json_double_text(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const ShortestDecimal d = shortest_decimal(value);
  std::string out = d.negative ? "-" : "";
  if (d.digits == "0") return out + "0.0";
  const std::string& digits = d.digits;
  const int e = d.exponent;
  const int n = static_cast<int>(digits.size());
  if (e < -5 || e > 15) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  } else if (e < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out += digits;
  } else if (e < n - 1) {
    out += digits.substr(0, static_cast<size_t>(e + 1));
    out += '.';
    out += digits.substr(static_cast<size_t>(e + 1));
  } else {
    out += digits;
    out.append(static_cast<size_t>(e - n + 1), '0');
    out += ".0";
  }
  return out;
}

namespace {
}  // namespace

std::optional<std::string> json_number_text(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::UInt:
      return std::to_string(value.uint_value());
    case JsonKind::NegInt:
      return std::to_string(value.int_value());
    case JsonKind::Float:
      return json_double_text(value.float_value());
    default:
      return std::nullopt;
  }
}

std::string json_string_text(std::string_view text) { return json_quote(text); }

bool write_json_into(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case JsonKind::Null:
      out += "null";
      return true;
    case JsonKind::Bool:
      out += value.bool_value() ? "true" : "false";
      return true;
    case JsonKind::UInt:
    case JsonKind::NegInt:
    case JsonKind::Float: {
      // An integer beyond 64 bits keeps its exact digits, so re-reading the
      // text gives the same value.
      if (value.kind() == JsonKind::Float && value.has_big_uint()) {
        out += util::u128_text(value.big_uint_value());
        return true;
      }
      auto t = json_number_text(value);
      if (!t) return false;
      out += *t;
      return true;
    }
    case JsonKind::String:
      out += json_quote(value.string_value());
      return true;
    case JsonKind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.items()) {
        if (!first) out += ',';
        first = false;
        if (!write_json_into(item, out)) return false;
      }
      out += ']';
      return true;
    }
    case JsonKind::Object: {
      out += '{';
      bool first = true;
      for (const auto& m : value.members()) {
        if (!first) out += ',';
        first = false;
        out += json_quote(m.key);
        out += ':';
        if (!write_json_into(m.value, out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

std::optional<std::string> write_json(const JsonValue& value) {
  std::string out;
  if (!write_json_into(value, out)) return std::nullopt;
  return out;
}

}  // namespace zorvane::json_schema
