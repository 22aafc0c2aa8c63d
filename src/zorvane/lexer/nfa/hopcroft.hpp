// Partition refinement by Hopcroft's method over byte-labelled transition
// tables (at most one transition per byte and state).
//
// Given an initial partition of the states into blocks, the refinement
// computes the coarsest refinement in which all states of a block have, for
// every byte, either no transition or transitions into one common block (a
// missing transition is an outcome of its own). Old blocks keep their
// numbers and positions; each split appends the new block at the end, so
// callers can number results by block position. The new block is always the
// smaller part (the part of predecessors when both are equal).
//
// InverseTransitions is the predecessor index in compressed-row form: the
// entries of target t are entries[offsets[t] .. offsets[t + 1]), ordered by
// source and, per source, by byte. Packed entries (source | byte << 24, 4
// bytes) up to 16,777,215 states; wide (byte, source) pairs beyond.
//
// Cost: O(m log n) splitter work for m transitions; all per-splitter scratch
// is cleared only where touched. Everything runs on the caller's thread with
// call-local scratch. A transition target at or past the state count is a
// broken invariant (unwinds as InternalInvariantViolation).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

using StateBlock = std::vector<uint32_t>;

struct StatePartition {
  std::vector<uint32_t> state_to_block;  // block index per state
  std::vector<StateBlock> blocks;        // every state in exactly one block
};

// How a block is split once its marked part is known. Filtering rebuilds the
// unmarked part by scanning the block; position tracking keeps each state's
// index in its block and removes the marked states in time proportional to
// their number. Both choose the same new block and the same work-list entry;
// only the order of states inside the blocks differs.
enum class SplitMethod { kFiltering, kPositionTracking };

inline constexpr uint64_t kPackedInverseMaxStates = 0xFFFFFF;

class InverseTransitions {
 public:
  enum class Form { kPacked, kWide };
  struct WideEntry {
    uint8_t byte;
    uint32_t source;
  };

  static InverseTransitions build(const DFA& dfa);

  // The general builder: `row_of(p)` returns the (byte, target) entries of
  // state p in row order, for p in 0 .. n - 1.
  template <class RowOf>
  static InverseTransitions build_from_rows(uint64_t n, RowOf&& row_of);

  Form form() const { return form_; }
  std::span<const uint32_t> offsets() const { return offsets_; }
  std::span<const uint32_t> packed_entries() const { return packed_; }
  std::span<const WideEntry> wide_entries() const { return wide_; }
  uint64_t state_count() const { return offsets_.size() - 1; }

  // Calls f(source, byte) for every transition into t, in index order.
  template <class F>
  void for_each_predecessor(uint32_t t, F&& f) const {
    const uint32_t begin = offsets_[t];
    const uint32_t end = offsets_[t + 1];
    if (form_ == Form::kPacked) {
      for (uint32_t i = begin; i < end; ++i) {
        const uint32_t e = packed_[i];
        f(e & 0xFFFFFFu, static_cast<uint8_t>(e >> 24));
      }
    } else {
      for (uint32_t i = begin; i < end; ++i) f(wide_[i].source, wide_[i].byte);
    }
  }

 private:
  Form form_ = Form::kPacked;
  std::vector<uint32_t> packed_;
  std::vector<WideEntry> wide_;
  std::vector<uint32_t> offsets_{0};
};

// Builds the inverse index of the DFA and refines with the filtering split.
std::vector<StateBlock> hopcroft_refine_partition(const DFA& dfa,
                                                  std::vector<uint32_t> state_to_block,
                                                  std::vector<StateBlock> blocks);

// The refinement itself; `state_to_block` must agree with `blocks`.
std::vector<StateBlock> hopcroft_refine_partition_impl_for_state_count(
    uint64_t state_count, std::vector<uint32_t> state_to_block, std::vector<StateBlock> blocks,
    const InverseTransitions& inverse, SplitMethod method = SplitMethod::kFiltering);

// Partition of states by an observation byte each, refined by the rows.
// Result: 1 + refined block index per state (0 never occurs). An observation
// slice whose length differs from the row count is a broken invariant.
std::vector<uint32_t> hopcroft_projected_observation_partition(
    std::span<const std::span<const std::pair<uint8_t, uint32_t>>> rows,
    std::span<const uint8_t> observations);

template <class RowOf>
InverseTransitions InverseTransitions::build_from_rows(uint64_t n, RowOf&& row_of) {
  ZORVANE_ASSERT(n < 0xFFFFFFFFull, "inverse index: {} states do not fit in u32 ids", n);
  InverseTransitions inv;
  inv.offsets_.assign(static_cast<size_t>(n) + 1, 0);
  for (uint32_t p = 0; p < n; ++p) {
    for (const auto& [byte, t] : row_of(p)) {
      ZORVANE_ASSERT(t < n, "index out of range: transition target {} of state {} (len {})", t,
                     p, n);
      ++inv.offsets_[static_cast<size_t>(t) + 1];
    }
  }
  uint64_t running = 0;
  for (size_t t = 1; t <= n; ++t) {
    running += inv.offsets_[t];
    ZORVANE_ASSERT(running <= 0xFFFFFFFFull, "inverse index: more than 2^32 transitions");
    inv.offsets_[t] = static_cast<uint32_t>(running);
  }
  std::vector<uint32_t> cursor(inv.offsets_.begin(), inv.offsets_.end() - 1);
  if (n > kPackedInverseMaxStates) {
    inv.form_ = Form::kWide;
    inv.wide_.resize(static_cast<size_t>(running));
    for (uint32_t p = 0; p < n; ++p) {
      for (const auto& [byte, t] : row_of(p)) {
        inv.wide_[cursor[t]++] = WideEntry{static_cast<uint8_t>(byte), p};
      }
    }
  } else {
    inv.form_ = Form::kPacked;
    inv.packed_.resize(static_cast<size_t>(running));
    for (uint32_t p = 0; p < n; ++p) {
      for (const auto& [byte, t] : row_of(p)) {
        inv.packed_[cursor[t]++] = p | (uint32_t{static_cast<uint8_t>(byte)} << 24);
      }
    }
  }
  return inv;
}

}  // namespace zorvane::lexer
