// Tree and text utilities shared by the pattern rewritings: the ASCII
// shorthands of JSON Schema patterns, outer anchor stripping, the plain fully
// anchored ASCII literal, empty-match tests and class shape tests.
//
// Start anchors: \A, (?m)^, (?mR)^; end anchors the same for the end.
// Absolute anchors are \A and \z only (what ^ and $ parse to without the
// multi-line flag). Class tests probe membership of a few code points; they
// are not exact set comparisons.
//
// Trees come from the regex parser, whose nesting bound keeps the recursive
// walks here shallow. Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zorvane/json_schema/preflight.hpp"
#include "zorvane/regex/hir.hpp"

namespace zorvane::json_schema {

// `preprocess_ascii_shorthand` (\d and \w as ASCII classes) comes with the
// front end's preflight, which rewrites patterns the same way.

struct StrippedAnchors {
  regex::Hir tree;
  bool start_anchored = false;
  bool end_anchored = false;
};

[[nodiscard]] regex::Hir strip_outer_captures(const regex::Hir& tree);
[[nodiscard]] std::optional<regex::Hir> strip_outer_start_anchor(const regex::Hir& tree);
[[nodiscard]] std::optional<regex::Hir> strip_outer_end_anchor(const regex::Hir& tree);
[[nodiscard]] StrippedAnchors strip_outer_anchors(const regex::Hir& tree);
[[nodiscard]] std::optional<regex::Hir> strip_outer_absolute_start_anchor(const regex::Hir& tree);
[[nodiscard]] std::optional<regex::Hir> strip_outer_absolute_end_anchor(const regex::Hir& tree);
[[nodiscard]] StrippedAnchors strip_outer_absolute_anchors(const regex::Hir& tree);

// The text between "^" and "$" when the pattern is exactly that with only
// printable, non-meta ASCII (no space, quote or backslash) between them.
[[nodiscard]] std::optional<std::string> plain_fully_anchored_ascii_literal(
    std::string_view pattern);

[[nodiscard]] bool hir_can_match_empty(const regex::Hir& tree);

[[nodiscard]] bool is_dot_like_unicode_class(const regex::Hir& cls);
// The Unicode \d class: exactly the decimal digits (Nd). (A shape test on
// ten-wide ranges would miss the parser's \d, whose adjacent digit blocks
// are merged into wider ranges.)
[[nodiscard]] bool is_unicode_decimal_digit_class(const regex::Hir& cls);
[[nodiscard]] bool is_unicode_pattern_whitespace_class(const regex::Hir& cls);
[[nodiscard]] bool is_unicode_pattern_non_whitespace_class(const regex::Hir& cls);
[[nodiscard]] bool is_unicode_non_decimal_digit_class(const regex::Hir& cls);
[[nodiscard]] bool hir_contains_pattern_non_whitespace_class(const regex::Hir& tree);

// Whether a class holds the code point (byte classes: the byte).
[[nodiscard]] bool class_contains(const regex::Hir& cls, uint32_t cp);

}  // namespace zorvane::json_schema
