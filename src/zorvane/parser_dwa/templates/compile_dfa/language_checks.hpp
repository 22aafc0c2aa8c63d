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
#include <set>
#include <vector>

#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/finite_automata/nfa.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_labels.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {

using Witness = std::vector<Label>;

// How a pair search steps each side on a label:
//   Explicit  only the state's own edge for that label (DEFAULT is a label
//             like any other); labels tried: those of both states.
//   Fallback  the own edge, else DEFAULT for a pop symbol; labels tried:
//             those of both states except DEFAULT, plus the smallest pop
//             symbol neither mentions (standing for all unmentioned ones).
//             When no such symbol exists the search unwinds as an internal
//             invariant with `exhausted_message`.
enum class PairReading : uint8_t { Explicit, Fallback };

// Breadth-first search over pairs of optional states; a shortest word on
// which exactly one side accepts.
std::optional<Witness> find_pair_mismatch(const finite_automata::unweighted_u32::dfa::DFA& a,
                                          const finite_automata::unweighted_u32::dfa::DFA& b,
                                          PairReading reading, const char* exhausted_message = "");

// The successor of `state` (kNoState when absent) under the fallback
// reading; kNoState when the word dies.
StateId fallback_step(const finite_automata::unweighted_u32::dfa::DFA& d, StateId state, Label label);

// The smallest non-negative label in neither set position nor DEFAULT;
// unwinds with `exhausted_message` when every value is taken.
Label fresh_pop_symbol(const std::set<Label>& labels, const char* exhausted_message);

std::optional<Witness> find_dfa_language_mismatch(const finite_automata::unweighted_u32::dfa::DFA& a,
                                                  const finite_automata::unweighted_u32::dfa::DFA& b);

std::optional<Witness> find_nfa_dfa_language_mismatch_with_batched_targets(
    const finite_automata::unweighted_u32::nfa::NFA& nfa,
    const finite_automata::unweighted_u32::dfa::DFA& dfa);

}  // namespace zorvane::parser_dwa::templates::compile_dfa
