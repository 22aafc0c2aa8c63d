// The vocabulary trie walk: signs the tokens of a chunk in lexical order,
// stepping all slots of a batch one byte at a time and undoing only the
// bytes a token does not share with its predecessor. It keeps, per depth,
// how many (slot, group) pairs had their last match there, which is the
// target set the suffix hashing consumes. Gives exactly the signatures of
// `token_signature`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signature.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {

// Handed from the single-target dense hashing to the dense DAG so the root
// depth is not run twice.
struct PrecomputedDenseSuffixRoot {
  TargetVec targets;
  size_t depth = 0;
  size_t end_state = kNoSlotState;
  lexer::BitSet disallowed;
};

extern thread_local uint32_t VOCAB_REUSE_DENSE_DISALLOWED_SLOTS_SUPPRESS_DEPTH;
extern thread_local uint32_t VOCAB_REUSE_SINGLE_TARGET_DISALLOWED_SUPPRESS_DEPTH;

bool trie_walk_disabled();
bool vocab_sparse_dirty_finish_disabled();
bool vocab_dense_trie_suffix_dag_enabled();

std::pair<std::vector<std::pair<size_t, uint64_t>>, TrieWalkChunkStats> trie_walk_chunk_signatures_from_prefix(
    const Dfa& dfa, std::span<const std::string_view> tokens, std::span<const size_t> order,
    std::span<const size_t> batch_states, size_t prefix_len, Scratch& scratch, TrieWalkState& trie, bool profile);

std::vector<size_t> token_indices_in_lexical_order(std::span<const std::string_view> tokens);
std::vector<size_t> active_indices_in_lexical_order(std::span<const size_t> order, std::span<const uint8_t> active);

void reset_trie_target_aggregate(Scratch& scratch, size_t max_len);
void collect_trie_targets(Scratch& scratch, size_t token_len, bool dense);
void ensure_target_gids_map(Scratch& scratch, size_t depth, const GidVec& gids);

void hash_single_target_suffix_dense(const Dfa& dfa, TokenBytes token, Scratch& scratch);
size_t hash_trie_suffixes_dense(const Dfa& dfa, TokenBytes token, Scratch& scratch,
                                const PrecomputedDenseSuffixRoot* root);
void ensure_completion_weights(Scratch& scratch, size_t n);
uint64_t finish_token_signature_clean(const Dfa& dfa, size_t n, std::span<const size_t> slot_states);
uint64_t finish_token_signature_no_cleanup(const Dfa& dfa, size_t n, const Scratch& scratch, size_t token_len);
uint64_t finish_token_signature_sparse_dirty(const Dfa& dfa, size_t n, std::span<const size_t> live,
                                             const Scratch& scratch, uint64_t base, size_t token_len);

}  // namespace zorvane::terminal_dwa::equivalence::fast
