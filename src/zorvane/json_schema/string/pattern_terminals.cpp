#include "zorvane/json_schema/string/pattern_terminals.hpp"

#include <algorithm>
#include <array>

#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/string/escape_regex.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"

namespace zorvane::json_schema {

using grammar::Quantifier;
using regex::ClassRange;
using regex::Hir;

namespace {

constexpr std::string_view kStringChar = "JSON_STRING_CHAR";
constexpr std::string_view kDotChar = "JSON_STRING_PATTERN_DOT_CHAR";
constexpr std::string_view kDigitChar = "JSON_STRING_PATTERN_DIGIT_CHAR";
constexpr std::string_view kWhitespaceChar = "JSON_STRING_PATTERN_WHITESPACE_CHAR";
constexpr std::string_view kNonWhitespaceChar = "JSON_STRING_PATTERN_NON_WHITESPACE_CHAR";

// Unicode White_Space, in the order of the choice's alternatives.
constexpr std::array<uint32_t, 25> kWhiteSpace = {
    0x20,   0x0A,   0x0D,   0x09,   0x0B,   0x0C,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

GrammarExpr new_terminal(Lowerer& l, std::string_view base, GrammarExpr expr) {
  std::string name = l.fresh_rule_name(base);
  add_pattern_class_terminal(l, name, std::move(expr));
  return r(std::move(name));
}

bool has_rule(const Lowerer& l, std::string_view name) {
  return std::any_of(l.rules.begin(), l.rules.end(), [&](const NamedRule& rule) { return rule.name == name; });
}

GrammarExpr shared_class_rule(Lowerer& l, std::string_view name, GrammarExpr (*make)(Lowerer&)) {
  if (!has_rule(l, name)) {
    GrammarExpr expr = make(l);
    // Re-checked: making the expression may have made other class rules.
    if (!has_rule(l, name)) add_pattern_class_terminal(l, std::string(name), std::move(expr));
  }
  return r(std::string(name));
}

GrammarExpr string_chars(Quantifier q) { return GrammarExpr::repeat(r(std::string(kStringChar)), q); }

uint64_t chunk_size() { return unanchored_pattern_prefix_chunk_size(); }

// The ranges of a Unicode class outside the surrogates; classes are compared
// on these so that a parser's choice about surrogates does not matter.
std::vector<ClassRange> scalar_ranges(const std::vector<ClassRange>& ranges) {
  std::vector<ClassRange> out;
  for (auto [lo, hi] : ranges) {
    if (hi < 0xD800 || lo > 0xDFFF) {
      out.push_back({lo, hi});
      continue;
    }
    if (lo < 0xD800) out.push_back({lo, 0xD7FF});
    if (hi > 0xDFFF) out.push_back({0xE000, hi});
  }
  return out;
}

std::vector<ClassRange> complement(const std::vector<ClassRange>& ranges) {
  std::vector<ClassRange> out;
  uint32_t next = 0;
  for (auto [lo, hi] : ranges) {
    if (lo > next) out.push_back({next, lo - 1});
    next = hi + 1;
  }
  if (next <= 0x10FFFF) out.push_back({next, 0x10FFFF});
  return scalar_ranges(out);
}

const std::vector<ClassRange>& white_space_ranges() {
  static const std::vector<ClassRange> ranges = [] {
    std::vector<ClassRange> cps;
    for (uint32_t c : kWhiteSpace) cps.push_back({c, c});
    return Hir::unicode_class(cps).ranges;
  }();
  return ranges;
}

bool unicode_class_is(const Hir& cls, const std::vector<ClassRange>& ranges) {
  return !cls.byte_class && scalar_ranges(cls.ranges) == ranges;
}

}  // namespace

void add_pattern_class_terminal(Lowerer& l, std::string name, GrammarExpr expr) {
  const auto saved = l.current_terminal_class;
  l.current_terminal_class = JsonTerminalPartitionClass::Pattern;
  l.add_terminal_rule(std::move(name), std::move(expr));
  l.current_terminal_class = saved;
}

GrammarExpr add_string_pattern_body_terminal(Lowerer& l, std::string_view regex) {
  return new_terminal(l, "json_string_pattern_body", GrammarExpr::regex(std::string(regex)));
}

GrammarExpr add_string_pattern_body_expr_terminal(Lowerer& l, GrammarExpr expr) {
  return new_terminal(l, "json_string_pattern_body", std::move(expr));
}

GrammarExpr add_string_pattern_end_terminal(Lowerer& l, bool end_anchored) {
  std::vector<GrammarExpr> items;
  if (!end_anchored) items.push_back(string_chars(Quantifier::zero_or_more()));
  items.push_back(lit("\""));
  return new_terminal(l, "json_string_pattern_end", seq(std::move(items)));
}

GrammarExpr add_string_pattern_middle_terminal(Lowerer& l, std::string_view regex) {
  GrammarExpr body = add_string_pattern_body_terminal(l, regex);
  const uint64_t d = chunk_size();
  return new_terminal(l, "json_string_pattern_middle",
                      seq({string_chars(Quantifier::range(0, d == 0 ? 0 : d - 1)), std::move(body)}));
}

GrammarExpr add_string_pattern_open_middle_terminal(Lowerer& l, std::string_view regex) {
  GrammarExpr body = add_string_pattern_body_terminal(l, regex);
  return new_terminal(l, "json_string_pattern_open_middle",
                      seq({lit("\""), string_chars(Quantifier::zero_or_more()), std::move(body)}));
}

GrammarExpr add_string_pattern_prefix_chunk_terminal(Lowerer& l) {
  const uint64_t d = chunk_size();
  return new_terminal(l, "json_string_pattern_prefix_chunk", string_chars(Quantifier::range(d, d)));
}

GrammarExpr add_string_pattern_anchored_start_terminal(Lowerer& l, std::string_view regex,
                                                       bool end_anchored) {
  GrammarExpr body = add_string_pattern_body_terminal(l, regex);
  std::vector<GrammarExpr> items{lit("\""), std::move(body)};
  if (!end_anchored) items.push_back(string_chars(Quantifier::zero_or_more()));
  items.push_back(lit("\""));
  return new_terminal(l, "json_string_constrained_part", seq(std::move(items)));
}

GrammarExpr string_pattern_dot_char_ref(Lowerer& l) {
  return shared_class_rule(l, kDotChar, [](Lowerer&) {
    return GrammarExpr::regex(std::string(json_string_compat_mode() ? dot_body_char_compat_regex()
                                                                    : dot_body_char_standard_regex()));
  });
}

GrammarExpr string_pattern_digit_char_ref(Lowerer& l) {
  return shared_class_rule(l, kDigitChar, [](Lowerer&) { return GrammarExpr::regex("[0-9]"); });
}

GrammarExpr string_pattern_whitespace_char_ref(Lowerer& l) {
  return shared_class_rule(l, kWhitespaceChar, [](Lowerer&) {
    std::vector<GrammarExpr> alts;
    for (uint32_t c : kWhiteSpace) {
      alts.push_back(GrammarExpr::regex(json_body_char_regex_for_decoded_char_in_mode(c, json_string_compat_mode())));
    }
    if (!json_string_compat_mode()) {
      // The standard JSON_STRING_CHAR also takes every \uXXXX escape; without
      // these the \S rule (JSON_STRING_CHAR minus this one) would let an
      // escaped white-space character such as \u0020 through.
      std::vector<std::string> escapes;
      for (uint32_t c : kWhiteSpace) escapes.push_back(json_unicode_escape_range_regex_string(c, c));
      std::string joined;
      for (size_t i = 0; i < escapes.size(); ++i) joined += (i ? "|" : "") + escapes[i];
      alts.push_back(GrammarExpr::regex("(?:" + joined + ")"));
    }
    if (json_string_compat_mode()) {
      // \u0009 to \u000D, which the compatible forms above write short or not at all.
      alts.push_back(GrammarExpr::sequence({lit("\\u000"), GrammarExpr::char_class("9A-Da-d", false, true)}));
    }
    return GrammarExpr::choice(std::move(alts));
  });
}

GrammarExpr string_pattern_non_whitespace_char_ref(Lowerer& l) {
  return shared_class_rule(l, kNonWhitespaceChar, [](Lowerer& lw) {
    GrammarExpr ws = string_pattern_whitespace_char_ref(lw);
    return GrammarExpr::exclude(r(std::string(kStringChar)), std::move(ws));
  });
}

std::optional<GrammarExpr> lower_decoded_class_to_json_body_expr(Lowerer& l, const Hir& cls) {
  if (is_unicode_decimal_digit_class(cls)) return string_pattern_digit_char_ref(l);
  if (!cls.byte_class && is_unicode_decimal_digit_class(Hir::unicode_class(complement(scalar_ranges(cls.ranges))))) {
    // The digit rule holds raw digits only; in the standard mode the
    // escaped ASCII digits are taken out too, or \D would accept \u0031.
    GrammarExpr digits = string_pattern_digit_char_ref(l);
    if (!json_string_compat_mode()) digits = GrammarExpr::choice({std::move(digits), GrammarExpr::regex("\\\\u003[0-9]")});
    return GrammarExpr::exclude(r(std::string(kStringChar)), std::move(digits));
  }
  if (unicode_class_is(cls, white_space_ranges())) return string_pattern_whitespace_char_ref(l);
  if (unicode_class_is(cls, complement(white_space_ranges()))) return string_pattern_non_whitespace_char_ref(l);
  if (!json_string_compat_mode()) return std::nullopt;
  if (is_dot_like_unicode_class(cls)) return string_pattern_dot_char_ref(l);
  std::string text =
      lower_decoded_class_to_json_body_regex_with_unicode_escapes(cls, StringPatternContext::Value, false);
  if (text == kEmptyLanguageRegex) return std::nullopt;
  return GrammarExpr::regex(std::move(text));
}

}  // namespace zorvane::json_schema
