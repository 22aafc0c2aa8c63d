// Numeric range expressions (see numeric_range.hpp).
#include "zorvane/json_schema/number/numeric_range.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "zorvane/json_schema/json_writer.hpp"

namespace zorvane::json_schema::number {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The integer parser's messages for a text that does not give a value.
std::expected<int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<int64_t>::min() + d) / 10) {
        return std::unexpected("number too small to fit in target type");
      }
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<int64_t>::max() - d) / 10) {
        return std::unexpected("number too large to fit in target type");
      }
      value = value * 10 + d;
    }
  }
  return value;
}

uint64_t magnitude(int64_t v) {
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

size_t digit_count(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// The interval [c, e] of non-negative integers, c <= e. Unsigned so that the
// magnitude of the smallest signed 64-bit integer needs no negation.
RangeResult uint_range(uint64_t c, uint64_t e) {
  const std::string cs = std::to_string(c);
  const std::string es = std::to_string(e);
  if (cs.size() == es.size()) {
    if (c == e) return fmt::format("({})", cs);
    const std::string_view cp = std::string_view(cs).substr(0, cs.size() - 1);
    const std::string_view ep = std::string_view(es).substr(0, es.size() - 1);
    const char cl = cs.back();
    const char el = es.back();
    if (cp == ep) return fmt::format("({}[{}-{}])", cp, cl, el);
    uint64_t lo = c / 10;
    uint64_t hi = e / 10;
    std::vector<std::string> parts;
    if (cl != '0') {
      parts.push_back(fmt::format("{}[{}-9]", cp, cl));
      lo += 1;
    }
    if (el != '9') {
      parts.push_back(fmt::format("{}[0-{}]", ep, el));
      hi -= 1;  // e has two digits or more here, so hi >= 1
    }
    if (hi >= lo) {
      auto inner = uint_range(lo, hi);
      if (!inner) return inner;
      parts.push_back(fmt::format("{}[0-9]", *inner));
    }
    return mk_or(parts);
  }
  // Digit counts differ: split at the next power of ten above c.
  uint64_t v = 1;
  for (size_t i = 0; i < cs.size(); ++i) {
    if (v > std::numeric_limits<uint64_t>::max() / 10) {
      return std::unexpected("Overflow when calculating break point");
    }
    v *= 10;
  }
  auto left = uint_range(c, v - 1);
  if (!left) return left;
  auto right = uint_range(v, e);
  if (!right) return right;
  return mk_or({*left, *right});
}

// Every integer from c upward, c >= 0: c up to the largest number of c's
// digit count, then every longer number.
RangeResult uint_from(uint64_t c) {
  const size_t n = digit_count(c);
  uint64_t nines = 0;
  for (size_t i = 0; i < n; ++i) nines = nines * 10 + 9;  // n <= 20 digits: fits unless n == 20
  if (n >= 20) return std::unexpected(fmt::format("Failed to parse max value for left {}: "
                                                  "number too large to fit in target type", c));
  auto head = uint_range(c, nines);
  if (!head) return head;
  return mk_or({*head, fmt::format("[1-9][0-9]{{{},}}", n)});
}


// The text `s` made optional: "s?" when it is one group, else "(s)?". A
// fraction that stops early (".2" against ".25") is still in range, so the
// digits after a shared first digit may be absent.
std::string optional_tail(const std::string& s) {
  if (s.empty()) return s;
  if (s.front() == '(') {
    size_t depth = 0;
    size_t close = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '(') ++depth;
      if (s[i] == ')' && --depth == 0) {
        close = i;
        break;
      }
    }
    if (close == s.size() - 1) return s + "?";
  }
  return "(" + s + ")?";
}

}  // namespace

std::string mk_or(const std::vector<std::string>& parts) {
  if (parts.size() == 1) return parts.front();
  return fmt::format("({})", join(parts, "|"));
}

std::string lexi_x_to_9(std::string_view x, bool inclusive) {
  if (x.empty()) return inclusive ? "[0-9]*" : "[0-9]*[1-9]";
  const char c = x.front();
  if (inclusive && x.size() == 1) return fmt::format("[{}-9][0-9]*", c);
  std::vector<std::string> parts{std::string(1, c) + lexi_x_to_9(x.substr(1), inclusive)};
  if (c != '9') parts.push_back(fmt::format("[{}-9][0-9]*", static_cast<char>(c + 1)));
  return mk_or(parts);
}

RangeResult lexi_0_to_x(std::string_view x, bool inclusive) {
  if (x.empty()) {
    if (inclusive) return std::string();
    return std::unexpected("Inclusive flag must be true for an empty string");
  }
  const char c = x.front();
  if (x.size() == 1 && !inclusive) {
    if (c == '0') {
      return std::unexpected("x0 must be greater than 0 for non-inclusive single character");
    }
    return fmt::format("[0-{}][0-9]*", static_cast<char>(c - 1));
  }
  std::vector<std::string> parts;
  if (x.size() == 1) {
    parts.emplace_back(1, c);
  } else {
    auto rest = lexi_0_to_x(x.substr(1), inclusive);
    if (!rest) return rest;
    parts.push_back(std::string(1, c) + optional_tail(*rest));
  }
  if (c > '0') parts.push_back(fmt::format("[0-{}][0-9]*", static_cast<char>(c - 1)));
  return mk_or(parts);
}

