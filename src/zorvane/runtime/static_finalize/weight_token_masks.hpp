// Precomputed masks of the token sets inside the parser automaton's weights
// and the other acceptance weights:
//  - dense internal-token words for final-weight sets and wide transition
//    sets (`weight_token_dense_masks`);
//  - for final-weight sets, how they reach the vocabulary mask: expanded
//    directly from their ranges (`direct_sparse_weight_token_sets`) or from a
//    cached vocabulary buffer, dense (`weight_token_buf_masks`) or sparse
//    (`weight_token_sparse_buf_masks`);
//  - dense words per packed token-set id of a packed parser automaton;
//  - per (lexer state, terminal) the internal tokens that may match the
//    terminal from there (`seed_terminal_dense`), and the universe.
//
// Token sets are keyed by identity: the address of the shared set
// (`token_set_key_of`). The record keeps every keyed set alive through the
// weights it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weighted_automata {
struct PackedDwaTokenSetInventory;
}

namespace zorvane::runtime {

using TokenSetMap = std::unordered_map<TokenSetKey, weight::SharedTokenSet, TokenSetKeyHash>;
using TokenSetKeySet = std::unordered_set<TokenSetKey, TokenSetKeyHash>;
using DenseMaskMap = std::unordered_map<TokenSetKey, DenseWords, TokenSetKeyHash>;

struct WeightTokenSetInventory {
  std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>> final_sets;  // each key once
  TokenSetMap transition_sets;
  std::optional<std::unordered_map<TokenSetKey, uint32_t, TokenSetKeyHash>> word_spans;
};

WeightTokenSetInventory weight_token_set_inventory_with_packed(const Constraint& constraint,
                                                               std::optional<weighted_automata::PackedDwaTokenSetInventory> packed);

// ZORVANE_DIRECT_SPARSE_WEIGHT_BUF_CACHE (read once): on unless its trimmed
// value is empty, 0 or false in any letter case.
bool direct_sparse_weight_buf_cache_enabled();

struct DirectSparseClassification {
  std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>> fallback;
  TokenSetKeySet direct;
};
DirectSparseClassification compute_direct_sparse_weight_token_buf_masks(
    const Constraint& constraint, const std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>>& final_sets);

struct DenseTokenMasks {
  size_t words = 0;  // D
  DenseMaskMap masks;
};
DenseTokenMasks compute_dense_token_masks_excluding_direct_final(const Constraint& constraint,
                                                                  const TokenSetKeySet& direct,
                                                                  WeightTokenSetInventory inventory);

struct WeightBufMasks {
  std::unordered_map<TokenSetKey, std::vector<uint32_t>, TokenSetKeyHash> dense;
  std::unordered_map<TokenSetKey, std::vector<SparseMaskEntry>, TokenSetKeyHash> sparse;
};
WeightBufMasks compute_weight_token_buf_mask_caches_with_prebuilt_sparse(
    const Constraint& constraint, const std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>>& fallback,
    const DenseMaskMap& dense);

// Rebuilds `seed_universe_dense` and `seed_terminal_dense` with D words
// (clearing the fallback memo first).
void build_seed_terminal_dense_masks(Constraint& constraint, size_t words);

}  // namespace zorvane::runtime
