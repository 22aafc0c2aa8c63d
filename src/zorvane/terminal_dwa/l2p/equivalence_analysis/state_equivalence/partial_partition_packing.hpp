// Packing the per-position partial partitions of the token-position
// quotient into one total state map. Two raw states may share a class only
// when they share a class at position 0, agree at every later position where
// both are active, and are not two different tail-active states. That
// compatibility is not transitive, so inside every position-0 class the
// signatures no other signature extends (the maximal ones) become classes,
// and every other signature joins the first maximal signature (by lowest
// state) that extends it.
//
// Classes are numbered by ascending representative, the lowest member of
// the class's maximal group (a lower state of a folded group may join it).
// Broken inputs (no partition, a non-total first partition, tail flags of
// the wrong length, ids out of range, a signature without a maximal
// extension) unwind as internal invariant failures. Profile line under
// ZORVANE_PROFILE_L2P_TIMING (presence). Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/artifact/id_map.hpp"

namespace zorvane::terminal_dwa::state_equivalence {

struct PartialPositionPartition {
  std::vector<uint32_t> class_by_state;  // kUnmapped: not active at this position
  size_t position = 0;
  size_t byte_count = 0;
  size_t active_state_count = 0;
  uint32_t class_count = 0;
};

artifact::ManyToOneIdMap pack_partial_partitions_impl(std::span<const PartialPositionPartition> partitions,
                                                      const std::vector<bool>& tail_active);

}  // namespace zorvane::terminal_dwa::state_equivalence
