// State maps: a `ManyToOneIdMap` from raw lexer states to classes that no
// vocabulary token can tell apart, and the two builders every pass uses.
//
// Classes are numbered by first appearance of their representative, so equal
// inputs give equal maps. Out-of-range ids unwind as internal invariant
// failures. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "zorvane/artifact/id_map.hpp"

namespace zorvane::terminal_dwa::state_equivalence {

using artifact::ManyToOneIdMap;

// Every raw state its own class.
ManyToOneIdMap identity_state_map(uint32_t num_states);

// Pair j puts subset_states[j] into the class of subset_representatives[j]
// (pairs up to the shorter list). With `raw_state_map`, every raw state
// follows its raw class's representative instead: it joins the class that
// representative was given, if any.
ManyToOneIdMap build_state_map_from_subset_representatives(std::span<const uint32_t> subset_states,
                                                           std::span<const uint32_t> subset_representatives,
                                                           uint32_t num_raw_states,
                                                           const ManyToOneIdMap* raw_state_map);

}  // namespace zorvane::terminal_dwa::state_equivalence
