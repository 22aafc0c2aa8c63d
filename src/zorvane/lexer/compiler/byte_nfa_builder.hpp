// The byte NFA builder: Thompson-style fragments of terminal expressions
// between two given NFA states.
//
// A fragment is the part of the NFA an expression adds between `from` and
// `to`: every byte string of the expression's language leads from `from` to
// `to`. Two twists on Thompson's construction: a Dfa leaf is spliced in
// state by state, and a bounded repeat is laid out either as a layered DFA
// (upper bound 32 or more, body with a base DFA) or by the binary count
// decomposition of `RepeatCompiler`.
//
// Readings fixed here: an empty Choice and a Repeat whose minimum exceeds
// its maximum add nothing (they match nothing), in agreement with
// `expr_accepts_empty`. Intersect and Exclude must be lowered before; one
// that arrives unwinds as an internal invariant violation with the texts
// below. New states are appended, so ids grow monotonically. An NFA that
// would pass 2^22 states (a huge repeat count reaching the byte NFA) unwinds
// as a resource limit before it exhausts memory; so does nesting deeper than
// the walk guard allows.
#pragma once

#include <cstdint>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/nfa/nfa.hpp"

namespace zorvane::lexer {

// Appends a new empty state; returns its id.
uint32_t nfa_add_state(NFA& nfa);

void append_compiled_expr(const Expr& expr, NFA& nfa, uint32_t from, uint32_t to);
// One NFA state per DFA state; epsilon from `from` to the DFA's start and
// from every accepting state to `to`. A DFA without states adds nothing.
void append_dfa_expr(const DFA& dfa, NFA& nfa, uint32_t from, uint32_t to);

// Whether the empty string is in the language, by structure. A Repeat
// answers from its minimum alone (minimum 0), without its body.
bool expr_accepts_empty(const Expr& expr);

}  // namespace zorvane::lexer