RangeResult lexi_range(std::string_view ld, std::string_view rd, bool ld_inclusive,
                       bool rd_inclusive) {
  // Iterative over the common first digits, so long equal prefixes cost no stack.
  std::string prefix;
  while (true) {
    if (ld.size() != rd.size()) return std::unexpected("ld and rd must have the same length");
    if (ld == rd) {
      if (ld_inclusive && rd_inclusive) return prefix + std::string(ld);
      return std::unexpected("Empty range when ld equals rd and not both inclusive");
    }
    if (ld.front() != rd.front()) break;
    prefix += ld.front();
    ld.remove_prefix(1);
    rd.remove_prefix(1);
  }
  const char a = ld.front();
  const char b = rd.front();
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.back() == '0') s.remove_suffix(1);
    return s;
  };
  std::vector<std::string> parts;
  parts.push_back(std::string(1, a) + lexi_x_to_9(strip(ld.substr(1)), ld_inclusive));
  if (a + 1 < b) {
    parts.push_back(fmt::format("[{}-{}][0-9]*", static_cast<char>(a + 1), static_cast<char>(b - 1)));
  }
  const std::string_view r = strip(rd.substr(1));
  if (!r.empty() || rd_inclusive) {
    auto upper = lexi_0_to_x(r, rd_inclusive);
    if (!upper) return upper;
    parts.push_back(std::string(1, b) + optional_tail(*upper));
  }
  return prefix + mk_or(parts);
}

RangeResult rx_int_range(std::optional<int64_t> lo, std::optional<int64_t> hi) {
  if (lo && hi) {
    const int64_t c = *lo;
    const int64_t e = *hi;
    if (e < c) return std::unexpected(fmt::format("Invalid range: left ({}) > right ({})", c, e));
    if (c < 0 && e < 0) {
      auto inner = uint_range(magnitude(e), magnitude(c));
      if (!inner) return inner;
      return fmt::format("(-{})", *inner);
    }
    if (c < 0) {
      auto negative = uint_range(0, magnitude(c));
      if (!negative) return negative;
      auto positive = uint_range(0, static_cast<uint64_t>(e));
      if (!positive) return positive;
      return fmt::format("(-{}|{})", *negative, *positive);
    }
    return uint_range(static_cast<uint64_t>(c), static_cast<uint64_t>(e));
  }
  if (lo) {
    if (*lo < 0) {
      auto negative = rx_int_range(*lo, -1);
      if (!negative) return negative;
      auto rest = uint_from(0);
      if (!rest) return rest;
      return mk_or({*negative, *rest});
    }
    return uint_from(static_cast<uint64_t>(*lo));
  }
  if (hi) {
    if (*hi < 0) {
      auto inner = uint_from(magnitude(*hi));
      if (!inner) return inner;
      return "-" + *inner;
    }
    auto positive = uint_range(0, static_cast<uint64_t>(*hi));
    if (!positive) return positive;
    auto negative = rx_int_range(std::nullopt, -1);
    if (!negative) return negative;
    return mk_or({*positive, *negative});
  }
  return "-?(0|[1-9][0-9]*)";
}

std::string plain_decimal_text(double value) {
  if (!std::isfinite(value)) return value != value ? "NaN" : (value < 0 ? "-inf" : "inf");
  const ShortestDecimal d = shortest_decimal(value);
  std::string out = d.negative ? "-" : "";
  const std::string& digits = d.digits;
  if (digits == "0") return out + "0";
  const long n = static_cast<long>(digits.size());
  const long exponent = d.exponent;
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exponent - (n - 1)), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exponent) + 1);
  }
  return out;
}

std::expected<int64_t, std::string> parse_decimal_integer(std::string_view text,
                                                          std::string_view label) {
  auto value = parse_i64(text.substr(0, text.find('.')));
  if (!value) {
    return std::unexpected(fmt::format("Failed to parse {} integer part: {}", label, value.error()));
  }
  return *value;
}

std::string decimal_fraction(std::string_view text) {
  const size_t point = text.find('.');
  if (point == std::string_view::npos) return {};
  std::string_view rest = text.substr(point + 1);
  return std::string(rest.substr(0, rest.find('.')));
}

