// Difference search between two acyclic DWAs: do they give every word of
// labels the same weight, and if not, which shortest word tells them apart?
//
// The output of a DWA on a word is the intersection of the full weight, the
// weights along the word's path and the final weight of the state reached;
// the empty weight when the path breaks off or ends in a non-final state.
// The search walks the product of the two automata breadth first, labels in
// ascending order, one product state (left state, right state, accumulated
// left weight, accumulated right weight) at a time, each distinct product
// state once. The word returned is therefore a shortest differing word and,
// among those, the first in that order.
//
// Cost: one visit per distinct reachable product state; no limit is put on
// their number (both inputs are acyclic, so the search ends). Neither
// automaton changes, except that its cached acyclicity is computed and
// packed rows get their maps built.
//
// Thread-safety: reads both automata only; runs on the calling thread.
#pragma once

#include <optional>
#include <vector>

#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/error.hpp"

namespace zorvane::weighted_automata {

// nullopt when the two automata are equivalent, else a shortest word on which
// their outputs differ. Error (Compilation): "exact weighted DWA equivalence
// currently supports only acyclic inputs" when either input has a cycle.
[[nodiscard]] Result<std::optional<std::vector<Label>>> find_difference(const DWA& left,
                                                                        const DWA& right);

// "[1, -2, 3]": a word as the self-checks print it.
std::string format_label_word(const std::vector<Label>& word);

}  // namespace zorvane::weighted_automata
