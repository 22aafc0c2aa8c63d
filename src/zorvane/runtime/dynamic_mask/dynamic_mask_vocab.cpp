#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace zorvane::runtime {
namespace {

template <class T>
Shared<std::vector<T>> empty_list() {
  return std::make_shared<const std::vector<T>>();
}

template <class T>
SharedGuarded<T> fresh_guarded() {
  return std::make_shared<Guarded<T>>();
}

}  // namespace

DynamicMaskVocab::DynamicMaskVocab()
    : trie(std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::root_only())),
      token_aliases(PackedAliases{empty_list<std::optional<PackedDynamicMaskTokenAliases>>()}),
      canonical_original_token_offsets(std::make_shared<const std::vector<uint32_t>>(1, 0)),
      canonical_original_tokens(empty_list<uint32_t>()),
      canonical_original_word_offsets(std::make_shared<const std::vector<uint32_t>>(1, 0)),
      canonical_original_word_masks(empty_list<std::pair<uint32_t, uint32_t>>()),
      node_token_markers(std::make_shared<const std::vector<uint64_t>>(1, 0)),
      full_walk_token_markers(empty_list<uint64_t>()),
      subtree_original_token_offsets(std::make_shared<const std::vector<uint32_t>>(1, 0)),
      subtree_original_tokens(empty_list<uint32_t>()),
      all_original_token_words(empty_list<uint32_t>()),
      qlp_slice_leftovers(empty_list<Shared<DynamicMaskSliceTrie>>()),
      qlp_master_admitted_words(empty_list<std::vector<uint32_t>>()),
      qlp_master_residual_ops(empty_list<uint32_t>()),
      prepared_master_prover_row_ids(empty_list<uint32_t>()),
      prepared_master_prover_offsets(empty_list<uint32_t>()),
      prepared_master_prover_terminals(empty_list<uint32_t>()),
      prepared_master_coverage_row_ids(empty_list<uint32_t>()),
      prepared_master_coverage_offsets(empty_list<uint32_t>()),
      prepared_master_coverage_terminals(empty_list<uint32_t>()),
      prepared_safe_plus_complete_terminals(empty_list<uint32_t>()),
      prepared_safe_radius_row_ids(empty_list<uint32_t>()),
      prepared_safe_radius_offsets(empty_list<uint32_t>()),
      prepared_safe_radius_entries(empty_list<std::pair<uint32_t, uint16_t>>()),
      mask_cache(fresh_guarded<DynamicMaskCache>()),
      dense_subset16_cache(fresh_guarded<DenseSubset16Map>()),
      lazy_union_cache(fresh_guarded<DynamicLazyUnionCache>()),
      direct_regular_frontier_cache(
          fresh_guarded<std::unordered_map<size_t, DirectRegularDynamicFrontierCacheEntry,
                                           FxIntHash>>()),
      direct_regular_wide_frontier_index_cache(
          fresh_guarded<std::unordered_map<size_t, size_t, FxIntHash>>()),
      direct_regular_terminal_support(std::make_shared<const DirectRegularTerminalSupport>()),
      self_loop_projections(empty_list<DynamicSelfLoopProjection>()),
      projection_by_source(empty_list<uint32_t>()),
      projection_alias_vocab(empty_list<uint32_t>()),
      projection_alias_h64(empty_list<uint32_t>()),
      bounded_observation_sets(std::make_shared<const DynamicBoundedObservationSets>()),
      terminal_observation_classes(empty_list<std::pair<uint32_t, SharedU32s>>()),
      projected_terminal_quotients(std::make_shared<const QuotientList>()),
      runtime_projected_terminal_quotients(std::make_shared<util::OnceCell<QuotientList>>()),
      runtime_projected_terminal_quotient_cache(
          fresh_guarded<std::unordered_map<uint32_t, Shared<TerminalProjectedQuotient>,
                                           FxIntHash>>()),
      projected_terminal_text_cache(
          fresh_guarded<
              std::map<std::tuple<uint32_t, uint32_t, std::array<uint64_t, 4>, bool>, bool>>()),
      projected_terminal_partition_cache(
          fresh_guarded<std::map<std::tuple<uint32_t, uint32_t, uint32_t>, bool>>()),
      projected_terminal_radius_cache(
          fresh_guarded<std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, uint32_t>>()),
      raw_terminal_radius_cache(
          fresh_guarded<
              std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, size_t>, uint32_t>>()),
      pending_guard_blocked_mask_cache(fresh_guarded<PendingGuardBlockedMap>()),
      mask_projection_to_determinized(empty_list<uint32_t>()),
      full_to_mask_state(empty_list<uint32_t>()),
      mask_state_source_subsets(empty_list<SharedU32s>()),
      mask_source_subset_to_state(
          std::make_shared<const std::unordered_map<std::vector<uint32_t>, uint32_t,
                                                    FxU32ListHash>>()) {}

