// Range regexes: golden texts, exact errors, the 64-bit limits, and the
// regex languages against brute force over number texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "json_schema/grammar_language.hpp"
#include "zorvane/json_schema/number/numeric_range.hpp"

namespace zorvane::json_schema::number {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const std::optional<int64_t> kOpenInt;
const std::optional<double> kOpen;

bool matches(const std::string& regex, std::string_view text) {
  return full_match(lexer::parse_regex(regex, true), text);
}

LanguageMatcher matcher(const std::string& regex) {
  return LanguageMatcher(lexer::parse_regex(regex, true));
}

TEST(NumericRange, GoldenTexts) {
  struct Case {
    RangeResult got;
    const char* want;
  };
  const Case cases[] = {
      {rx_int_range(0, 255), R"((([0-9])|(([1-9])[0-9]|(25[0-5]|(2[0-4]|(1)[0-9])[0-9]))))"},
      {rx_int_range(-5, 12), R"((-([0-5])|(([0-9])|(1[0-2]))))"},
      {rx_int_range(100, 255), R"((25[0-5]|(2[0-4]|(1)[0-9])[0-9]))"},
      {rx_int_range(10, 99), R"(([1-9])[0-9])"},
      {rx_int_range(3, 7), R"(([3-7]))"},
      {rx_int_range(5, 5), R"((5))"},
      {rx_int_range(7, kOpenInt), R"((([7-9])|[1-9][0-9]{1,}))"},
      {rx_int_range(kOpenInt, 42), R"(((([0-9])|(4[0-2]|([1-3])[0-9]))|-(([1-9])|[1-9][0-9]{1,})))"},
      {rx_int_range(kOpenInt, -3), R"(-(([3-9])|[1-9][0-9]{1,}))"},
      {rx_int_range(kOpenInt, kOpenInt), R"(-?(0|[1-9][0-9]*))"},
      {lexi_x_to_9("25", true), R"((2[5-9][0-9]*|[3-9][0-9]*))"},
      {lexi_x_to_9("25", false), R"((2(5[0-9]*[1-9]|[6-9][0-9]*)|[3-9][0-9]*))"},
      {lexi_0_to_x("25", true), R"((2(5|[0-4][0-9]*)?|[0-1][0-9]*))"},
      {lexi_range("25", "50", true, true), R"((2[5-9][0-9]*|[3-4][0-9]*|5))"},
      {rx_float_range(1.5, 3.25, true, true),
       R"(((1\.[5-9][0-9]*)|((2)(\.[0-9]+)?)|(3(\.(2(5|[0-4][0-9]*)?|[0-1][0-9]*))?)))"},
      {rx_float_range(0.0, 1.0, true, true), R"((((0)(\.[0-9]+)?)|1(\.0+)?))"},
      {rx_float_range(0.0, 1.0, true, false), R"(((0)(\.[0-9]+)?))"},
      {rx_float_range(3.0, 3.5, false, true), R"((3\.(0[0-9]*[1-9]|[1-4][0-9]*|5)))"},
      {rx_float_range(0.25, 0.75, true, true), R"((0\.(2[5-9][0-9]*|[3-6][0-9]*|7(5|[0-4][0-9]*)?)))"},
      {rx_float_range(10.0, 20.0, true, true), R"((((1[0-9])(\.[0-9]+)?)|20(\.0+)?))"},
      {rx_float_range(2.5, kOpen, true, false),
       R"((((2\.[5-9][0-9]*)|(([3-9])(\.[0-9]+)?))|[1-9][0-9]{1,}(\.[0-9]+)?))"},
      {rx_float_range(kOpen, 0.0, false, true),
       R"((-(((0\.[0-9]*[1-9])|(([1-9])(\.[0-9]+)?))|[1-9][0-9]{1,}(\.[0-9]+)?)|0))"},
      {rx_float_range(-2.5, -1.0, true, false), R"((-((1\.[0-9]*[1-9])|(2(\.(5|[0-4][0-9]*))?))))"},
      {rx_float_range(2.5, 2.5, true, true), R"(2\.5)"},
      {rx_float_range(kOpen, kOpen, true, true), R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.want << ": " << c.got.error();
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST(NumericRange, ErrorTexts) {
  struct Case {
    RangeResult got;
    const char* want;
  };
  const Case cases[] = {
      {rx_int_range(3, 2), "Invalid range: left (3) > right (2)"},
      {lexi_0_to_x("0", false), "x0 must be greater than 0 for non-inclusive single character"},
      {lexi_0_to_x("", false), "Inclusive flag must be true for an empty string"},
      {lexi_range("1", "12", true, true), "ld and rd must have the same length"},
      {lexi_range("12", "12", true, false), "Empty range when ld equals rd and not both inclusive"},
      {rx_float_range(2.5, 2.5, false, true), "Empty range when left equals right and not both inclusive"},
      {rx_float_range(3.5, 1.25, true, true), "Invalid range: left (3.5) > right (1.25)"},
      {rx_float_range(0.0, 1e19, true, true),
       "Failed to parse right integer part: number too large to fit in target type"},
      {rx_float_range(1e300, kOpen, true, false),
       "Failed to parse left integer part: number too large to fit in target type"},
      {rx_float_range(kOpen, -1e300, false, true),
       "Failed to parse left integer part: number too large to fit in target type"},
      {nonneg_float_range(1.0, std::numeric_limits<double>::infinity(), true, true),
       "Infinite numbers not supported"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.want << " got " << *c.got;
    EXPECT_EQ(c.got.error(), c.want);
  }
  EXPECT_EQ(plain_decimal_text(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_decimal_text(1e-7), "0.0000001");
  EXPECT_EQ(plain_decimal_text(-0.0), "-0");
  EXPECT_EQ(plain_decimal_text(12.25), "12.25");
  EXPECT_EQ(decimal_fraction("3.25.7"), "25");
}

// Bounds at the 64-bit limits give exact regexes: the smallest integer has
// no signed negation, and a 19-digit lower bound has no 19-nines cap.
TEST(NumericRange, SixtyFourBitLimitsAreExact) {
  struct Case {
    std::optional<int64_t> lo, hi;
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {kMin, kMin, {"-9223372036854775808"}, {"-9223372036854775807", "-9223372036854775809"}},
      {kMin, kMax,
       {"-9223372036854775808", "0", "9223372036854775807", "-1"},
       {"-9223372036854775809", "9223372036854775808"}},
      {kOpenInt, kMin,
       {"-9223372036854775808", "-9223372036854775809", "-100000000000000000000"},
       {"-9223372036854775807", "0"}},
      {kMax - 2, kOpenInt,
       {"9223372036854775805", "9223372036854775807", "9999999999999999999", "10000000000000000000"},
       {"9223372036854775804", "-9223372036854775806"}},
      {1000000000000000000, kOpenInt,
       {"1000000000000000000", "9999999999999999999", "123456789012345678901"},
       {"999999999999999999"}},
      {kMin, kOpenInt, {"-9223372036854775808", "7", "99999999999999999999"}, {"-9223372036854775809"}},
  };
  for (const Case& c : cases) {
    auto rx = rx_int_range(c.lo, c.hi);
    ASSERT_TRUE(rx.has_value()) << rx.error();
    for (const auto& t : c.in) EXPECT_TRUE(matches(*rx, t)) << *rx << " " << t;
    for (const auto& t : c.out) EXPECT_FALSE(matches(*rx, t)) << *rx << " " << t;
  }
}

// Integer texts from -1500 to 1500 (and a few non-canonical ones): each
// range regex accepts exactly the canonical texts of its interval.
TEST(NumericRange, IntegerLanguageMatchesBruteForce) {
  const std::pair<std::optional<int64_t>, std::optional<int64_t>> ranges[] = {
      {0, 255}, {-5, 12}, {-999, -10}, {7, kOpenInt}, {kOpenInt, 42}, {kOpenInt, -3},
      {-120, kOpenInt}, {99, 1001}, {0, 0}, {-1, -1}, {kOpenInt, kOpenInt}, {37, 37},
      {-1234, 1234}};
  for (const auto& [lo, hi] : ranges) {
    auto rx = rx_int_range(lo, hi);
    ASSERT_TRUE(rx.has_value());
    const LanguageMatcher language = matcher(*rx);
    for (int64_t v = -1500; v <= 1500; ++v) {
      const bool inside = (!lo || v >= *lo) && (!hi || v <= *hi);
      EXPECT_EQ(language(std::to_string(v)), inside) << *rx << " " << v;
    }
    for (const char* t : {"00", "01", "-01", "+1", "", "-", "1.0"}) {
      EXPECT_FALSE(language(t)) << *rx << " " << t;
    }
  }
}

// Every text of k/1000 (k from -12000 to 12000) with 0 to 3 fraction
// digits: a decimal range regex accepts no text outside its interval and
// every shortest text inside it.
TEST(NumericRange, DecimalLanguageMatchesBruteForce) {
  struct Range {
    std::optional<double> lo, hi;
    bool lo_incl, hi_incl;
  };
  const Range ranges[] = {
      {1.5, 3.25, true, true},   {0.0, 1.0, true, true},     {0.0, 1.0, true, false},
      {3.0, 3.5, false, true},   {0.25, 0.75, true, true},   {0.25, 0.75, false, false},
      {2.5, kOpen, true, false}, {2.5, kOpen, false, false}, {kOpen, 0.0, false, true},
      {kOpen, 0.0, false, false}, {-2.5, -1.0, true, false}, {-2.5, 3.125, false, true},
      {kOpen, 1.005, false, false}, {-0.125, kOpen, true, false}, {10.0, 11.0, false, false}};
  for (const Range& range : ranges) {
    auto rx = rx_float_range(range.lo, range.hi, range.lo_incl, range.hi_incl);
    ASSERT_TRUE(rx.has_value()) << rx.error();
    const LanguageMatcher language = matcher(*rx);
    const auto lo = range.lo ? std::optional<int64_t>(std::llround(*range.lo * 1000)) : std::nullopt;
    const auto hi = range.hi ? std::optional<int64_t>(std::llround(*range.hi * 1000)) : std::nullopt;
    for (int64_t k = -12000; k <= 12000; ++k) {
      const bool inside = (!lo || (range.lo_incl ? k >= *lo : k > *lo)) &&
                          (!hi || (range.hi_incl ? k <= *hi : k < *hi));
      const uint64_t mag = k < 0 ? static_cast<uint64_t>(-k) : static_cast<uint64_t>(k);
      const std::string sign = k < 0 ? "-" : "";
      const std::string whole = sign + std::to_string(mag / 1000);
      char frac[4];
      std::snprintf(frac, sizeof frac, "%03u", static_cast<unsigned>(mag % 1000));
      std::string shortest(frac);
      while (!shortest.empty() && shortest.back() == '0') shortest.pop_back();
      for (size_t digits = 0; digits <= 3; ++digits) {
        if (digits < shortest.size()) continue;  // would drop digits
        const std::string text = digits == 0 ? whole : whole + "." + std::string(frac, digits);
        const bool accepted = language(text);
        if (!inside) {
          EXPECT_FALSE(accepted) << *rx << " " << text;
        }
        if (inside && digits == shortest.size()) {
          EXPECT_TRUE(accepted) << *rx << " " << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::json_schema::number
