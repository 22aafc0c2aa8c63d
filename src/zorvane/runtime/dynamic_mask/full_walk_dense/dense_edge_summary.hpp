// The walk edges' summary of a vocabulary's trie for the dense full-walk
// kernel: one-time work per trie, kept apart from the kernel so that the
// vocabulary's preparation can build it ahead of the first mask.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_trie.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane::runtime::full_walk_dense {

using lexer::U8Set;

// Subtrees with fewer tokens are walked: the identity test costs more.
inline constexpr uint32_t kIdentityMinTokens = 4;

// A compact copy of what the walk reads of each walk edge's child, so the
// walk streams 8 bytes per edge instead of the trie's node records: the
// child's canonical token (kNoEdgeToken for none) and, for a child whose
// subtree is large enough for the identity shortcut, the index of its
// subtree byte set in `sets` (kNoEdgeSet otherwise). It depends only on the
// trie and the vocabulary's token lists, so one summary serves every
// constraint over them (see shared_dense_edge_summary); it holds them weakly
// so that a kept summary never keeps a vocabulary alive.
inline constexpr uint32_t kNoEdgeToken = 0xFFFFFFFFu;
inline constexpr uint32_t kNoEdgeSet = 0xFFFFFFFFu;
struct DenseEdgeSummary {
  // What it was made from (matched by `made_for`).
  std::weak_ptr<const DynamicMaskTrie> trie;
  std::weak_ptr<const std::vector<uint32_t>> subtree_offsets;
  std::weak_ptr<const std::vector<uint32_t>> subtree_tokens;
  std::weak_ptr<const std::vector<uint32_t>> all_words;
  std::vector<uint64_t> edges;                 // token | set << 32, one per walk edge
  std::vector<U8Set> sets;
  // Per edge with a set: the child's subtree tokens as a range of the
  // vocabulary's `subtree_original_tokens` (checked when built).
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  // Whether every original token of the vocabulary lies in the trie.
  bool holds_every_token = false;

  // Whether it was made from this vocabulary's trie and token lists (all
  // still alive, so an address cannot name a newer list).
  bool made_for(const DynamicMaskVocab& vocab) const {
    return vocab.trie && trie.lock() == vocab.trie && subtree_offsets.lock() == vocab.subtree_original_token_offsets &&
           subtree_tokens.lock() == vocab.subtree_original_tokens && all_words.lock() == vocab.all_original_token_words;
  }
};

// A summary's token word: a canonical token with exactly one original token
// is stored as that original with kSoleOriginal set, so the walk sets its bit
// without reading the canonical-to-original lists (two scattered reads per
// edge in string-content states); other canonicals stay as they are (the
// walk checks their lists when it reaches them).
inline constexpr uint32_t kSoleOriginal = 0x80000000u;
inline uint64_t sole_original_or_canonical(const DynamicMaskVocab& vocab, uint32_t c) {
  if (c >= kSoleOriginal || !vocab.canonical_original_token_offsets || !vocab.canonical_original_tokens) return c;
  const auto& offsets = *vocab.canonical_original_token_offsets;
  const auto& originals = *vocab.canonical_original_tokens;
  if (static_cast<size_t>(c) + 1 >= offsets.size() || offsets[c] + 1 != offsets[c + 1] ||
      offsets[c + 1] > originals.size()) {
    return c;
  }
  const uint32_t t = originals[offsets[c]];
  return t < kSoleOriginal - 1 ? (t | kSoleOriginal) : c;
}

// Whether every original token of the vocabulary lies in the trie (each
// belongs to one node), so that a positive walk names all of them.
bool trie_holds_every_token(const DynamicMaskVocab& vocab);

// The summary of a trie (vocab.trie must be set), freshly built.
std::shared_ptr<const DenseEdgeSummary> build_dense_edge_summary(const DynamicMaskVocab& vocab);

// The summary of the vocabulary's trie (null without a trie), built on first
// use and shared by every constraint over the same trie and token lists.
// The vocabulary's preparation calls it so that no mask pays for it.
// Threads: any thread.
[[nodiscard]] std::shared_ptr<const DenseEdgeSummary> shared_dense_edge_summary(const DynamicMaskVocab& vocab);

}  // namespace zorvane::runtime::full_walk_dense
