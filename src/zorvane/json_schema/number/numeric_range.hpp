// Numeric range expressions: regular-expression texts that match exactly the
// JSON number texts inside an interval. `rx_int_range` covers integer
// intervals (inclusive, signed 64-bit bounds, either side open);
// `rx_float_range` covers decimal intervals for numbers written without an
// exponent (double bounds, each inclusive or exclusive).
//
// The texts use digits, "-", "\.", classes, groups, alternation and the
// quantifiers *, +, ? and {n,}; they carry no anchors. Fraction helpers take
// strings of ASCII digits (the digits after a point); a non-digit there is a
// broken precondition.
//
// Bounds at the 64-bit limits: integer magnitudes are handled as unsigned
// 64-bit values, so every signed 64-bit interval (the smallest integer
// included) has an exact regex. Decimal bounds whose whole part does not fit
// a signed 64-bit integer are refused with "Failed to parse {} integer part:
// ...". Recursion is bounded by the digit count of the bounds.
//
// Errors: message texts (the callers wrap them). Thread-safety: pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::json_schema::number {

using RangeResult = std::expected<std::string, std::string>;

// One text unchanged; otherwise "(a|b|...)".
[[nodiscard]] std::string mk_or(const std::vector<std::string>& parts);

// Fraction digit strings from `x` upward / up to `x` / between `ld` and `rd`
// (equal lengths, ld < rd or equal).
[[nodiscard]] std::string lexi_x_to_9(std::string_view x, bool inclusive);
[[nodiscard]] RangeResult lexi_0_to_x(std::string_view x, bool inclusive);
[[nodiscard]] RangeResult lexi_range(std::string_view ld, std::string_view rd, bool ld_inclusive,
                                     bool rd_inclusive);

[[nodiscard]] RangeResult rx_int_range(std::optional<int64_t> lo, std::optional<int64_t> hi);

// Shortest round-trip digits of `value` in positional notation, never with
// an exponent: "3", "-0", "0.0000001", "1" followed by 21 zeros.
[[nodiscard]] std::string plain_decimal_text(double value);
// The signed 64-bit value before the first point; errors name `label`.
[[nodiscard]] std::expected<int64_t, std::string> parse_decimal_integer(std::string_view text,
                                                                        std::string_view label);
// The digits after the first point, up to a second one; empty without a point.
[[nodiscard]] std::string decimal_fraction(std::string_view text);

[[nodiscard]] RangeResult nonneg_float_range(double lo, double hi, bool lo_inclusive,
                                             bool hi_inclusive);
[[nodiscard]] RangeResult rx_float_range(std::optional<double> lo, std::optional<double> hi,
                                         bool lo_inclusive, bool hi_inclusive);

}  // namespace zorvane::json_schema::number
