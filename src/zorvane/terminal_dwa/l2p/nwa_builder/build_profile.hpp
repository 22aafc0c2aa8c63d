// TerminalDwaBuildProfile: the counters and times of one ordinary terminal NWA
// build (the trie walk and its flush), printed by the L2P profile line under
// the `nwa_*` keys. Times are milliseconds; the values marked "timing only"
// are gathered only under ZORVANE_PROFILE_L2P_TIMING. The trailing walk
// counters (initial states, max-length skips, token lengths) belong to the L2P
// branch driver, which fills them around the build; the builder leaves them 0.
// A plain value record: copy freely, any thread.
#pragma once

#include <cstdint>

namespace zorvane::terminal_dwa::l2p::nwa_builder {

struct TerminalDwaBuildProfile {
  double nwa_trie_walk_ms = 0;
  double nwa_flush_ms = 0;
  double nwa_flush_leaf_ms = 0;
  double nwa_flush_future_ms = 0;
  double nwa_flush_weight_ms = 0;
  double nwa_trie_self_loop_ms = 0;              // timing only
  double nwa_trie_execute_ms = 0;                // timing only
  double nwa_trie_match_filter_ms = 0;           // not written by the ordinary builder
  double nwa_trie_end_state_ms = 0;              // timing only
  double nwa_trie_match_process_ms = 0;          // timing only
  double nwa_trie_continuation_weight_ms = 0;    // timing only
  uint64_t nwa_trie_execute_calls = 0;           // timing only
  uint64_t nwa_trie_execute_input_bytes = 0;     // timing only
  uint64_t nwa_trie_matches = 0;                 // timing only
  uint64_t nwa_trie_end_states = 0;              // timing only
  uint64_t nwa_trie_self_loop_checks = 0;
  uint64_t nwa_trie_self_loop_skips = 0;
  uint64_t nwa_trie_self_loop_source_nodes = 0;
  uint64_t nwa_trie_self_loop_skipped_source_nodes = 0;
  uint64_t nwa_trie_self_loop_cache_misses = 0;
  uint64_t nwa_future_terminal_additions = 0;
  uint64_t nwa_match_transition_additions = 0;

  // Filled by the L2P branch driver, not by the trie walk.
  uint64_t initial_states_considered = 0;
  uint64_t initial_states_skipped_by_max_length = 0;
  uint64_t max_token_length = 0;
  uint64_t tokens_longer_than_4 = 0;
  uint64_t tokens_longer_than_8 = 0;
  uint64_t tokens_longer_than_16 = 0;
  uint64_t tokens_longer_than_32 = 0;
  uint64_t tokens_longer_than_64 = 0;

  // Adds every field of `other` (the parallel walk sums its fragments).
  void add(const TerminalDwaBuildProfile& other);
  // The same values apart from the times.
  bool counts_equal(const TerminalDwaBuildProfile& other) const;
};

}  // namespace zorvane::terminal_dwa::l2p::nwa_builder
