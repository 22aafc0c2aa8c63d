#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/scratch.hpp"

#include <algorithm>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/state_order.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {
bool vocab_trie_target_bits_enabled() { return !util::switches::disable_vocab_trie_target_bits(); }

Scratch::Scratch(size_t slots, size_t gids)
    : gid_words((gids + 63) / 64),
      num_gids(gids),
      single_reuse_set(gids),
      target_bits_enabled(vocab_trie_target_bits_enabled()) {
  seen_gid_marks.assign(gids, 0);
  gid_suffix_pos.assign(gids, kNoDepth);
  grow_slots(slots);
}

void Scratch::grow_slots(size_t slots) {
  if (slots != 0 && num_gids > SIZE_MAX / slots) invariant::fail_internal_invariant("scratch capacity overflow");
  if (slot_states.size() < slots) slot_states.resize(slots, 0);
  if (last_gid_depth.size() < slots * num_gids) last_gid_depth.resize(slots * num_gids, kNoDepth);
  if (slot_dirty.size() < slots) slot_dirty.resize(slots, 0);
  if (dirty_slot_bits.size() < (slots + 63) / 64) dirty_slot_bits.resize((slots + 63) / 64, 0);
  if (slot_gid_bits.size() < slots * row_words()) slot_gid_bits.resize(slots * row_words(), 0);
}

void TrieWalkChunkStats::add_assign(const TrieWalkChunkStats& o) {
  dfs_step_ms += o.dfs_step_ms;
  collect_targets_ms += o.collect_targets_ms;
  single_target_suffix_ms += o.single_target_suffix_ms;
  multi_target_suffix_ms += o.multi_target_suffix_ms;
  finish_signature_ms += o.finish_signature_ms;
  dfs_steps += o.dfs_steps;
  dfs_steps_without_new_dirty += o.dfs_steps_without_new_dirty;
  dfs_states_visited += o.dfs_states_visited;
  dfs_dead_transitions += o.dfs_dead_transitions;
  dfs_dead_without_new_dirty += o.dfs_dead_without_new_dirty;
  dfs_new_dirty_groups += o.dfs_new_dirty_groups;
  dfs_new_dirty_states += o.dfs_new_dirty_states;
  dfs_noop_self_loops += o.dfs_noop_self_loops;
  clean_tokens += o.clean_tokens;
  dirty_tokens += o.dirty_tokens;
  single_target_tokens += o.single_target_tokens;
  multi_target_tokens += o.multi_target_tokens;
  total_targets += o.total_targets;
}

ScratchLease ScratchPool::checkout(size_t slots, size_t gids) {
  std::unique_ptr<ScratchWorker> worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!workers_.empty()) {
      worker = std::move(workers_.back());
      workers_.pop_back();
    }
  }
  if (!worker) {
    allocations_.fetch_add(1, std::memory_order_relaxed);
    worker = std::make_unique<ScratchWorker>(ScratchWorker{Scratch(slots, gids), TrieWalkState{}});
  } else {
    reuses_.fetch_add(1, std::memory_order_relaxed);
    Scratch& s = worker->scratch;
    if (s.gid_words == (gids + 63) / 64 && s.seen_gid_marks.size() == gids) {
      s.grow_slots(slots);
    } else {
      // Built for another group count: a fresh scratch; the walk's log keeps.
      s = Scratch(slots, gids);
    }
  }
  return ScratchLease(std::move(worker), this);
}

void ScratchPool::give_back(std::unique_ptr<ScratchWorker> worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  workers_.push_back(std::move(worker));
}

ScratchLease::~ScratchLease() {
  if (worker_ && pool_ != nullptr) pool_->give_back(std::move(worker_));
}

ScratchWorker& ScratchLease::worker_mut() {
  if (!worker_) invariant::fail_internal_invariant("scratch lease must hold its worker");
  return *worker_;
}

void advance_seen_epoch(std::vector<uint32_t>& marks, uint32_t& epoch) {
  if (epoch == 0xFFFFFFFFu) {
    std::fill(marks.begin(), marks.end(), 0);
    epoch = 1;
    return;
  }
  ++epoch;
}

}  // namespace zorvane::terminal_dwa::equivalence::fast
