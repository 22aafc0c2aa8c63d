// FinalMaskMapping: a self-contained table that expands a set of internal
// tokens into the caller's vocabulary mask buffer. It keeps sparse entry
// tables and optional dense rows at eight levels (token, quad pattern,
// nibble, byte, halfword, word32 and word groups, word prefixes), the
// all-tokens mask and the buffer width its rows are sized for. Its quad
// patterns hold one mask per non-empty subset of every group of four
// internal tokens, so any nibble of a dense word is one lookup.
//
// The constraint's expansion entries and cost estimate hand their work to
// the mapping when it is populated (its token table has a range). Every road
// that builds a constraint leaves it empty, so it serves only a mapping that
// a caller installs. Read-only; the kernels run on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/runtime/static_tables/expansion_stats.hpp"

namespace zorvane::runtime {

struct FinalMaskSparseEntry {
  uint16_t word_idx = 0;
  uint32_t mask = 0;
  friend bool operator==(const FinalMaskSparseEntry&, const FinalMaskSparseEntry&) = default;
};

struct FinalMaskEntryRange {
  uint32_t start = 0;
  uint32_t len = 0;
  friend bool operator==(const FinalMaskEntryRange&, const FinalMaskEntryRange&) = default;
};

// Group g owns entries[start .. start + len) of ranges[g]; a group past
// `ranges` has none. A range past `entries` is a broken invariant.
struct FinalMaskEntryTable {
  std::vector<FinalMaskEntryRange> ranges;
  std::vector<FinalMaskSparseEntry> entries;

  std::span<const FinalMaskSparseEntry> group(size_t g) const;
  size_t group_len(size_t g) const { return g < ranges.size() ? ranges[g].len : 0; }
  friend bool operator==(const FinalMaskEntryTable&, const FinalMaskEntryTable&) = default;
};

using FinalMaskDenseRow = std::vector<uint32_t>;

struct FinalMaskMapping {
  FinalMaskEntryTable token_entries;                               // 1
  std::vector<size_t> token_entry_lens;                            // 2
  std::vector<size_t> word_entry_len_sums;                         // 3
  FinalMaskEntryTable quad_pattern_entries;                        // 4: index 16·q + s
  std::vector<std::optional<FinalMaskDenseRow>> quad_pattern_dense;  // 5
  FinalMaskEntryTable quad_group_entries;                          // 6
  std::vector<std::optional<FinalMaskDenseRow>> quad_group_dense;  // 7
  FinalMaskEntryTable byte_group_entries;                          // 8
  std::vector<std::optional<FinalMaskDenseRow>> byte_group_dense;  // 9
  FinalMaskEntryTable halfword_group_entries;                      // 10
  std::vector<std::optional<FinalMaskDenseRow>> halfword_group_dense;  // 11
  FinalMaskEntryTable word32_group_entries;                        // 12
  std::vector<std::optional<FinalMaskDenseRow>> word32_group_dense;  // 13
  FinalMaskEntryTable word_group_entries;                          // 14
  std::vector<std::optional<FinalMaskDenseRow>> word_group_dense;  // 15
  std::vector<size_t> word_group_entry_prefix;                     // 16
  std::vector<FinalMaskDenseRow> word_group_dense_prefix;          // 17
  FinalMaskDenseRow all_tokens_mask;                               // 18
  size_t buf_words = 0;                                            // 19

  // Populated: the token table has at least one range.
  bool is_populated() const { return !token_entries.ranges.empty(); }
  // Internal token count n.
  size_t token_count() const { return token_entries.ranges.size(); }

  // Kernels. `dense`: internal dense set; `buf`: caller's buffer;
  // `clear`: buf holds no bit yet.
  InternalDenseToBufStats or_dense_to_buf(std::span<const uint64_t> dense, std::span<uint32_t> buf,
                                          bool clear) const;
  void or_dense_to_buf_fast(std::span<const uint64_t> dense, std::span<uint32_t> buf, bool clear) const;
  void or_selected_dense(std::span<const uint64_t> dense, std::span<uint32_t> buf, bool clear,
                         InternalDenseToBufStats& stats) const;
  void or_selected_dense_fast(std::span<const uint64_t> dense, std::span<uint32_t> buf, bool clear) const;
  bool or_full_group_run(size_t a, size_t b, std::span<uint32_t> buf, bool overwrite) const;
  // (word index, missing bits) when clearing the missing tokens of a word
  // after OR-ing its whole group is cheaper than OR-ing its present tokens.
  std::optional<std::pair<size_t, uint64_t>> group_complement_bits(size_t base, uint64_t present) const;
  void andnot_bits(size_t base, uint64_t bits, std::span<uint32_t> buf, InternalDenseToBufStats& stats) const;
  void andnot_bits_fast(size_t base, uint64_t bits, std::span<uint32_t> buf) const;
  bool andnot_word_group(size_t w, std::span<uint32_t> buf) const;
  bool andnot_word_group_run(size_t a, size_t b, std::span<uint32_t> buf) const;
  size_t estimate_dense_to_buf_cost(std::span<const uint64_t> dense) const;
  size_t estimate_missing_dense_clear_cost(std::span<const uint64_t> dense) const;

  // Builds a populated mapping from per-internal-token sparse masks (the
  // entries of token t in `token_masks[t]`) for buffers of `buf_words`
  // words. Every group level, the quad patterns, the prefixes and the
  // all-tokens mask are derived from the token masks; a group gets a dense
  // row when its entry count exceeds a quarter of `buf_words`.
  static FinalMaskMapping from_token_masks(const std::vector<std::vector<FinalMaskSparseEntry>>& token_masks,
                                           size_t buf_words);

  friend bool operator==(const FinalMaskMapping&, const FinalMaskMapping&) = default;
};

}  // namespace zorvane::runtime
