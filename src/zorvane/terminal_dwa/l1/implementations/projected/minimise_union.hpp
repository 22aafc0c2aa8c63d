// Minimisation of the direct terminal residual machine (the union of every
// active terminal's local residual machine): the same partition as
// `minimize_seeded` without seeds, built for large unions. Two rounds of
// hashed structural signatures (parallel over the states on larger
// machines) give seed blocks that are never finer than the answer; an exact
// refinement then splits them. Its reverse index is addressed through a
// (symbol, target) slot table of A x n bytes instead of binary search, and
// every split moves the smaller half into the new block.
//
// Each state's edges must be stored in ascending symbol order: the
// signatures depend on the stored order. Runs on the calling thread apart
// from the signature rounds; the profile switch is read per call.
#pragma once

#include <span>

#include "zorvane/terminal_dwa/l1/implementations/projected/minimise_seeded.hpp"

namespace zorvane::terminal_dwa::l1::projected {

Minimized minimize_direct_residual_union(const ProjectedEdges& edges, std::span<const uint8_t> alphabet);

// The exact phase alone, from dense seed blocks.
Minimized minimize_seeded_symbol_target_csr(const ProjectedEdges& edges, std::span<const uint8_t> alphabet,
                                            std::span<const uint32_t> seeds);

}  // namespace zorvane::terminal_dwa::l1::projected
