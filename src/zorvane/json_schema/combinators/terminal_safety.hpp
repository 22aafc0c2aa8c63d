// Whether a lowered expression is built from terminal-level pieces only, so
// that two such expressions may be joined with the grammar's intersection
// operator (which the lexer builds exactly, as a product automaton).
// Pure function over the expression and the rules made so far.
#pragma once

#include <vector>

#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::json_schema::combinators {

// References must be JSON builtin terminals or terminal rules of `rules`
// (the first rule of a name), never back into a rule being looked at;
// special tokens, separated sequences and expression automata are not
// terminal-level. Depth is bounded by the rule count of `rules`.
[[nodiscard]] bool all_of_intersection_terminal_safe(const grammar::GrammarExpr& expr,
                                                     const std::vector<grammar::NamedRule>& rules);

}  // namespace zorvane::json_schema::combinators
