#include "zorvane/json_schema/string/escape_regex.hpp"

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/regex/hir.hpp"

namespace zorvane::json_schema {
namespace {

char upper_hex(uint32_t n) { return static_cast<char>(n < 10 ? '0' + n : 'A' + (n - 10)); }
char lower_hex(uint32_t n) { return static_cast<char>(n < 10 ? '0' + n : 'a' + (n - 10)); }

std::string hex_digit_text(uint32_t n) {
  if (n < 10) return std::string(1, upper_hex(n));
  return fmt::format("[{}{}]", upper_hex(n), lower_hex(n));
}

std::string group_of(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += '|';
    joined += parts[i];
  }
  return parts.size() == 1 ? joined : fmt::format("(?:{})", joined);
}

bool safe_raw(uint32_t c) { return c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E); }

}  // namespace

std::string hex_digit_exact_regex(uint32_t nibble) {
  ZORVANE_ASSERT(nibble <= 15, "internal error: entered unreachable code: hex digit out of range");
  return hex_digit_text(nibble);
}

std::string ascii_hex_digit_regex_fragment(uint32_t nibble) {
  ZORVANE_ASSERT(nibble <= 15, "internal error: entered unreachable code: hex nibble out of range: {}",
                 nibble);
  return hex_digit_text(nibble);
}

void push_hex_nibble_class_range(uint32_t lo, uint32_t hi, std::vector<std::string>& items) {
  if (lo <= 9 && hi >= 10) {
    push_hex_nibble_class_range(lo, 9, items);
    lo = 10;
  }
  ZORVANE_ASSERT(lo <= hi && hi <= 15 && !(lo >= 10 && hi < 10),
                 "internal error: entered unreachable code: hex nibble range out of range: {}..={}",
                 lo, hi);
  if (hi <= 9) {
    items.push_back(lo == hi ? std::string(1, upper_hex(lo))
                             : fmt::format("{}-{}", upper_hex(lo), upper_hex(hi)));
  } else if (lo == hi) {
    items.push_back(fmt::format("{}{}", upper_hex(lo), lower_hex(lo)));
  } else {
    items.push_back(fmt::format("{}-{}{}-{}", upper_hex(lo), upper_hex(hi), lower_hex(lo),
                                lower_hex(hi)));
  }
}

std::string hex_low_nibble_set_regex_fragment(const std::set<uint8_t>& nibbles) {
  ZORVANE_ASSERT(!nibbles.empty(), "internal error: empty hex nibble set");
  if (nibbles.size() == 1) return ascii_hex_digit_regex_fragment(*nibbles.begin());
  std::vector<std::string> items;
  auto it = nibbles.begin();
  while (it != nibbles.end()) {
    uint32_t first = *it, last = *it;
    for (++it; it != nibbles.end() && *it == last + 1; ++it) last = *it;
    push_hex_nibble_class_range(first, last, items);
  }
  std::string body;
  for (const auto& i : items) body += i;
  return fmt::format("[{}]", body);
}

std::optional<std::string> json_unicode_escape_regex_for_ascii_codes(const std::set<uint8_t>& codes) {
  if (codes.empty()) return std::nullopt;
  std::vector<std::string> groups;
  auto it = codes.begin();
  while (it != codes.end()) {
    const uint8_t high = *it >> 4;
    std::set<uint8_t> lows;
    for (; it != codes.end() && (*it >> 4) == high; ++it) lows.insert(*it & 0xF);
    groups.push_back(ascii_hex_digit_regex_fragment(high) + hex_low_nibble_set_regex_fragment(lows));
  }
  return fmt::format("\\\\u00{}", group_of(groups));
}

void push_hex_range_patterns(uint32_t lo, uint32_t hi, uint32_t depth, std::vector<std::string>& out) {
  lo &= 0xFFFF;
  hi &= 0xFFFF;
  if (lo > hi) return;
  if (depth >= 4) {
    out.emplace_back();
    return;
  }
  const uint32_t shift = 4 * (3 - depth);
  const uint32_t dl = (lo >> shift) & 0xF, dh = (hi >> shift) & 0xF;
  const uint32_t low_mask = (1u << shift) - 1;
  std::vector<std::string> sub;
  auto prefixed = [&](uint32_t digit, uint32_t a, uint32_t b) {
    sub.clear();
    push_hex_range_patterns(a, b, depth + 1, sub);
    const std::string d = hex_digit_exact_regex(digit);
    for (const auto& p : sub) out.push_back(d + p);
  };
  if (dl == dh) {
    prefixed(dl, lo, hi);
    return;
  }
  prefixed(dl, lo, lo | low_mask);
  if (dl + 1 < dh) {
    std::vector<std::string> middle;
    for (uint32_t d = dl + 1; d < dh; ++d) middle.push_back(hex_digit_exact_regex(d));
    std::string text = group_of(middle);
    if (depth == 2) {
      text += "[0-9A-Fa-f]";
    } else if (depth < 2) {
      text += fmt::format("[0-9A-Fa-f]{{{}}}", 3 - depth);
    }
    out.push_back(std::move(text));
  }
  prefixed(dh, hi & ~low_mask, hi);
}

std::string json_unicode_escape_range_regex_string(uint32_t lo, uint32_t hi) {
  std::vector<std::string> patterns;
  push_hex_range_patterns(lo, hi, 0, patterns);
  if (patterns.empty()) return "[^\\s\\S]";
  for (auto& p : patterns) p = "\\\\u" + p;
  return group_of(patterns);
}

void push_safe_raw_char_ranges(uint32_t lo, uint32_t hi, std::vector<std::string>& items) {
  for (uint32_t c = lo; c <= hi;) {
    if (!safe_raw(c)) {
      ++c;
      continue;
    }
    uint32_t last = c;
    while (last + 1 <= hi && safe_raw(last + 1)) ++last;
    items.push_back(regex_char_class_range(c, last));
    c = last + 1;
  }
}

std::string regex_char_class_range(uint32_t a, uint32_t b) {
  std::string ea = escape_regex_class_char(a), eb = escape_regex_class_char(b);
  return ea == eb ? ea : fmt::format("{}-{}", ea, eb);
}

std::string escape_regex_class_char(uint32_t c) {
  if (c == '-' || c == '\\' || c == ']' || c == '^') return std::string{'\\', static_cast<char>(c)};
  uint8_t buf[4];
  const int n = lexer::encode_utf8(c, buf);
  return regex::escape(std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)));
}

std::string utf8_sequence_to_regex_string(const lexer::Utf8Sequence& seq) {
  std::string out;
  for (uint8_t i = 0; i < seq.len; ++i) {
    const auto [lo, hi] = seq.ranges[i];
    if (lo == hi) {
      out += fmt::format("\\x{:02x}", lo);
    } else {
      out += fmt::format("[\\x{:02x}-\\x{:02x}]", lo, hi);
    }
  }
  return out;
}

}  // namespace zorvane::json_schema
