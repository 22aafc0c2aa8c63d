// The dynamic road's schedule decisions: whether a grammar takes the
// early-overlap variant (its terminals charged against a cost budget of
// 65536 units), whether it is tiny, and whether a tiny compile runs on the
// single-thread compile pool. Pure apart from the environment switches they
// name; read on every call.
#pragma once

#include <cstddef>

#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/ast/expr.hpp"

namespace zorvane::compiler {

using u128 = unsigned __int128;

inline constexpr size_t kEarlyOverlapBudget = 65536;

// Charges an expression tree, depth first, against `budget`: a byte
// sequence costs its length + 1, a DFA its states + transitions + 1, every
// other node 1. True (budget set to 0) as soon as a node costs at least what
// remains.
bool consume_early_overlap_cost(const lexer::Expr& expr, size_t& budget);
// Whether the grammar's terminals fit the early-overlap budget.
bool terminals_fit_early_overlap_budget(const grammar::GrammarDef& grammar);
// ZORVANE_DISABLE_DYNAMIC_EARLY_OVERLAP: trimmed, lower-cased "1", "on",
// "yes" or "true"; read on every call.
bool dynamic_early_overlap_disabled();
bool early_overlap_selected(const grammar::GrammarDef& grammar);
// At most 16 terminals, 64 rules, and no direct-regular automaton or one of
// at most 64 states.
bool dynamic_grammar_is_tiny(const grammar::GrammarDef& grammar);
// The single-thread decision on its inputs (estimates saturate at the
// largest 128-bit value when not computed).
bool tiny_single_thread_decision(bool tiny, bool prefactored, bool large_bounded, u128 estimated_total,
                                 u128 estimated_max);

}  // namespace zorvane::compiler
