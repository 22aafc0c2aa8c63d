// The zero-minimum unit-repeat runtime: lexes a terminal C{min,max}, where C
// is a class of single bytes and `max` is too large to expand into a DFA
// chain, by arithmetic on state ids. After k bytes of C the only thing to
// remember is k, so the runtime reserves one block of `max` consecutive ids
// at the tokenizer's physical state count:
//
//   root_state                  0 bytes read (a physical state)
//   physical_state_count + k    k + 1 bytes read, for 0 <= k < max
//
// The block ends at physical_state_count + max - 1 <= 2^31 - 1, so no id of
// it carries the dynamic-NFA tag bit. The runtime has no step operation: the
// tokenizer applies the numbering rule itself (a body byte moves one id up,
// every other byte, and any byte from the last id, is dead).
//
// The mask projection record folds the count range onto a few finite states
// for mask caching; the tokenizer's unit-repeat mask builder fills it, and its
// 40-byte observation descriptor feeds static-observation fingerprints.
//
// Immutable after `new_`; every query is a few integer comparisons and reads
// no per-state memory. Shared by reference count between tokenizer copies;
// lock-free on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {

class VirtualZeroMinUnitRepeatRuntime {
 public:
  // Absent unless `body` is not empty, root_state < physical_state_count,
  // 1 <= max <= 2^32 - 1, min <= max, 1 <= physical_state_count <= 2^31 - 1,
  // physical_state_count + max <= 2^31 and terminal < terminal_count.
  static std::optional<VirtualZeroMinUnitRepeatRuntime> new_(U8Set body, uint64_t min, uint64_t max,
                                                             uint32_t terminal, uint32_t terminal_count,
                                                             uint32_t physical_state_count,
                                                             uint32_t root_state);

  const U8Set& body() const { return body_; }
  uint64_t min() const { return min_; }
  uint64_t max() const { return max_; }
  uint32_t physical_state_count() const { return physical_state_count_; }
  uint32_t root_state() const { return root_state_; }
  uint32_t terminal() const { return terminal_; }
  const BitSet& accepting() const { return accepting_; }
  const BitSet& live() const { return live_; }
  const BitSet& dead() const { return dead_; }

  // The id lies in the block; the root does not.
  bool is_virtual_state(uint32_t state) const {
    return state >= physical_state_count_ && state - physical_state_count_ < max_;
  }
  // Absent below the physical state count (the root's sets live in the
  // tokenizer's DFA); ids past the block answer the empty set, so callers
  // test `is_virtual_state` first.
  const BitSet* finalizers(uint32_t state) const;
  std::optional<std::span<const uint32_t>> finalizer_list(uint32_t state) const;
  // The root answers `live`; other physical ids are absent.
  const BitSet* futures(uint32_t state) const;

  // The state after one more body byte from `state` (the root or a block
  // id): absent when the byte is not in `body`, when the count would pass
  // `max`, or when `state` is neither. The tokenizer's numbering rule.
  std::optional<uint32_t> next_state(uint32_t state, uint8_t byte) const {
    if (!body_.contains(byte)) return std::nullopt;
    return next_repeat_state(state);
  }
  // The same without the byte test.
  std::optional<uint32_t> next_repeat_state(uint32_t state) const;

 private:
  VirtualZeroMinUnitRepeatRuntime() = default;

  U8Set body_;
  uint64_t min_ = 0;
  uint64_t max_ = 0;
  uint32_t physical_state_count_ = 0;
  uint32_t root_state_ = 0;
  uint32_t terminal_ = 0;
  BitSet accepting_;
  BitSet live_;
  BitSet dead_;
  std::vector<uint32_t> accepting_list_;
};

// The folded count range of a unit-repeat runtime in its finite mask
// tokenizer. The runtime's state for count k (1 <= k <= full_max) has id
// full_physical_state_count + k - 1; counts below `lower_start` (all below
// full_min) share `deep_lower_state`, counts lower_start..full_min-1 are kept
// exactly from `lower_offset`, counts max(full_min, 1)..upper_start-1 share
// `interior_state`, and counts upper_start..full_max are kept exactly from
// `upper_offset`. 0xFFFFFFFF marks a shared state that does not exist.
struct VirtualZeroMinUnitRepeatMaskProjection {
  uint32_t full_min = 0;
  uint32_t full_max = 0;
  uint32_t full_physical_state_count = 0;
  uint32_t mask_state_count = 0;
  uint32_t deep_lower_state = 0;
  uint32_t lower_start = 0;
  uint32_t lower_offset = 0;
  uint32_t interior_state = 0;
  uint32_t upper_start = 0;
  uint32_t upper_offset = 0;
  friend bool operator==(const VirtualZeroMinUnitRepeatMaskProjection&,
                         const VirtualZeroMinUnitRepeatMaskProjection&) = default;

  // The mask state of a tokenizer state: itself below the physical count,
  // else the folded state of its count. Absent for an id past the block or
  // a folded state that does not exist.
  std::optional<uint32_t> project(uint32_t state) const;

  // The ten fields in declaration order, each a little-endian u32: 40 bytes.
  std::string observation_descriptor() const;
};

}  // namespace zorvane::lexer