RangeResult nonneg_float_range(double lo, double hi, bool lo_inclusive, bool hi_inclusive) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    return std::unexpected("Infinite numbers not supported");
  }
  const std::string ls = plain_decimal_text(lo);
  const std::string rs = plain_decimal_text(hi);
  if (ls == rs) {
    return std::unexpected("Unexpected equality of left and right string representations");
  }
  auto li = parse_decimal_integer(ls, "left");
  if (!li) return std::unexpected(li.error());
  auto ri = parse_decimal_integer(rs, "right");
  if (!ri) return std::unexpected(ri.error());
  std::string lf = decimal_fraction(ls);
  std::string rf = decimal_fraction(rs);
  if (*li == *ri) {
    const size_t width = std::max(lf.size(), rf.size());
    lf.resize(width, '0');
    rf.resize(width, '0');
    auto f = lexi_range(lf, rf, lo_inclusive, hi_inclusive);
    if (!f) return f;
    const std::string s = fmt::format("\\.{}", *f);
    const bool lf_zero = lf.find_first_not_of('0') == std::string::npos;
    if (!lf_zero || !lo_inclusive) return fmt::format("({}{})", *li, s);
    return fmt::format("({}({})?)", *li, s);
  }
  std::vector<std::string> parts;
  int64_t start = *li;
  if (!(lf.empty() && lo_inclusive)) {
    parts.push_back(fmt::format("({}\\.{})", *li, lexi_x_to_9(lf, lo_inclusive)));
    start = *li + 1;  // li < ri, so no overflow
  }
  if (start < *ri) {
    auto whole = rx_int_range(start, *ri - 1);
    if (!whole) return whole;
    parts.push_back(fmt::format("({}(\\.[0-9]+)?)", *whole));
  }
  if (!rf.empty()) {
    auto upper = lexi_0_to_x(rf, hi_inclusive);
    if (!upper) return upper;
    parts.push_back(fmt::format("({}(\\.{})?)", *ri, *upper));
  } else if (hi_inclusive) {
    parts.push_back(fmt::format("{}(\\.0+)?", *ri));
  }
  return mk_or(parts);
}

RangeResult rx_float_range(std::optional<double> lo, std::optional<double> hi, bool lo_inclusive,
                           bool hi_inclusive) {
  if (lo && hi) {
    const double l = *lo;
    const double r = *hi;
    if (r < l) {
      return std::unexpected(fmt::format("Invalid range: left ({}) > right ({})",
                                         plain_decimal_text(l), plain_decimal_text(r)));
    }
    if (r == l) {
      if (lo_inclusive && hi_inclusive) {
        std::string text;
        for (char ch : plain_decimal_text(l)) {
          if (ch == '.') text += '\\';
          text += ch;
        }
        return text;
      }
      return std::unexpected("Empty range when left equals right and not both inclusive");
    }
    if (!(l < 0)) return nonneg_float_range(l == 0 ? 0.0 : l, r, lo_inclusive, hi_inclusive);
    if (r < 0) {
      auto inner = rx_float_range(-r, -l, hi_inclusive, lo_inclusive);
      if (!inner) return inner;
      return fmt::format("(-{})", *inner);
    }
    std::vector<std::string> parts;
    auto negative = rx_float_range(0.0, -l, false, lo_inclusive);
    if (!negative) return negative;
    parts.push_back(fmt::format("(-{})", *negative));
    if (r > 0 || hi_inclusive) {
      auto positive = rx_float_range(0.0, r, true, hi_inclusive);
      if (!positive) return positive;
      parts.push_back(*positive);
    }
    return mk_or(parts);
  }
  if (lo) {
    const double l = *lo;
    if (!std::isfinite(l)) return std::unexpected("Infinite numbers not supported");
    if (!(l < 0)) {
      // The whole part must fit a signed 64-bit integer (the split below
      // refuses it anyway); checked first so the cast stays defined.
      if (l >= 9223372036854775808.0) {
        return std::unexpected(
            "Failed to parse left integer part: number too large to fit in target type");
      }
      const size_t n = digit_count(static_cast<uint64_t>(l));
      auto head = rx_float_range(l, std::pow(10.0, static_cast<double>(n)), lo_inclusive, false);
      if (!head) return head;
      return mk_or({*head, fmt::format("[1-9][0-9]{{{},}}(\\.[0-9]+)?", n)});
    }
    auto negative = rx_float_range(l, 0.0, lo_inclusive, false);
    if (!negative) return negative;
    auto positive = rx_float_range(0.0, std::nullopt, true, false);
    if (!positive) return positive;
    return mk_or({*negative, *positive});
  }
  if (hi) {
    const double r = *hi;
    if (!std::isfinite(r)) return std::unexpected("Infinite numbers not supported");
    if (r > 0) {
      auto negative = rx_float_range(0.0, std::nullopt, false, false);
      if (!negative) return negative;
      auto positive = rx_float_range(0.0, r, true, hi_inclusive);
      if (!positive) return positive;
      return mk_or({"-" + *negative, *positive});
    }
    if (r < 0) {
      auto inner = rx_float_range(-r, std::nullopt, hi_inclusive, false);
      if (!inner) return inner;
      return "-" + *inner;
    }
    auto negative = rx_float_range(0.0, std::nullopt, false, false);
    if (!negative) return negative;
    if (hi_inclusive) return mk_or({"-" + *negative, "0"});
    return "-" + *negative;
  }
  return "-?(0|[1-9][0-9]*)(\\.[0-9]+)?";
}

}  // namespace zorvane::json_schema::number
