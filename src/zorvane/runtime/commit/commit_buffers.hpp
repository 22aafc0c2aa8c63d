// CommitBuffers and MaskScratch: the per-state scratch of the commit engine
// and of the mask fill, reused from call to call so that ordinary commits and
// masks do not allocate.
//
// CommitBuffers holds two caches that live from commit to commit (the parser
// admission cache and the parser-relative mask-equality cache, each at most
// eight entries, oldest evicted first) and the engine's per-commit work
// buffers (queue maps, pending map, memos, scans), which hold nothing a later
// commit relies on. `clear_all` empties every work buffer and keeps its
// capacity; `reset_all` also drops both caches (after a failed token commit,
// so that nothing cached for the lost parse outlives it).
// The work buffers sit behind an owned pointer so that this header does not
// pull in the engine's hash maps and the lexer's containers.
// MaskScratch holds the mask fill's accumulators and dense sets, sized for
// one constraint.
// Ownership: a state owns both; clones never share them (CommitBuffers is
// move-only). Threads: CommitBuffers is used under exclusive access to its
// state; MaskScratch is reached through its state's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {

class Constraint;

// One GSS's exactly decided end-state admissions. `key` is held so that the
// identity of its root node cannot be reused while the entry lives.
struct ParserAdmissionCacheEntry {
  std::vector<std::pair<lexer::BitSet, bool>> memo;  // at most 8 items, oldest first
  ParserGss key;
  lexer::BitSet decided;
  lexer::BitSet admitted;
};

// A proven verdict: two tokenizer states are mask-equal for `admitted`.
struct ParserRelativeMaskEqCacheEntry {
  lexer::BitSet admitted;
  uint32_t lower_state = 0;
  uint32_t upper_state = 0;
};

namespace commit {
struct CommitWork;  // the engine's per-commit work buffers (commit_work.hpp)
}

class CommitBuffers {
 public:
  static constexpr size_t kAdmissionCacheEntries = 8;
  static constexpr size_t kAdmissionMemoItems = 8;
  static constexpr size_t kMaskEqCacheEntries = 8;

  // Buffers with their starting reservations; `flat_frontier_entries` is the
  // room reserved for the flat-frontier path (256 for a fresh state).
  static CommitBuffers with_flat_frontier_preallocation(size_t flat_frontier_entries);
  // Buffers that reserve nothing, for throw-away mask-only shadow states.
  static CommitBuffers for_mask_only_shadow();

  CommitBuffers();
  ~CommitBuffers();
  CommitBuffers(CommitBuffers&&) noexcept;
  CommitBuffers& operator=(CommitBuffers&&) noexcept;
  CommitBuffers(const CommitBuffers&) = delete;
  CommitBuffers& operator=(const CommitBuffers&) = delete;

  // Empties every work buffer, keeping capacity; the two caches stay.
  void clear_all();
  // `clear_all`, then drops both caches.
  void reset_all();

  std::vector<ParserAdmissionCacheEntry>& admission_cache() { return admission_cache_; }
  const std::vector<ParserAdmissionCacheEntry>& admission_cache() const { return admission_cache_; }
  std::vector<ParserRelativeMaskEqCacheEntry>& mask_eq_cache() { return mask_eq_cache_; }
  const std::vector<ParserRelativeMaskEqCacheEntry>& mask_eq_cache() const { return mask_eq_cache_; }
  // Pushes a verdict, evicting the oldest when eight are held.
  void push_mask_eq_entry(ParserRelativeMaskEqCacheEntry entry);

  // The engine's work buffers (never null).
  commit::CommitWork& work() { return *work_; }
  const commit::CommitWork& work() const { return *work_; }
  // The flat-frontier reservation these buffers were made with.
  size_t flat_frontier_reservation() const { return flat_frontier_reservation_; }

 private:
  std::vector<ParserAdmissionCacheEntry> admission_cache_;
  std::vector<ParserRelativeMaskEqCacheEntry> mask_eq_cache_;
  std::unique_ptr<commit::CommitWork> work_;
  size_t flat_frontier_reservation_ = 0;
};

// Whether mask-only shadow buffers reserve nothing for flat-frontier stacks:
// ZORVANE_LAZY_MASK_COMMIT_SCRATCH, read once per process; unset means on,
// set means on only for exactly "1" or "true".
bool lazy_mask_commit_scratch_enabled();

// The mask fill's scratch for one constraint: W = internal_token_dense_words
// (64-bit words of an internal token set), B = 32-bit mask words of the body.
class MaskScratch {
 public:
  std::vector<uint64_t> internal_dense_acc_a;  // empty, room for W
  std::vector<uint64_t> internal_dense_acc_b;  // empty, room for W
  std::vector<uint32_t> vocab_mask_words;      // empty, room for B
  std::vector<uint64_t> internal_dense_set_a;  // W zero words
  std::vector<uint64_t> internal_dense_set_b;  // W zero words
  std::vector<uint32_t> work_u32;
  std::vector<uint64_t> work_u64;

  static MaskScratch for_constraint(const Constraint& constraint);
  // B of the constraint: body_max_original_token_id / 32 + 1, 0 without body.
  static size_t body_mask_words(const Constraint& constraint);
};

}  // namespace zorvane::runtime
