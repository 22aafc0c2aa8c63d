// JSON Schema patterns as regexes over JSON string bodies.
//
// A pattern is matched against the decoded string, but the grammar matches
// the raw text between the quotes, where every character may be written raw
// or escaped. `string_pattern_as_body_regex` rewrites a pattern into a regex
// over bodies, as text for the grammar's full-match byte regex reader:
// literal characters become their JSON forms (with \uXXXX alternatives),
// classes become alternations of raw UTF-8 sequences and escape forms, and
// the sides a pattern leaves unanchored are padded with runs of any body
// character.
//
// The thread's JSON string compatibility mode (config.hpp) is read at every
// call: off, every form a JSON writer may use is accepted; on, only raw
// characters, short escapes and \u00XX for controls and U+007F.
//
// Anchors: a pattern's outer ^/$ decide the padding. An anchor anywhere else
// cannot be expressed in a body regex without changing the language, so such
// a pattern is refused rather than lowered with the anchor dropped (which
// would accept strings the pattern rejects).
//
// This header also gathers the neighbouring pieces a string lowering needs
// (switches, tree utilities, lengths, formats, literal checks, character
// expressions). Errors are SchemaImportError texts (messages below).
// Thread-safety: pure functions of their arguments and the thread's mode.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/json_schema/error.hpp"
#include "zorvane/json_schema/string/char_expr.hpp"
#include "zorvane/json_schema/string/escape_regex.hpp"
#include "zorvane/json_schema/string/literal_checks.hpp"
#include "zorvane/json_schema/string/pattern_length.hpp"
#include "zorvane/json_schema/string/pattern_switches.hpp"
#include "zorvane/json_schema/string/pattern_tree.hpp"
#include "zorvane/json_schema/string/string_formats.hpp"
#include "zorvane/regex/hir.hpp"

namespace zorvane::json_schema {

// Where a body regex is used.
enum class StringPatternContext : uint8_t {
  Value = 0,              // a string value
  PropertyName = 1,       // a property name, non-empty pattern
  EmptyPropertyName = 2,  // a property name whose pattern is empty after rewriting
};

// One top-level branch, before its unanchored sides are padded.
struct PatternBranchParts {
  std::string body;
  bool start_anchored = false;
  bool end_anchored = false;
  friend bool operator==(const PatternBranchParts&, const PatternBranchParts&) = default;
};

template <class T>
using PatternResult = std::expected<T, SchemaImportError>;

// ---- Fixed texts ----
// Any body character: standard (263 bytes), compatible (275), tolerant (271:
// a trailing incomplete "\u" with up to three hex digits only at the end).
[[nodiscard]] std::string_view any_body_char_standard_regex();
[[nodiscard]] std::string_view any_body_char_compat_regex();
[[nodiscard]] std::string_view any_body_char_tolerant_regex();
// Any body character but a line feed: standard (344), compatible (284),
// tolerant (269; also no "\r").
[[nodiscard]] std::string_view dot_body_char_standard_regex();
[[nodiscard]] std::string_view dot_body_char_compat_regex();
[[nodiscard]] std::string_view dot_body_char_tolerant_regex();
// The any-character text padding unanchored sides in this context and the
// thread's mode.
[[nodiscard]] std::string_view any_body_char_regex(StringPatternContext context);
// The incomplete escape a tolerant body may end with: a backslash, u and at
// most three hex digits, optional. Appended once after a trailing tolerant
// run (never inside the repeated character, where it could not be tied to
// the end of the body).
[[nodiscard]] std::string_view tolerant_body_tail_regex();
// Every non-ASCII character except the Unicode white space (432 bytes).
[[nodiscard]] std::string_view non_ascii_non_space_body_regex();
// The empty language.
inline constexpr std::string_view kEmptyLanguageRegex = "[^\\s\\S]";

// ---- Rewriting ----
// Parses a pattern whose shorthands are already rewritten.
// Error: "invalid string pattern {}: {}" (quoted pattern, parser message).
[[nodiscard]] PatternResult<regex::Hir> parse_string_pattern(std::string_view rewritten);
// The complete body regex of a pattern (shorthands rewritten, unanchored
// sides padded). Errors: "invalid string pattern {}: {}",
// "string pattern literal is not valid UTF-8 after parsing: {}",
// "unsupported zero-width assertion in string pattern: {}",
// "unsupported anchor inside string pattern: {}".
[[nodiscard]] PatternResult<std::string> string_pattern_as_body_regex(std::string_view pattern,
                                                                      StringPatternContext context);
// The outer anchors of one branch, also those that show only once an outer
// layer is stripped (as in (^a)$).
[[nodiscard]] StrippedAnchors strip_branch_anchors(const regex::Hir& tree);
// Anchors left inside a branch (after its outer anchors are stripped) are
// only dropped where they certainly hold: a start anchor with nothing but
// empty matches before it in a start-anchored branch, likewise at the end.
// Any other one is "unsupported anchor inside string pattern: {}".
[[nodiscard]] std::optional<SchemaImportError> check_string_pattern_anchors(const regex::Hir& tree,
                                                                            bool start_anchored,
                                                                            bool end_anchored);
// Branch parts of each top-level alternative (captures looked through).
[[nodiscard]] PatternResult<std::vector<PatternBranchParts>> lower_string_pattern_hir_branch_parts(
    const regex::Hir& tree, StringPatternContext context);
// Outer anchors stripped, the rest rewritten.
[[nodiscard]] PatternResult<PatternBranchParts> lower_string_pattern_branch_parts(
    const regex::Hir& tree, StringPatternContext context);
// Joins branch parts as `string_pattern_as_body_regex` does: one padding when
// all branches share their anchor flags, else each padded on its own.
[[nodiscard]] std::string join_lowered_string_pattern_branches(
    const std::vector<PatternBranchParts>& branches, StringPatternContext context);
[[nodiscard]] std::string wrap_lowered_string_pattern_branch(std::string_view body,
                                                             bool start_anchored,
                                                             bool end_anchored,
                                                             StringPatternContext context);
[[nodiscard]] PatternResult<std::string> lower_decoded_regex_hir_to_json_body_regex_at_start(
    const regex::Hir& tree, StringPatternContext context);
[[nodiscard]] std::string lower_decoded_class_to_json_body_regex_with_unicode_escapes(
    const regex::Hir& cls, StringPatternContext context, bool escapes);
// The code points of a parsed literal. Error: "string pattern literal is
// not valid UTF-8 after parsing: {}".
[[nodiscard]] PatternResult<std::vector<uint32_t>> decode_pattern_literal(std::string_view bytes);
// One character in its canonical JSON form (plus "\/" for the slash when
// `compat` is off).
[[nodiscard]] std::string json_body_char_regex_for_decoded_char_in_mode(uint32_t cp, bool compat);
// One literal pattern character, with its \uXXXX alternative where offered.
[[nodiscard]] std::string json_body_char_regex_for_pattern_literal_in_mode(uint32_t cp,
                                                                           bool compat);
// The pattern in quoted form: inside double quotes, quote and backslash
// escaped by a backslash.
[[nodiscard]] std::string quoted_pattern_text(std::string_view pattern);

}  // namespace zorvane::json_schema
