// Choice factoring: a NamedGrammar -> NamedGrammar transform applied before
// lowering. A rule name defined several times becomes one rule whose body is
// the choice of its definitions (at the position of the first, with the
// first definition's flags). Inside generated rules (names starting with
// "_", not terminal, with no CharClass/Regex/LexerDfa/AnyByte anywhere) the
// choices are regrouped: alternatives that reach no recursive rule move into
// one helper rule, and alternatives shaped head ":" ref are grouped by their
// trailing reference so that the heads share a helper. Helper rules are
// named "__" + rule + "_safe" / "_keys" / "_key" (made fresh with "_1",
// "_2", ...), stand before the rule that first uses them, and are shared by
// equal lists of alternatives. Every rule keeps its language.
//
// When no name repeats and no rule qualifies, the grammar is returned as it
// came (fast path). Groups of heads are emitted in order of their first
// alternative, so the output depends only on the input.
//
// With ZORVANE_PROFILE_NAMED_FACTORING present, one
// "[zorvane/profile][named_factoring] ..." line goes to standard error.
//
// Never fails. Expressions nested deeper than the lowering limit are left
// unfactored below that depth. Threads: a pure function of its argument.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar {

NamedGrammar factor_named_grammar(NamedGrammar grammar);

bool factoring_is_provably_noop(const std::vector<NamedRule>& rules);
// True when any node (through every child, ExprNFA symbols included) is a
// CharClass, Regex, LexerDfa or AnyByte.
bool contains_regex_features(const GrammarExpr& expr);

}  // namespace zorvane::grammar
