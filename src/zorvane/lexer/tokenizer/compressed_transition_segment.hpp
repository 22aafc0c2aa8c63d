// A run of tokenizer states whose transitions are stored by byte class. Each
// byte maps to a class (`byte_to_class`); each state's row is a list of
// (class, local target) entries with strictly ascending classes; a class
// stands for all its member bytes (`class_members`), which always go to one
// target. A state with transitions on all 256 bytes in 3 classes costs 3
// entries instead of 256.
//
// Layout. The segment covers the states `state_offset` to `state_offset` +
// `state_count` - 1; local state l is global state `state_offset` + l. Row l
// is entries[row_offsets[l] .. row_offsets[l + 1]); every target is local
// (below `state_count`), so placing a copy at another offset only changes
// `state_offset`. `expanded_transition_count` is the number of (byte, target)
// transitions the whole segment stands for, kept so that counting never
// expands rows.
//
// Invariants (checked once by `well_formed`, trusted by every lookup): 256
// class entries, fewer than 257 classes, every class id below the class
// count, row offsets ascending from 0 and ending at the entry count, classes
// ascending within a row, targets local.
//
// Ownership and threads: every array is shared and immutable, so copying a
// segment shares them; a segment is read from any thread without locks.
// Cost: one load turns a byte into its class; a lookup bisects one row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {

class DFA;

// The (class, target) entries of a segment: two shared arrays of equal
// length; entry i is (classes[i], targets[i]).
struct CompressedTransitionEntries {
  std::shared_ptr<const std::vector<uint8_t>> classes;
  std::shared_ptr<const std::vector<uint32_t>> targets;

  // Unwinds (internal invariant) when the lengths differ: a builder bug.
  static CompressedTransitionEntries from_parts(std::vector<uint8_t> classes,
                                                std::vector<uint32_t> targets);
  size_t size() const { return classes ? classes->size() : 0; }
  uint8_t class_at(size_t i) const { return (*classes)[i]; }
  uint32_t target_at(size_t i) const { return (*targets)[i]; }
  // "CompressedTransitionEntries { classes: [1], targets: [3] }"
  std::string debug() const;
  // By content.
  friend bool operator==(const CompressedTransitionEntries& a, const CompressedTransitionEntries& b);
};

using SharedByteList = std::shared_ptr<const std::vector<uint8_t>>;

struct CompressedTransitionSegment {
  using Pair = std::pair<uint8_t, uint32_t>;

  uint32_t state_offset = 0;
  uint32_t state_count = 0;
  std::shared_ptr<const std::array<uint8_t, 256>> byte_to_class;
  std::shared_ptr<const std::vector<SharedByteList>> class_members;  // at most 256 classes
  std::shared_ptr<const std::vector<uint32_t>> row_offsets;          // state_count + 1, first 0
  CompressedTransitionEntries entries;
  uint64_t expanded_transition_count = 0;

  // Assembles the shared arrays from owned parts; `expanded_transition_count`
  // is computed from the rows.
  static CompressedTransitionSegment from_rows(uint32_t state_offset, std::array<uint8_t, 256> byte_to_class,
                                               std::vector<SharedByteList> class_members,
                                               std::vector<uint32_t> row_offsets,
                                               CompressedTransitionEntries entries);
  // The invariants of the file comment.
  bool well_formed() const;
  // A copy placed at another offset; shares every array.
  CompressedTransitionSegment placed_at(uint32_t offset) const {
    CompressedTransitionSegment out = *this;
    out.state_offset = offset;
    return out;
  }

  // Whether the global state lies in the segment.
  bool holds(uint32_t state) const { return state >= state_offset && state - state_offset < state_count; }
  // Entry range [first, second) of local state l's row.
  std::pair<uint32_t, uint32_t> row(uint32_t local) const {
    return {(*row_offsets)[local], (*row_offsets)[local + 1]};
  }
  size_t class_size(uint8_t cls) const { return (*class_members)[cls]->size(); }
  const std::vector<uint8_t>& members(uint8_t cls) const { return *(*class_members)[cls]; }

  // Local target of byte b from local state l; absent without one.
  std::optional<uint32_t> local_transition(uint32_t local, uint8_t byte) const;
  // Bytes with a transition from the global state.
  size_t transition_count(uint32_t state) const;
  // The global state's (byte, global target) pairs, ascending by byte.
  std::vector<Pair> expanded_entries(uint32_t state) const;
  // Replaces the transitions of every covered state of `dfa` (which must hold
  // them) by the segment's.
  void materialize_into_dfa(DFA& dfa) const;
  // Whether pred(byte, global target) holds for every transition of the
  // global state, visited entry by entry and within a class by ascending
  // byte; the first false answer stops. True for an empty row.
  template <class Pred>
  bool transitions_satisfy(uint32_t state, Pred&& pred) const {
    const uint32_t l = state - state_offset;
    const auto [lo, hi] = row(l);
    for (uint32_t e = lo; e < hi; ++e) {
      const uint32_t target = state_offset + entries.target_at(e);
      for (uint8_t b : members(entries.class_at(e))) {
        if (!pred(b, target)) return false;
      }
    }
    return true;
  }
  // All 256 entries: the global target, or 0xFFFFFFFF where there is none.
  void fill_row(uint32_t state, std::array<uint32_t, 256>& out) const;
  // Bytes that lead from the global state back to itself.
  U8Set self_loop_bytes(uint32_t state) const;

  // "CompressedTransitionSegment { state_offset: 10, state_count: 3, ... }":
  // the fields by name in declaration order.
  std::string debug() const;
};

}  // namespace zorvane::lexer
