// The terminals the pattern roads assemble a string value from (the body of
// one pattern branch, runs of any characters before or after it, fixed-size
// chunks, the closing quote) and the shared character-class rules used by
// the expression form of patterns ("." without newline, \d, \s, \S).
//
// Every terminal made here carries the patterns partition class, whatever
// the caller's class is (restored afterwards). Each builder registers a new
// terminal under a fresh name (nothing is cached); a builder that needs a
// body terminal registers it first. The class rules have fixed names and are
// made once per lowering, on first request. These operate on a `Lowerer`
// (one thread).
#pragma once

#include <optional>
#include <string_view>

#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/regex/hir.hpp"

namespace zorvane::json_schema {

// Registers a terminal rule with the patterns class, restoring the caller's.
void add_pattern_class_terminal(Lowerer& l, std::string name, GrammarExpr expr);

// "json_string_pattern_body": the regex / the expression.
[[nodiscard]] GrammarExpr add_string_pattern_body_terminal(Lowerer& l, std::string_view regex);
[[nodiscard]] GrammarExpr add_string_pattern_body_expr_terminal(Lowerer& l, GrammarExpr expr);
// "json_string_pattern_end": JSON_STRING_CHAR* (unless anchored at the end), '"'.
[[nodiscard]] GrammarExpr add_string_pattern_end_terminal(Lowerer& l, bool end_anchored);
// "json_string_pattern_middle": JSON_STRING_CHAR{0,d-1} body.
[[nodiscard]] GrammarExpr add_string_pattern_middle_terminal(Lowerer& l, std::string_view regex);
// "json_string_pattern_open_middle": '"' JSON_STRING_CHAR* body.
[[nodiscard]] GrammarExpr add_string_pattern_open_middle_terminal(Lowerer& l, std::string_view regex);
// "json_string_pattern_prefix_chunk": JSON_STRING_CHAR{d}.
[[nodiscard]] GrammarExpr add_string_pattern_prefix_chunk_terminal(Lowerer& l);
// "json_string_constrained_part": '"' body JSON_STRING_CHAR* (unless
// anchored at the end) '"'.
[[nodiscard]] GrammarExpr add_string_pattern_anchored_start_terminal(Lowerer& l, std::string_view regex,
                                                                     bool end_anchored);

// References to JSON_STRING_PATTERN_DOT_CHAR, _DIGIT_CHAR, _WHITESPACE_CHAR
// and _NON_WHITESPACE_CHAR, made on first request.
[[nodiscard]] GrammarExpr string_pattern_dot_char_ref(Lowerer& l);
[[nodiscard]] GrammarExpr string_pattern_digit_char_ref(Lowerer& l);
[[nodiscard]] GrammarExpr string_pattern_whitespace_char_ref(Lowerer& l);
[[nodiscard]] GrammarExpr string_pattern_non_whitespace_char_ref(Lowerer& l);

// A decoded class as an expression: \d (ASCII digits only), \D, \s, \S by
// their rules; with the compatibility mode on also "." and any other class
// as a regex. None where the class has no expression form here.
[[nodiscard]] std::optional<GrammarExpr> lower_decoded_class_to_json_body_expr(Lowerer& l,
                                                                               const regex::Hir& cls);

}  // namespace zorvane::json_schema
