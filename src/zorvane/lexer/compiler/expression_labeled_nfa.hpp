// Expression-labelled NFAs: small automata whose edges read whole terminal
// expressions (label l stands for symbols[l]) compiled into one byte DFA
// with the single group 0. The language is every w1..wk such that some path
// from a start state to an accepting state reads labels l1..lk (with epsilon
// edges between) and each wi is in the language of symbols[li].
//
// This is the expansion road: each labelled edge gets its own copy of the
// label's byte-NFA fragment, then the whole NFA is condensed, determinised
// and minimised. Cheap for the small automata of grammar fragments; large
// ones (128 states and 64 edges or more) first try the direct expression
// graph road, which declines while it is not available here.
//
// Input problems come back as an error text naming the first offending item
// in state order (label order within a state); nothing partial is returned.
// Symbols holding an Intersect or Exclude are laid out from their
// materialised form (each group operation compiled once into a Dfa leaf),
// since the byte NFA refuses group operations.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "zorvane/finite_automata/nfa.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

using LabelNfa = finite_automata::unweighted_u32::nfa::NFA;

std::expected<DFA, std::string> compile_expression_labeled_nfa(const LabelNfa& nfa,
                                                               std::span<const Expr> symbols);

}  // namespace zorvane::lexer