DynamicMaskVocab DynamicMaskVocab::fresh_runtime_instance() const {
  DynamicMaskVocab fresh;
  fresh.trie = trie;
  fresh.token_aliases = token_aliases;
  fresh.canonical_original_token_offsets = canonical_original_token_offsets;
  fresh.canonical_original_tokens = canonical_original_tokens;
  fresh.canonical_original_word_offsets = canonical_original_word_offsets;
  fresh.canonical_original_word_masks = canonical_original_word_masks;
  fresh.node_token_markers = node_token_markers;
  fresh.full_walk_token_markers = full_walk_token_markers;
  fresh.subtree_original_token_offsets = subtree_original_token_offsets;
  fresh.subtree_original_tokens = subtree_original_tokens;
  fresh.all_original_token_words = all_original_token_words;
  fresh.qlp_slice_leftovers = qlp_slice_leftovers;
  fresh.qlp_master_admitted_words = qlp_master_admitted_words;
  fresh.qlp_master_residual_ops = qlp_master_residual_ops;
  fresh.qlp_master_max_safe_chars = qlp_master_max_safe_chars;
  fresh.grammar_quotiented = grammar_quotiented;
  fresh.source_vocab_digest = source_vocab_digest;
  fresh.initialized = true;
  return fresh;
}

DynamicMaskVocab DynamicMaskVocab::with_mask_cache_entry_cap(size_t cap) && {
  {
    std::lock_guard<std::mutex> lock(mask_cache->mutex);
    set_mask_cache_entry_cap_locked(mask_cache->value, cap);
  }
  return std::move(*this);
}

void DynamicMaskVocab::detach_memo_caches() {
  std::optional<size_t> cap;
  {
    std::lock_guard<std::mutex> lock(mask_cache->mutex);
    cap = mask_cache->value.entry_cap;
  }
  DynamicMaskVocab fresh;
  mask_cache = std::move(fresh.mask_cache);
  mask_cache->value.entry_cap = cap;
  dense_subset16_cache = std::move(fresh.dense_subset16_cache);
  lazy_union_cache = std::move(fresh.lazy_union_cache);
  direct_regular_frontier_cache = std::move(fresh.direct_regular_frontier_cache);
  direct_regular_wide_frontier_index_cache = std::move(fresh.direct_regular_wide_frontier_index_cache);
  runtime_projected_terminal_quotient_cache = std::move(fresh.runtime_projected_terminal_quotient_cache);
  projected_terminal_text_cache = std::move(fresh.projected_terminal_text_cache);
  projected_terminal_partition_cache = std::move(fresh.projected_terminal_partition_cache);
  projected_terminal_radius_cache = std::move(fresh.projected_terminal_radius_cache);
  raw_terminal_radius_cache = std::move(fresh.raw_terminal_radius_cache);
  pending_guard_blocked_mask_cache = std::move(fresh.pending_guard_blocked_mask_cache);
}

}  // namespace zorvane::runtime
