// The finite mask projection of a binary repeat intersection runtime. One
// token reads at most `horizon` bytes, so two residuals that differ only in
// counts no token can exhaust behave alike for masks: a mask residual caps,
// per side, the words still required (at `lower_far` = horizon + 1) and the
// words still allowed (at `far`), and keeps the base state. The projection
// builds the finite DFA of all mask residuals reachable from its seeds on a
// copy of the tokenizer's physical DFA (at most 262144 states in all), and
// maps any runtime state to its mask state.
//
// Immutable after the build; `project` takes the runtime's store lock for
// the residual lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/runtime_repeat_product/binary_repeat_runtime.hpp"

namespace zorvane::lexer {

struct MaskRepeatResidual {
  uint32_t required = 0;   // words still needed for the side's min, capped (sticky) at lower_far
  uint32_t remaining = 0;  // words still allowed before the side's max, capped (sticky) at far
  uint32_t body_state = 0;
  friend bool operator==(const MaskRepeatResidual&, const MaskRepeatResidual&) = default;
  template <class H>
  friend H AbslHashValue(H h, const MaskRepeatResidual& r) {
    return H::combine(std::move(h), r.required, r.remaining, r.body_state);
  }
};

struct MaskProductResidual {
  MaskRepeatResidual left;
  MaskRepeatResidual right;
  friend bool operator==(const MaskProductResidual&, const MaskProductResidual&) = default;
  template <class H>
  friend H AbslHashValue(H h, const MaskProductResidual& r) {
    return H::combine(std::move(h), r.left, r.right);
  }
};

// One side's mask step; none when no word may start or the byte is dead.
std::optional<MaskRepeatResidual> step_mask_component(const DFA& base_dfa, MaskRepeatResidual side, uint32_t far,
                                                      uint32_t lower_far, uint8_t byte);

class VirtualBinaryRepeatIntersectionMaskProjection {
 public:
  // `dfa` (a copy of the tokenizer's physical DFA) comes back with the mask
  // states added. None past the limits: horizon >= 2^32 - 1, an overflow of
  // `far`, a DFA smaller than the runtime's physical count, a shape other
  // than lockstep or both minimums 0, more than 262144 states, a root
  // step whose mask key was never reached, or (both minimums 0) words of one
  // side that can end inside a word of the other while a maximum reaches
  // `far` (some reached states would have no mask key). The states already
  // in `dfa` (another runtime's projection among them) keep their futures.
  static std::optional<std::pair<DFA, VirtualBinaryRepeatIntersectionMaskProjection>> build(
      std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> runtime, uint64_t horizon, DFA dfa,
      uint32_t terminal_count);

  // Physical states (the root included) map to themselves; a runtime state
  // to the state of its mask key; none for unknown states and keys.
  std::optional<uint32_t> project(uint32_t state) const;
  // The record encoding of the thresholds, the runtime's counts and the map
  // (entries sorted as 7-tuples): 44 bytes plus 28 per entry.
  std::string observation_descriptor() const;

  uint32_t far() const { return far_; }
  uint32_t lower_far() const { return lower_far_; }
  const absl::flat_hash_map<MaskProductResidual, uint32_t>& mask_states() const { return *map_; }
  MaskProductResidual mask_key(const ProductResidual& r) const;

 private:
  std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> runtime_;
  uint32_t far_ = 0;
  uint32_t lower_far_ = 0;
  std::shared_ptr<const absl::flat_hash_map<MaskProductResidual, uint32_t>> map_;
};

}  // namespace zorvane::lexer
