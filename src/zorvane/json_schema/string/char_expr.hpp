// Grammar-expression forms of single pattern characters and of a literal
// prefix: the same character languages as the body regex texts, built as
// `GrammarExpr` trees for the string lowerings that keep literals apart from
// regexes. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "zorvane/grammar/model/grammar_expr.hpp"

namespace zorvane::json_schema {

// A digit literal, or the choice of the upper- and lower-case letter.
[[nodiscard]] grammar::GrammarExpr exact_hex_digit_expr(uint32_t nibble);
// The character's JSON form, or that and its \uXXXX escape.
[[nodiscard]] grammar::GrammarExpr json_body_char_expr_for_pattern_literal_in_mode(uint32_t cp,
                                                                                   bool compat);
// One printable ASCII byte of a plain fully anchored literal; with `compat`
// only the first byte offers its \u00XX escape.
[[nodiscard]] grammar::GrammarExpr plain_ascii_pattern_char_expr(uint8_t byte, bool compat,
                                                                 bool first);
// `prefix` in front of `expr`, merged into a leading literal where possible.
[[nodiscard]] grammar::GrammarExpr prepend_literal_prefix_to_expr(std::string_view prefix,
                                                                  grammar::GrammarExpr expr);

}  // namespace zorvane::json_schema
