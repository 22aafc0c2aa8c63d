// Terminal expressions to byte DFAs: the entry points that turn one terminal
// expression into a DFA with exactly one terminal group, group 0, and state 0
// as its start.
//
// Three roads, tried in this order:
//  1. compile plan (`compile_terminal_expr_dfa`): top-level intersections
//     and exclusions become product groups; a one-group plan comes back to
//     `compile_single_expr_dfa`;
//  2. direct (inside `compile_single_expr_dfa`): the product-component
//     compiler builds shapes it knows without an NFA;
//  3. byte NFA (`compile_expr_to_dfa`): the expression is laid out as a byte
//     NFA with a shared literal-prefix trie, epsilon cycles are condensed,
//     and the NFA is determinised over byte classes and minimised.
//
// None of them fails on a well-formed expression. A nested Intersect or
// Exclude that reaches the byte NFA (the plan and the nested group-op pass
// prevent it) unwinds as an internal invariant violation; an expression
// nested deeper than the walk guard allows unwinds as a resource limit.
//
// Threads: pure functions of their input; the only shared state read is the
// profile switch ZORVANE_PROFILE_TOKENIZER_TIMING (presence, read per call).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/lexer/nfa/nfa.hpp"

namespace zorvane::lexer {

// (group, expression) pairs laid out into one byte NFA.
using NumberedExprList = std::vector<std::pair<uint32_t, Expr>>;

DFA compile_terminal_expr_dfa(Expr expr);
// `Expr::build`: the same road as `compile_terminal_expr_dfa`.
DFA expr_build(Expr expr);
DFA compile_single_expr_dfa(Expr expr);
DFA compile_expr_to_dfa(Expr expr);

// Lays every (group, expression) out from state 0 of `nfa` (which must
// exist), sharing the chains of leading bytes and classes between entries.
void append_prefix_shared_expressions(NFA& nfa, NumberedExprList list);

// Every byte that occurs anywhere in the expression (intersections keep the
// common bytes, exclusions the left operand's).
U8Set expr_u8set(const Expr& expr);

}  // namespace zorvane::lexer
