// Named-grammar simplification: shrinks mechanically generated expressions
// without changing any rule's language. One-element sequences and choices
// collapse, nested ones flatten, ε items leave sequences, the empty language
// (a Choice with no alternatives) absorbs sequences and vanishes from
// choices, and stacked Optional / ZeroOrMore / OneOrMore repetitions merge.
// Groups and their contents are left exactly as they are. The result is a
// fixed point: simplifying it again changes nothing.
//
// Rule names, order, flags and the grammar's other fields are untouched.
// Nesting: trees deeper than kMaxSimplifyDepth keep their deeper parts
// unsimplified (still the same language) instead of recursing further.
// Never fails. Threads: pure functions.
#pragma once

#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar::named_simplify {

inline constexpr size_t kMaxSimplifyDepth = 1000;

void simplify_named_grammar_expressions(NamedGrammar& grammar);
GrammarExpr simplify_expr(GrammarExpr expr);
// The Optional row: simplifies `inner` and makes it optional.
GrammarExpr simplify_optional(GrammarExpr inner);

}  // namespace zorvane::grammar::named_simplify
