// Canonical form of an acyclic L2P terminal NWA: bottom-up sharing of equal
// sub-automata before determinisation.
//
// The states are visited from the sinks upwards (reverse Kahn order); each
// becomes a candidate whose edges point at the already merged successors,
// with parallel entries to one merged target joined by weight union and the
// lists sorted by target. A candidate equal in full (final weight, labelled
// lists, epsilon list) to a state already kept is merged into it; hashing
// only narrows the comparison. Word weights do not change.
//
// When nothing merges, the NWA stays as it was (after the optional prune of
// unreachable states); otherwise the result lists the kept states in
// creation order (every state after all its successors) and the start list
// holds each new start id once, first occurrence first. A cyclic NWA is only
// pruned. Applying the pass to its own result changes nothing.
//
// Runs on the caller's thread; an edge target outside the state range
// unwinds as an internal invariant violation.
#pragma once

#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess {

using weighted_automata::NWA;

// `keep_structure`: skip the prune of unreachable states and keep labels
// whose lists are empty. The L2P build passes false.
void canonicalize_acyclic_nwa_impl(NWA& nwa, bool keep_structure);

}  // namespace zorvane::terminal_dwa::l2p::postprocess
