#include "zorvane/terminal_dwa/l2p/nwa_builder/build_profile.hpp"

#include <tuple>

namespace zorvane::terminal_dwa::l2p::nwa_builder {

namespace {

auto counts(const TerminalDwaBuildProfile& p) {
  return std::tie(p.nwa_trie_execute_calls, p.nwa_trie_execute_input_bytes, p.nwa_trie_matches,
                  p.nwa_trie_end_states, p.nwa_trie_self_loop_checks, p.nwa_trie_self_loop_skips,
                  p.nwa_trie_self_loop_source_nodes, p.nwa_trie_self_loop_skipped_source_nodes,
                  p.nwa_trie_self_loop_cache_misses, p.nwa_future_terminal_additions,
                  p.nwa_match_transition_additions, p.initial_states_considered,
                  p.initial_states_skipped_by_max_length, p.max_token_length, p.tokens_longer_than_4,
                  p.tokens_longer_than_8, p.tokens_longer_than_16, p.tokens_longer_than_32,
                  p.tokens_longer_than_64);
}

}  // namespace

void TerminalDwaBuildProfile::add(const TerminalDwaBuildProfile& o) {
  nwa_trie_walk_ms += o.nwa_trie_walk_ms;
  nwa_flush_ms += o.nwa_flush_ms;
  nwa_flush_leaf_ms += o.nwa_flush_leaf_ms;
  nwa_flush_future_ms += o.nwa_flush_future_ms;
  nwa_flush_weight_ms += o.nwa_flush_weight_ms;
  nwa_trie_self_loop_ms += o.nwa_trie_self_loop_ms;
  nwa_trie_execute_ms += o.nwa_trie_execute_ms;
  nwa_trie_match_filter_ms += o.nwa_trie_match_filter_ms;
  nwa_trie_end_state_ms += o.nwa_trie_end_state_ms;
  nwa_trie_match_process_ms += o.nwa_trie_match_process_ms;
  nwa_trie_continuation_weight_ms += o.nwa_trie_continuation_weight_ms;
  nwa_trie_execute_calls += o.nwa_trie_execute_calls;
  nwa_trie_execute_input_bytes += o.nwa_trie_execute_input_bytes;
  nwa_trie_matches += o.nwa_trie_matches;
  nwa_trie_end_states += o.nwa_trie_end_states;
  nwa_trie_self_loop_checks += o.nwa_trie_self_loop_checks;
  nwa_trie_self_loop_skips += o.nwa_trie_self_loop_skips;
  nwa_trie_self_loop_source_nodes += o.nwa_trie_self_loop_source_nodes;
  nwa_trie_self_loop_skipped_source_nodes += o.nwa_trie_self_loop_skipped_source_nodes;
  nwa_trie_self_loop_cache_misses += o.nwa_trie_self_loop_cache_misses;
  nwa_future_terminal_additions += o.nwa_future_terminal_additions;
  nwa_match_transition_additions += o.nwa_match_transition_additions;
  initial_states_considered += o.initial_states_considered;
  initial_states_skipped_by_max_length += o.initial_states_skipped_by_max_length;
  if (o.max_token_length > max_token_length) max_token_length = o.max_token_length;
  tokens_longer_than_4 += o.tokens_longer_than_4;
  tokens_longer_than_8 += o.tokens_longer_than_8;
  tokens_longer_than_16 += o.tokens_longer_than_16;
  tokens_longer_than_32 += o.tokens_longer_than_32;
  tokens_longer_than_64 += o.tokens_longer_than_64;
}

bool TerminalDwaBuildProfile::counts_equal(const TerminalDwaBuildProfile& other) const {
  return counts(*this) == counts(other);
}

}  // namespace zorvane::terminal_dwa::l2p::nwa_builder
