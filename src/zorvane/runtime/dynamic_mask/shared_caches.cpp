// The shared caches of the dynamic-mask vocabulary: each operation locks one
// guarded field for its whole duration and no other.
#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane::runtime {
namespace {

// Exact-key insert for the two bounded maps: a hit returns the stored value;
// a miss on a map of 256 or more entries empties it first.
template <class Map, class Key, class Value>
typename Map::mapped_type insert_bounded(Map& map, const Key& key, Value value) {
  if (!map.empty()) {
    if (auto it = map.find(key); it != map.end()) return it->second;
  }
  if (map.size() >= kSharedTableMapLimit) map.clear();
  auto shared = std::make_shared<const Value>(std::move(value));
  map.emplace(key, shared);
  return shared;
}

}  // namespace

void DynamicMaskVocab::cache_mask(DynamicMaskOwnedStateKey state, uint64_t hash,
                                  std::span<const uint32_t> mask_words,
                                  bool cheap_to_recompute) const {
  const uint64_t budget = mask_cache_budget_mib();
  const bool dense_only = mask_cache_dense_only();
  std::lock_guard<std::mutex> lock(mask_cache->mutex);
  cache_mask_locked(mask_cache->value, std::move(state), hash, mask_words, cheap_to_recompute,
                    *all_original_token_words, budget, dense_only);
}

DynamicMaskCachePayload DynamicMaskVocab::dynamic_mask_cache_payload(
    std::span<const uint32_t> mask_words) const {
  return mask_cache_payload_from_words(mask_words, *all_original_token_words,
                                       mask_cache_dense_only());
}

bool DynamicMaskVocab::has_cached_mask_with_predicate(uint64_t hash, MaskKeyPredicate query) const {
  std::lock_guard<std::mutex> lock(mask_cache->mutex);
  return has_cached_mask_locked(mask_cache->value, hash, query);
}

bool DynamicMaskVocab::copy_cached_mask_with_predicate(uint64_t hash, MaskKeyPredicate query,
                                                       std::span<uint32_t> out) const {
  std::lock_guard<std::mutex> lock(mask_cache->mutex);
  return copy_cached_mask_locked(mask_cache->value, hash, query, *all_original_token_words, out);
}

size_t DynamicMaskVocab::mask_cache_entry_count_for_testing() const {
  std::lock_guard<std::mutex> lock(mask_cache->mutex);
  size_t n = 0;
  for (const auto& e : mask_cache->value.entries) n += e.has_value();
  return n;
}

Shared<DynamicDenseSubset16> DynamicMaskVocab::cache_dense_subset16(
    std::vector<uint32_t> roots, DynamicDenseSubset16 table) const {
  std::lock_guard<std::mutex> lock(dense_subset16_cache->mutex);
  return insert_bounded(dense_subset16_cache->value, roots, std::move(table));
}

Shared<DynamicDenseSubset16> DynamicMaskVocab::cached_dense_subset16(
    const std::vector<uint32_t>& roots) const {
  std::lock_guard<std::mutex> lock(dense_subset16_cache->mutex);
  auto it = dense_subset16_cache->value.find(roots);
  return it == dense_subset16_cache->value.end() ? nullptr : it->second;
}

std::optional<std::pair<Shared<DynamicDenseSubset16>, uint32_t>>
DynamicMaskVocab::cached_dense_subset16_state_for_subset(std::span<const uint32_t> subset) const {
  std::lock_guard<std::mutex> lock(dense_subset16_cache->mutex);
  for (const auto& [roots, table] : dense_subset16_cache->value) {
    for (size_t i = 0; i < table->subsets.size(); ++i) {
      if (std::ranges::equal(table->subsets[i], subset)) {
        return std::make_pair(table, table->base_state_count + static_cast<uint32_t>(i));
      }
    }
  }
  return std::nullopt;
}

std::unique_lock<std::mutex> DynamicMaskVocab::lock_lazy_union_cache() const {
  return std::unique_lock<std::mutex>(lazy_union_cache->mutex);
}

std::optional<std::unique_lock<std::mutex>> DynamicMaskVocab::try_lock_lazy_union_cache() const {
  std::unique_lock<std::mutex> lock(lazy_union_cache->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return lock;
}

SharedU32s DynamicMaskVocab::cache_pending_guard_blocked_mask(
    const std::vector<std::pair<uint32_t, uint32_t>>& memories,
    std::vector<uint32_t> blocked) const {
  std::lock_guard<std::mutex> lock(pending_guard_blocked_mask_cache->mutex);
  return insert_bounded(pending_guard_blocked_mask_cache->value, memories, std::move(blocked));
}

SharedU32s DynamicMaskVocab::cached_pending_guard_blocked_mask(
    const std::vector<std::pair<uint32_t, uint32_t>>& memories) const {
  std::lock_guard<std::mutex> lock(pending_guard_blocked_mask_cache->mutex);
  auto it = pending_guard_blocked_mask_cache->value.find(memories);
  return it == pending_guard_blocked_mask_cache->value.end() ? nullptr : it->second;
}

void DynamicMaskVocab::cache_direct_regular_wide_frontier_index(size_t key, size_t index) const {
  std::lock_guard<std::mutex> lock(direct_regular_wide_frontier_index_cache->mutex);
  direct_regular_wide_frontier_index_cache->value[key] = index;
}

std::optional<size_t> DynamicMaskVocab::cached_direct_regular_wide_frontier_index(
    size_t key) const {
  std::lock_guard<std::mutex> lock(direct_regular_wide_frontier_index_cache->mutex);
  auto& map = direct_regular_wide_frontier_index_cache->value;
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::span<const uint32_t> DynamicMaskVocab::subtree_original_tokens_of(uint32_t node) const {
  ZORVANE_ASSERT(node < trie->nodes.size(), "dynamic mask trie node {} out of range", node);
  const DynamicMaskTrieNode& n = trie->nodes[node];
  const auto& offsets = *subtree_original_token_offsets;
  ZORVANE_ASSERT(n.subtree_token_end < offsets.size() && n.subtree_token_start <= n.subtree_token_end,
                 "subtree range of node {} outside the subtree offsets", node);
  const uint32_t a = offsets[n.subtree_token_start];
  const uint32_t b = offsets[n.subtree_token_end];
  ZORVANE_ASSERT(a <= b && b <= subtree_original_tokens->size(),
                 "subtree original tokens of node {} out of range", node);
  return std::span<const uint32_t>(*subtree_original_tokens).subspan(a, b - a);
}

}  // namespace zorvane::runtime
