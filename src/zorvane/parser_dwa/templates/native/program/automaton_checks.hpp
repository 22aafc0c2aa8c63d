// Checked operations on template automata for the native program compiler:
//   dense_split        the commit split (compile_dfa/commit_split.hpp) on
//                      verified input, failures as message texts;
//   topological        Kahn's order over every state, which also proves the
//                      automaton acyclic and its references in range;
//   fallback_mismatch  a shortest word on which two automata disagree when
//                      both read DEFAULT as a fallback;
//   assert_same_split  equality of two splits under validation.
// Pure functions; thread-safe. Failure texts are returned unchanged by the
// program compiler.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_labels.hpp"

namespace zorvane::parser_dwa::templates::native::program {

using compile_dfa::Label;
using compile_dfa::StateId;
using artifact::CommitTemplateDfas;
using LabelDfa = finite_automata::unweighted_u32::dfa::DFA;

// "native split input has invalid state references",
// "template violates POP/READ/PUSH phase discipline". An automaton without
// states gives one POP state and empty READ, PUSH and tables.
std::expected<CommitTemplateDfas, std::string> dense_split(const LabelDfa& t);

// "empty native DFA has nonzero start", "native DFA start lies outside its
// graph", "native DFA edge lies outside its graph", "native DFA indegree
// overflow", "native template DFA is cyclic".
std::expected<std::vector<StateId>, std::string> topological(const LabelDfa& d);

// Breadth-first over pairs of optional states; labels are the explicit ones
// of both states (DEFAULT excluded) plus the smallest unmentioned pop symbol,
// which stands for every symbol not mentioned.
std::optional<std::vector<Label>> fallback_mismatch(const LabelDfa& a, const LabelDfa& b);

// Unwinds as an internal invariant naming the first differing component and
// both of its values.
void assert_same_split(const CommitTemplateDfas& left, const CommitTemplateDfas& right);

}  // namespace zorvane::parser_dwa::templates::native::program
