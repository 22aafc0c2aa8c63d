// The cached 16-bit subset table: a subset construction over the mask
// tokenizer's flat 16-bit rows from a list of root states, so that several
// roots on one parser stack walk the vocabulary trie as one branch. Sets of
// two or more physical states get ids from the tokenizer's state count up
// (at most 4096 of them) and rows of their own; a set of one state is that
// physical state and keeps reading the tokenizer's rows. The construction is
// breadth first and fills rows only for subsets first reached fewer than
// `max_depth` bytes from the roots (the longest vocabulary token): deeper
// rows stay dead, since no walk reads that far.
//
// `FullWalkSubset16::build` returns none for an empty root list, a root
// outside the tokenizer (in a list of two or more), or past 4096 subsets;
// nothing is stored then and the caller walks the roots another way.
// `FullWalkCachedSubset16` is the table view of a stored table
// (`DynamicDenseSubset16`, kept in the vocabulary's cache by its sorted root
// list): it answers the dense kernels' table questions for physical and
// subset ids alike.
//
// Cost: at most 4096 rows of 1 KiB; build touches each subset row once.
// Threads: build runs on the caller's thread without locks; a stored table is
// immutable and read by any number of walks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/flat_tables.hpp"

namespace zorvane::runtime::full_walk_dense {

inline constexpr size_t kMaxSubset16States = 4096;
inline constexpr uint32_t kSubsetDead = 0xFFFFFFFFu;
inline constexpr uint32_t kSubsetFlag = 0x80000000u;
inline constexpr uint32_t kSubsetTargetMask = 0x7FFFFFFFu;

struct FullWalkSubset16 {
  std::vector<std::array<uint32_t, 256>> rows;  // row k: subset k
  std::vector<uint32_t> finalizer_code;
  std::vector<uint8_t> single_finalizer_continues;
  std::vector<BitSet> matched;  // union of the members' matched terminals
  std::vector<BitSet> futures;  // union of the members' possible future terminals
  FullWalkFlat16 flat16_transitions;
  uint32_t base_state_count = 0;

  // (builder, root state id, member lists) or none (see the file comment).
  [[nodiscard]] static std::optional<std::tuple<FullWalkSubset16, uint32_t, std::vector<std::vector<uint32_t>>>>
  build(const lexer::Tokenizer& tokenizer, FullWalkFlat16 flat16_transitions,
        std::span<const uint32_t> initial_states, uint64_t max_depth);

  // The stored form of a built triple (the builder's lists moved over).
  static DynamicDenseSubset16 into_stored(FullWalkSubset16 builder, uint32_t root_state,
                                          std::vector<std::vector<uint32_t>> subsets);
};

// Finds the stored table of `roots` (sorted and deduplicated first) in the
// vocabulary's cache, or builds and stores it; none when the build gives
// none. `max_depth` is the longest vocabulary token in bytes.
Shared<DynamicDenseSubset16> cached_or_built_subset16(const DynamicMaskVocab& vocab,
                                                      const lexer::Tokenizer& tokenizer,
                                                      FullWalkFlat16 flat16_transitions,
                                                      std::vector<uint32_t> roots, uint64_t max_depth);

// A cell of the subset view: dead, or the target id and its match flag.
struct SubsetCell {
  uint32_t target = kSubsetDead;
  bool finalizer = false;
  bool dead() const { return target == kSubsetDead; }
  friend bool operator==(const SubsetCell&, const SubsetCell&) = default;
};

class FullWalkCachedSubset16 {
 public:
  FullWalkCachedSubset16(FullWalkFlat16 flat16_transitions, Shared<DynamicDenseSubset16> table)
      : flat_(flat16_transitions), table_(std::move(table)) {}

  uint32_t state_count() const { return table_->base_state_count + static_cast<uint32_t>(table_->rows.size()); }
  uint32_t root_state() const { return table_->root_state; }
  bool physical(uint32_t s) const { return s < table_->base_state_count; }
  SubsetCell cell(uint32_t s, uint8_t b) const;
  // Physical states read the tokenizer's companions.
  uint32_t finalizer_code(const FullWalkFlatFinalizers& meta, uint32_t s) const;
  bool single_finalizer_continues(const FullWalkFlatFinalizers& meta, uint32_t s) const;
  FlatTerminals matched_terminals(const lexer::Tokenizer& tokenizer, uint32_t s) const;
  bool future_contains(const lexer::Tokenizer& tokenizer, uint32_t s, uint32_t terminal) const;
  bool future_intersects(const lexer::Tokenizer& tokenizer, uint32_t s, const BitSet& terminals) const;
  // t when the union of the matched and future sets is exactly {t}.
  std::optional<uint32_t> sole_live_terminal(const lexer::Tokenizer& tokenizer, uint32_t s) const;
  FullWalkIdentityByteClasses proven_identity_byte_classes(uint32_t s) const;
  // A subset is its own only component.
  absl::InlinedVector<uint32_t, 8> continuation_witness_components(uint32_t s) const { return {s}; }
  // The table creates no state during a walk.
  std::optional<uint32_t> merge_states(std::span<const uint32_t>) const { return std::nullopt; }
  const DynamicDenseSubset16& table() const { return *table_; }

 private:
  const BitSet& futures_of(const lexer::Tokenizer& tokenizer, uint32_t s) const;
  FullWalkFlat16 flat_;
  Shared<DynamicDenseSubset16> table_;
};

}  // namespace zorvane::runtime::full_walk_dense
