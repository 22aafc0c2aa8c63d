// Language comparison of label automata: a shortest word accepted by exactly
// one of two automata, or nothing when their languages are equal. Labels are
// compared as opaque signed values (DEFAULT is a label like any other).
//
// Both searches are breadth-first over pairs of reachable states, labels
// tried in ascending signed order, so the witness is a shortest
// distinguishing word and, among those, the first one found. A target or
// start at or past its automaton's state count behaves as a dead state (no
// edges, not accepting). No budget: cost grows with the reachable pairs (for
// the NFA search, reachable subsets). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <vector>

#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/finite_automata/nfa.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_labels.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {

using Witness = std::vector<Label>;

std::optional<Witness> find_dfa_language_mismatch(const finite_automata::unweighted_u32::dfa::DFA& a,
                                                  const finite_automata::unweighted_u32::dfa::DFA& b);

std::optional<Witness> find_nfa_dfa_language_mismatch_with_batched_targets(
    const finite_automata::unweighted_u32::nfa::NFA& nfa,
    const finite_automata::unweighted_u32::dfa::DFA& dfa);

}  // namespace zorvane::parser_dwa::templates::compile_dfa
