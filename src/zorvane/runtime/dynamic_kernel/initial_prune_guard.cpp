#include "zorvane/runtime/dynamic_kernel/initial_prune_guard.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_nfa_scan_cache.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_kernel.hpp"
#include "zorvane/runtime/dynamic_kernel/terminal_completion_walk.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane::runtime::dynamic_kernel {

PendingRootMemories InitialPruneGuard::new_recursive(const glr::TerminalsDisallowed& disallowed) {
  std::vector<PendingRootMemory> list;
  for (const auto& [state, terminal] : disallowed.pairs()) list.emplace_back(state, state, terminal);
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.empty()) return nullptr;
  return std::make_shared<const std::vector<PendingRootMemory>>(std::move(list));
}

Result<SharedMaskWords> InitialPruneGuard::blocked_output_mask(
    const PendingRootMemories& memories, const Constraint& constraint, size_t words) {
  if (!memories) return SharedMaskWords{};
  const DynamicMaskVocab& vocab = dynamic_mask_vocab_for_runtime(constraint);
  std::vector<std::pair<uint32_t, uint32_t>> key;
  for (const auto& [mask_state, source_state, terminal] : *memories) key.emplace_back(source_state, terminal);
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  const size_t pairs = key.size();
  // The word count is part of the key: a mask cached for a shorter buffer
  // would silently unblock the tokens past its end.
  key.emplace_back(0xFFFFFFFFu, static_cast<uint32_t>(std::min<size_t>(words, 0xFFFFFFFFu)));
  if (SharedMaskWords hit = vocab.cached_pending_guard_blocked_mask(key)) return hit;

  std::vector<uint32_t> blocked(words, 0u);
  if (pairs != 0 && constraint.tokenizer) {
    // No possible-match table is kept for dynamic constraints: every pair is
    // answered by the configuration walk from its source state.
    DynamicNfaScanCache scan =
        DynamicNfaScanCache::new_with_tokenizer(constraint, *constraint.tokenizer, std::nullopt, true);
    for (size_t i = 0; i < pairs; ++i) {
      const auto [source_state, terminal] = key[i];
      auto r = for_each_terminal_completing_subtree(*vocab.trie, scan, source_state, terminal, [&](uint32_t node) {
        for (uint32_t t : vocab.subtree_original_tokens_of(node)) mask_set_token(blocked, t);
      });
      if (!r) return std::unexpected(r.error());
    }
  }
  return vocab.cache_pending_guard_blocked_mask(key, std::move(blocked));
}

}  // namespace zorvane::runtime::dynamic_kernel
