// The static-road fields of the constraint record: the parser automaton and
// its weights, the direct-regular runtime, the possible matches, the dense
// and sparse token-mask caches of the static mask engine, and the weight
// masks and automaton rows. Held out of line by the record
// (Constraint::static_road()), so that only files that read these fields
// include the weight and weighted-automaton headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvane/runtime/constraint/constraint_parts.hpp"
#include "zorvane/runtime/dynamic_mask/fx_maps.hpp"
#include "zorvane/runtime/dynamic_mask/recursive_virtual_tokenizer_states.hpp"
#include "zorvane/runtime/static_tables/dense_buf_mask_rows.hpp"
#include "zorvane/runtime/static_tables/fast_dwa_rows.hpp"
#include "zorvane/runtime/static_tables/final_mask_mapping.hpp"
#include "zorvane/runtime/static_tables/runtime_views.hpp"
#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/runtime_dwa.hpp"

namespace zorvane::runtime {

using PackedRuntimeDwa = weighted_automata::PackedRuntimeDwa;

// Sparse vocabulary-mask entry: (buffer word index, bits).
using SparseMaskEntry = std::pair<uint16_t, uint32_t>;
using DenseWords = std::shared_ptr<const std::vector<uint64_t>>;

// The key of a token set in the weight-mask caches: the address of the
// TokenSet value inside its shared handle (not the handle's block).
using TokenSetKey = const void*;
inline TokenSetKey token_set_key_of(const weight::TokenSet& set) { return &set; }
inline TokenSetKey token_set_key_of(const weight::SharedTokenSet& set) { return set.get(); }
struct TokenSetKeyHash {
  size_t operator()(TokenSetKey k) const { return std::hash<const void*>()(k); }
};

// The seed exclusion memo: shared by every copy of a record that shares
// caches, guarded by its own mutex.
struct SeedTerminalDenseFallback {
  std::mutex mutex;
  std::unordered_map<std::pair<uint32_t, uint32_t>, DenseWords, FxU32PairHash> sets;
};

struct ConstraintStaticRoadFields {
  // Parser automaton, weights and direct-regular runtime.
  weighted_automata::DWA parser_dwa;                                             // 10
  std::shared_ptr<const PackedRuntimeDwa> packed_parser_dwa;                     // 11
  std::optional<weight::Weight> parser_start_final_override;                     // 12
  std::map<int32_t, weight::Weight> parser_top_accept;                           // 13
  std::map<int32_t, std::vector<weight::Weight>> parser_top_accept_parts;        // 14
  std::map<uint32_t, weight::Weight> direct_regular_l1_complete_by_terminal;     // 15
  std::shared_ptr<const PackedNonDwaWeights> packed_non_dwa_weights;             // 16
  std::vector<DirectRegularWideFrontierAcceptance> direct_regular_wide_frontier_acceptance;  // 17
  std::vector<DirectRegularDynamicHotFrontier> direct_regular_dynamic_hot_frontiers;         // 18
  std::vector<DirectRegularParserStateAcceptance> direct_regular_parser_state_acceptance;    // 19
  std::optional<DirectRegularAutomaton> direct_regular_automaton;                            // 20
  std::map<uint32_t, weight::Weight> possible_matches;                               // 31
  bool possible_matches_complete = false;                                            // 32

  // Dense and sparse mask caches.
  std::vector<std::vector<SparseMaskEntry>> internal_token_buf_masks;                // 61
  std::vector<std::vector<uint32_t>> word_group_buf_masks;                           // 62
  DenseBufMaskRows pair_word_group_buf_masks;                                        // 63
  DenseBufMaskRows quad_word_group_buf_masks;                                        // 64
  DenseBufMaskRows super_word_group_buf_masks;                                       // 65
  DenseBufMaskRows mega_word_group_buf_masks;                                        // 66
  DenseBufMaskRows giga_word_group_buf_masks;                                        // 67
  std::vector<std::vector<SparseMaskEntry>> word_group_sparse_masks;                 // 68
  DenseBufMaskRows word_group_prefix_buf_masks;                                      // 69
  std::vector<size_t> word_group_sparse_prefix_entries;                              // 70
  std::vector<std::vector<SparseMaskEntry>> quad_group_sparse_masks;                 // 71
  std::vector<std::optional<std::vector<uint32_t>>> quad_group_dense_masks;          // 72
  std::vector<std::vector<SparseMaskEntry>> byte_group_sparse_masks;                 // 73
  std::vector<std::optional<std::vector<uint32_t>>> byte_group_dense_masks;          // 74
  size_t word_group_sparse_total_entries = 0;                                        // 75
  size_t word_group_sparse_max_entries = 0;                                          // 76
  std::vector<uint32_t> all_tokens_buf_mask;                                         // 77
  size_t internal_token_dense_words = 0;                                             // 78
  std::vector<std::optional<std::vector<uint32_t>>> heavy_token_dense_masks;         // 92
  std::vector<PackedInternalTokenBufMask> internal_token_buf_flat;                   // 93
  std::optional<BackedInternalTokenBufMasks> backed_internal_token_buf_flat;         // 94
  std::vector<uint32_t> internal_token_buf_offsets;                                  // 95
  size_t total_internal_buf_cost = 0;                                                // 96
  std::vector<size_t> heavy_token_indices;                                           // 97
  size_t heavy_total_cost = 0;                                                       // 98
  size_t light_avg_cost_x256 = 0;                                                    // 99
  std::vector<size_t> internal_token_buf_op_costs;                                   // 100
  std::vector<size_t> word_group_buf_op_costs;                                       // 101
  FinalMaskMapping final_mask_mapping;                                               // 102

  // Weight masks and automaton rows.
  std::unordered_map<TokenSetKey, DenseWords, TokenSetKeyHash> weight_token_dense_masks;  // 79
  PackedDwaDenseWeightMaskCache packed_dwa_token_dense_masks;                             // 80
  std::unordered_map<TokenSetKey, std::vector<uint32_t>, TokenSetKeyHash> weight_token_buf_masks;  // 81
  std::unordered_map<TokenSetKey, std::vector<SparseMaskEntry>, TokenSetKeyHash>
      weight_token_sparse_buf_masks;                                                      // 82
  std::unordered_set<TokenSetKey, TokenSetKeyHash> direct_sparse_weight_token_sets;          // 83
  std::unordered_map<std::pair<uint32_t, uint32_t>, DenseWords, FxU32PairHash> seed_terminal_dense;  // 84
  std::shared_ptr<SeedTerminalDenseFallback> seed_terminal_dense_fallback =
      std::make_shared<SeedTerminalDenseFallback>();                                      // 85
  DenseWords seed_universe_dense;                                                         // 86
  FastDwaTransitions dwa_fast_transitions;                                                // 87
  std::vector<IndexedDagDenseTransitionRow> indexed_dag_dense_transitions;                // 89
  std::vector<IndexedDagDenseTransitionMasks> indexed_dag_dense_finals;                   // 90

  void detach_caches() { seed_terminal_dense_fallback = std::make_shared<SeedTerminalDenseFallback>(); }
};

}  // namespace zorvane::runtime
