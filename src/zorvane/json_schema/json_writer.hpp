// The JSON writer's texts, which bind the grammar (a "const" value is
// accepted exactly as written here):
// - integers in plain decimal ("-12");
// - doubles from their shortest round-trip digits d1..dn with exponent e:
//   zero "0.0"; e < -5 or e > 15 "d1.d2..dne+E" ("1e+21", "1.5e-7"); -5 <= e
//   <= -1 "0.000ddd"; otherwise the digits with a point ("1.5", "100.0");
// - strings in double quotes, escaping only the quote, the backslash and
//   control characters (\b \f \n \r \t, else \u00xx in lower case); the
//   solidus, 0x7F and non-ASCII bytes are copied verbatim;
// - compact arrays and objects (no white space), members in order.
// A non-finite double has no text (none).
// Depth: recursion per nesting level, bounded by the JSON reader's nesting.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zorvane/json_schema/json_value.hpp"

namespace zorvane::json_schema {

// The shortest round-trip digits d1..dn of |value| (no trailing zeros; "0"
// for zero) and the decimal exponent e of d1 (value = d1.d2...dn x 10^e).
// `value` must be finite.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
[[nodiscard]] ShortestDecimal shortest_decimal(double value);

[[nodiscard]] std::optional<std::string> json_double_text(double value);
// Number values only; none for a non-finite double.
[[nodiscard]] std::optional<std::string> json_number_text(const JsonValue& value);
[[nodiscard]] std::string json_string_text(std::string_view text);
[[nodiscard]] std::optional<std::string> write_json(const JsonValue& value);
// Appends the text of `value`; false (with `out` partly written) for a
// non-finite double.
bool write_json_into(const JsonValue& value, std::string& out);

}  // namespace zorvane::json_schema
