// The binary repeat intersection runtime: lexes X{a,b} & Y{c,d}, where each
// side repeats the words of a small base automaton and the counts are too
// large to expand (a single large repeat runs as its intersection with
// itself). A state is a pair of repeat residuals: per side, the words
// completed so far and the base state inside the current word (0 at a word
// boundary). A word ends as soon as its base automaton accepts.
//
// States are created lazily: each new residual pair gets an id from the
// shared allocator of its tokenizer's group (virtual_state_ids.hpp) and is
// kept, with the transitions found so far, in a store that only grows.
// Liveness is exact and cheap: either the two sides move in lockstep (equal
// specs with a positive minimum), or both minimums are 0 and a table of
// future requirements, computed once over the product of the base automata,
// says how many words each side must still complete to reach a common word
// boundary.
//
// Threads: all mutable state is the store, behind one mutex held for each
// whole query; new ids are drawn and registered under it (lock order: store,
// then owner table).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/runtime_repeat_product/repeat_intersection_descriptor.hpp"
#include "zorvane/lexer/virtual_ids/virtual_state_ids.hpp"

namespace zorvane::lexer {

struct RepeatResidual {
  uint32_t completed = 0;   // complete words read
  uint32_t body_state = 0;  // base state inside the current word; 0 at a boundary
  friend bool operator==(const RepeatResidual&, const RepeatResidual&) = default;
  template <class H>
  friend H AbslHashValue(H h, const RepeatResidual& r) {
    return H::combine(std::move(h), r.completed, r.body_state);
  }
};

struct ProductResidual {
  RepeatResidual left;
  RepeatResidual right;
  friend bool operator==(const ProductResidual&, const ProductResidual&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ProductResidual& r) {
    return H::combine(std::move(h), r.left, r.right);
  }
  bool is_zero() const { return *this == ProductResidual{}; }
};

// Per pair of base states (index l * R + r), the undominated (x, y) pairs:
// some path of at least one byte reaches both sides at a word boundary while
// completing x words on the left and y on the right.
struct FutureRequirements {
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> lists;
  uint32_t cap = 0;  // the largest number in any pair; 0 when there is none
};

class VirtualBinaryRepeatIntersectionRuntime {
 public:
  using Transitions = absl::InlinedVector<std::pair<uint8_t, uint32_t>, 8>;

  // Absent for an empty byte support, a root outside the physical range or
  // not owned by `runtime_index`, a terminal out of range, crossing bounds,
  // an empty base automaton or one whose start cannot reach a word, a shape
  // other than lockstep or both minimums 0, or requirements that cannot be
  // computed.
  static std::optional<std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>> new_(
      const VirtualBinaryRepeatIntersectionDescriptor& descriptor, uint32_t runtime_index, uint32_t terminal,
      uint32_t terminal_count, uint32_t physical_state_count, uint32_t root_state,
      std::shared_ptr<VirtualStateAllocator> allocator, std::shared_ptr<VirtualRuntimeStateOwners> owners);

  // Fails past 65536 pairs of base states, for an empty automaton, and on a
  // u32 overflow of a requirement count.
  static std::optional<FutureRequirements> compute_future_requirements(const DFA& left, const DFA& right);

  uint32_t runtime_index() const { return runtime_index_; }
  uint32_t terminal() const { return terminal_; }
  uint32_t root_state() const { return root_state_; }
  uint32_t physical_state_count() const { return physical_state_count_; }
  const VirtualBoundedRepeatSpec& left() const { return left_; }
  const VirtualBoundedRepeatSpec& right() const { return right_; }
  const U8Set& byte_support() const { return byte_support_; }
  uint32_t future_requirement_cap() const { return requirements_->cap; }
  // Equal counts and the very same base automaton, with a positive minimum.
  bool lockstep() const { return left_.min != 0 && same_; }

  // Creates the target when needed; none when the byte is dead or the state
  // is neither the root nor in the store.
  std::optional<uint32_t> step(uint32_t state, uint8_t byte);
  // Live bytes of the byte support with their targets; none unless the owner
  // table gives the state to this runtime and it is known.
  std::optional<Transitions> transitions(uint32_t state);
  struct Observation {
    uint8_t accepting = 2;  // 1 accepting, 0 not, 2 not this runtime's state
    bool has_future = false;
  };
  Observation observation(uint32_t state);
  const BitSet* finalizers(uint32_t state);
  std::optional<std::span<const uint32_t>> finalizer_list(uint32_t state);
  const BitSet* futures(uint32_t state);
  std::optional<uint32_t> owner_index(uint32_t state) const { return owners_->owner_index(state); }

  bool residual_has_future(const ProductResidual& r) const;
  std::optional<ProductResidual> step_residual(const ProductResidual& r, uint8_t byte) const;
  // The residual of a known state (the root gives all zero).
  std::optional<ProductResidual> residual_for_state(uint32_t state);

 private:
  struct Store {
    std::vector<ProductResidual> states;
    absl::flat_hash_map<ProductResidual, uint32_t> state_by_residual;
    absl::flat_hash_map<uint32_t, uint32_t> state_index;
    std::vector<Transitions> transitions;
    Transitions root_transitions;
  };

  VirtualBinaryRepeatIntersectionRuntime() = default;
  std::optional<ProductResidual> residual_for_state_locked(const Store& store, uint32_t state) const;
  std::optional<uint32_t> step_locked(Store& store, uint32_t state, const ProductResidual& residual,
                                      uint8_t byte);

  uint32_t runtime_index_ = 0;
  VirtualBoundedRepeatSpec left_;
  VirtualBoundedRepeatSpec right_;
  bool same_ = false;
  U8Set byte_support_;
  uint32_t terminal_ = 0;
  uint32_t physical_state_count_ = 0;
  uint32_t root_state_ = 0;
  std::shared_ptr<VirtualStateAllocator> allocator_;
  std::shared_ptr<VirtualRuntimeStateOwners> owners_;
  BitSet accepting_;
  BitSet live_;
  BitSet dead_;
  std::vector<uint32_t> accepting_list_;
  std::shared_ptr<const FutureRequirements> requirements_;
  std::mutex mutex_;
  Store store_;
};

}  // namespace zorvane::lexer
