// Per-worker working storage of the token signatures: per-slot and per-gid
// arrays sized once from a batch's slot count and the analysis DFA's group
// count, so no signature allocates in the steady state; plus the pool that
// lends these to the parallel tasks of one driver call.
//
// Invariant between uses (every user restores it): every `last_gid_depth`
// entry of the slots in use is kNoDepth, every `slot_dirty` flag and
// `dirty_slot_bits` bit is clear, every `slot_gid_bits` word is zero and
// every `gid_suffix_pos` entry is kNoDepth. Slot-sized vectors may be longer
// than the batch in use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "zorvane/lexer/ds/bit_set.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {

inline constexpr uint32_t kNoDepth = 0xFFFFFFFFu;
inline constexpr size_t kNoSlotState = static_cast<size_t>(-1);

using GidVec = absl::InlinedVector<size_t, 16>;
using TargetVec = absl::InlinedVector<std::pair<size_t, size_t>, 4>;  // (gid, depth)

// The suffix record of one depth at which lexing of the token can restart.
struct DagNode {
  TargetVec targets;
  uint64_t hash = 0;
  size_t end_state = kNoSlotState;
};

struct Scratch {
  GidVec single_target_gids;
  GidVec suffix_gids;
  std::vector<size_t> slot_states;
  std::vector<size_t> live_slots;
  std::vector<uint32_t> last_gid_depth;  // slot * num_gids + gid
  std::vector<uint8_t> slot_dirty;
  std::vector<uint64_t> dirty_slot_bits;
  std::vector<uint64_t> completion_weights;
  std::vector<uint64_t> slot_gid_bits;  // slot * max(gid_words, 1) + word
  std::vector<uint32_t> depth_gid_counts;
  std::vector<uint64_t> depth_gid_bits;
  std::vector<uint32_t> depth_gid_totals;
  std::vector<size_t> target_depths;
  std::vector<uint32_t> seen_gid_marks;
  std::vector<std::optional<DagNode>> dag_nodes;
  std::vector<size_t> pending_depths;
  std::vector<std::optional<lexer::BitSet>> depth_disallowed;
  std::vector<lexer::BitSet> reuse_sets;
  std::vector<uint8_t> reuse_set_present;
  std::vector<uint32_t> gid_suffix_pos;
  absl::flat_hash_map<size_t, GidVec> target_gids_map;
  size_t gid_words = 0;
  size_t num_gids = 0;
  size_t single_target_depth = kNoSlotState;
  lexer::BitSet single_reuse_set;
  std::pair<uint64_t, uint64_t> single_target_hash{~uint64_t{0}, 0};
  uint32_t seen_epoch = 1;
  bool target_bits_enabled = true;

  Scratch(size_t slots, size_t gids);
  size_t slot_capacity() const { return slot_states.size(); }
  size_t row_words() const { return gid_words == 0 ? 1 : gid_words; }
  // Grows the slot-sized vectors to `slots` with their construction fill.
  void grow_slots(size_t slots);
};

// One level of the trie walk's undo log.
struct DepthChangeLog {
  std::vector<size_t> active;
  std::vector<std::pair<size_t, size_t>> state_log;
  std::vector<std::pair<size_t, uint32_t>> depth_log;
  std::vector<std::pair<size_t, uint64_t>> gid_word_log;
  std::vector<std::pair<size_t, bool>> dirty_log;
};

struct TrieWalkState {
  std::vector<size_t> root_active;
  std::vector<DepthChangeLog> levels;
};

struct TrieWalkChunkStats {
  double dfs_step_ms = 0;
  double collect_targets_ms = 0;
  double single_target_suffix_ms = 0;
  double multi_target_suffix_ms = 0;
  double finish_signature_ms = 0;
  uint64_t dfs_steps = 0;
  uint64_t dfs_steps_without_new_dirty = 0;
  uint64_t dfs_states_visited = 0;
  uint64_t dfs_dead_transitions = 0;
  uint64_t dfs_dead_without_new_dirty = 0;
  uint64_t dfs_new_dirty_groups = 0;
  uint64_t dfs_new_dirty_states = 0;
  uint64_t dfs_noop_self_loops = 0;
  uint64_t clean_tokens = 0;
  uint64_t dirty_tokens = 0;
  uint64_t single_target_tokens = 0;
  uint64_t multi_target_tokens = 0;
  uint64_t total_targets = 0;

  void add_assign(const TrieWalkChunkStats& o);
};

struct ScratchWorker {
  Scratch scratch;
  TrieWalkState trie_state;
};

class ScratchPool;

// A worker checked out of a pool; returned to the pool when dropped (also
// when the task unwinds).
class ScratchLease {
 public:
  ScratchLease(std::unique_ptr<ScratchWorker> worker, ScratchPool* pool) : worker_(std::move(worker)), pool_(pool) {}
  ScratchLease(ScratchLease&& o) noexcept : worker_(std::move(o.worker_)), pool_(o.pool_) {}
  ScratchLease& operator=(ScratchLease&&) = delete;
  ScratchLease(const ScratchLease&) = delete;
  ~ScratchLease();
  ScratchWorker& worker_mut();

 private:
  std::unique_ptr<ScratchWorker> worker_;
  ScratchPool* pool_;
};

class ScratchPool {
 public:
  ScratchLease checkout(size_t slots, size_t gids);
  std::pair<uint64_t, uint64_t> stats() const {
    return {allocations_.load(std::memory_order_relaxed), reuses_.load(std::memory_order_relaxed)};
  }

 private:
  friend class ScratchLease;
  void give_back(std::unique_ptr<ScratchWorker> worker);

  std::mutex mutex_;
  std::vector<std::unique_ptr<ScratchWorker>> workers_;  // a stack
  std::atomic<uint64_t> allocations_{0};
  std::atomic<uint64_t> reuses_{0};
};

// Moves to the next epoch; from the last epoch, clears every mark and
// restarts at 1.
void advance_seen_epoch(std::vector<uint32_t>& marks, uint32_t& epoch);

bool vocab_trie_target_bits_enabled();

}  // namespace zorvane::terminal_dwa::equivalence::fast
