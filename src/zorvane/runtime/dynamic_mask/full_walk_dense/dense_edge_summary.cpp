#include "zorvane/runtime/dynamic_mask/full_walk_dense/dense_edge_summary.hpp"

#include <bit>
#include <mutex>

#include "absl/container/flat_hash_map.h"

namespace zorvane::runtime::full_walk_dense {

bool trie_holds_every_token(const DynamicMaskVocab& vocab) {
  const DynamicMaskTrie& trie = *vocab.trie;
  if (trie.nodes.empty() || !vocab.all_original_token_words || !vocab.subtree_original_token_offsets ||
      !vocab.subtree_original_tokens) {
    return false;
  }
  uint64_t all = 0;
  for (uint32_t w : *vocab.all_original_token_words) all += static_cast<uint64_t>(std::popcount(w));
  return all == vocab.subtree_original_tokens_of(0).size();
}

// The summary of a trie (vocab.trie must be set).
std::shared_ptr<const DenseEdgeSummary> build_dense_edge_summary(const DynamicMaskVocab& vocab) {
  auto out = std::make_shared<DenseEdgeSummary>();
  out->trie = vocab.trie;
  out->subtree_offsets = vocab.subtree_original_token_offsets;
  out->subtree_tokens = vocab.subtree_original_tokens;
  out->all_words = vocab.all_original_token_words;
  const DynamicMaskTrie& trie = *vocab.trie;
  absl::flat_hash_map<U8Set, uint32_t, std::hash<U8Set>> ids;
  out->edges.reserve(trie.walk_edges.size());
  out->ranges.reserve(trie.walk_edges.size());
  for (const DynamicMaskTrieWalkEdge& e : trie.walk_edges) {
    uint64_t token = kNoEdgeToken, set = kNoEdgeSet;
    if (e.child < trie.nodes.size()) {
      const DynamicMaskTrieNode& child = trie.nodes[e.child];
      if (child.token_id) token = sole_original_or_canonical(vocab, *child.token_id);
      if (child.subtree_token_end - child.subtree_token_start >= kIdentityMinTokens) {
        auto [it, fresh] = ids.try_emplace(child.subtree_bytes, static_cast<uint32_t>(out->sets.size()));
        if (fresh) out->sets.push_back(child.subtree_bytes);
        set = it->second;
        const auto tokens = vocab.subtree_original_tokens_of(e.child);  // checks the ranges
        const uint32_t a = static_cast<uint32_t>(tokens.data() - vocab.subtree_original_tokens->data());
        out->ranges.resize(out->edges.size() + 1);
        out->ranges.back() = {a, a + static_cast<uint32_t>(tokens.size())};
      }
    }
    out->edges.push_back(token | (set << 32));
  }
  out->ranges.resize(out->edges.size());
  out->holds_every_token = trie_holds_every_token(vocab);
  return out;
}

std::shared_ptr<const DenseEdgeSummary> shared_dense_edge_summary(const DynamicMaskVocab& vocab) {
  // Every constraint gets its own copy of the vocabulary's caches, but they
  // all share the trie and token lists the summary is made from; building it
  // per constraint put several milliseconds into each constraint's first
  // mask. Summaries are kept process-wide, one per trie, while their sources
  // live; the build runs under the lock so that concurrent first masks over
  // one vocabulary build it once.
  static std::mutex mutex;
  static std::vector<std::shared_ptr<const DenseEdgeSummary>> kept;
  if (!vocab.trie) return nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  std::erase_if(kept, [](const auto& s) {
    return s->trie.expired() || s->subtree_offsets.expired() || s->subtree_tokens.expired() || s->all_words.expired();
  });
  for (const auto& s : kept) {
    if (s->made_for(vocab)) return s;
  }
  auto made = build_dense_edge_summary(vocab);
  kept.push_back(made);
  return made;
}

}  // namespace zorvane::runtime::full_walk_dense
