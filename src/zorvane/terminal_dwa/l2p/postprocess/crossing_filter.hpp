// Crossing-path filters of scoped boundary builds: keep only the words that
// read at least one terminal owned by a component other than the start
// component.
//
// Both filters build the product of the automaton with one crossed flag, set
// by the first labelled edge whose terminal has a foreign owner and kept
// afterwards (epsilon edges keep it), and keep final weights only on crossed
// copies. Weights are copied as shared handles, never combined. Nothing is
// removed: uncrossed parts lose their final weights and become dead, which
// the NWA's caller clears with `prune_non_coreachable_states`. Result states
// are numbered in breadth-first discovery order; at most two copies of each
// input state exist, so both run in linear time. The input is only read.
//
// Failures (internal invariant violations, since terminal automata carry only
// terminal labels and every terminal has an owner): "crossing filter:
// non-terminal label {}" for a negative label and "crossing filter: terminal
// {} has no owner" for a label at or beyond the owner table. The NWA filter
// checks the labels leaving states that have not crossed yet; the DWA filter
// checks every label. A start state or edge target outside the state range
// is an internal invariant violation too.
#pragma once

#include <cstdint>
#include <span>

#include "zorvane/terminal_dwa/scope/boundary_ownership.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess {

using weighted_automata::DWA;
using weighted_automata::NWA;

// `terminal_owner[t]`: the component owning terminal t.
NWA filter_nwa_to_crossing_paths(const NWA& nwa, std::span<const uint32_t> terminal_owner,
                                 uint32_t start_component);
NWA filter_nwa_to_crossing_paths(const NWA& nwa, const scope::BoundaryOwnership& ownership,
                                 uint32_t start_component);

// The new DWA's start state is 0.
DWA filter_dwa_to_crossing_paths(const DWA& dwa, std::span<const uint32_t> terminal_owner,
                                 uint32_t start_component);

}  // namespace zorvane::terminal_dwa::l2p::postprocess
