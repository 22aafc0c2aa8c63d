#include "zorvane/runtime/dynamic_kernel/full_walk_kernel.hpp"

#include <algorithm>

#include "fmt/format.h"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_trie.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

// The original tokens of a node's own canonical token (empty when the node
// ends no token); ranges are checked, a table that disagrees gives an error.
Result<std::span<const uint32_t>> node_original_tokens(
    const DynamicMaskVocab& vocab, uint32_t node) {
  const DynamicMaskTrie& trie = *vocab.trie;
  if (node >= trie.nodes.size()) {
    return std::unexpected(Error::internal_invariant(fmt::format("dynamic mask trie node {} out of range", node)));
  }
  const auto& token = trie.nodes[node].token_id;
  if (!token) return std::span<const uint32_t>();
  const auto& offsets = *vocab.canonical_original_token_offsets;
  const auto& originals = *vocab.canonical_original_tokens;
  const uint32_t c = *token;
  if (static_cast<size_t>(c) + 1 >= offsets.size() || offsets[c] > offsets[c + 1] ||
      offsets[c + 1] > originals.size()) {
    return std::unexpected(Error::internal_invariant(
        fmt::format("canonical token {} has no original-token range in the dynamic mask vocabulary", c)));
  }
  return std::span<const uint32_t>(originals).subspan(offsets[c], offsets[c + 1] - offsets[c]);
}

}  // namespace

Result<void> full_walk_negative(const DynamicMaskVocab& vocab,
                                DepthStepper& stepper,
                                bool empty_token_allowed,
                                std::span<uint32_t> out,
                                FullWalkStats* stats) {
  if (!vocab.trie) return std::unexpected(Error::internal_invariant("dynamic mask vocabulary has no trie"));
  const DynamicMaskTrie& trie = *vocab.trie;

  // Negative output: start from every original token of the vocabulary.
  const auto& seed = *vocab.all_original_token_words;
  const size_t n = std::min(seed.size(), out.size());
  std::copy_n(seed.begin(), n, out.begin());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0u);

  if (!empty_token_allowed && !trie.nodes.empty()) {
    auto root_tokens = node_original_tokens(vocab, 0);
    if (!root_tokens) return std::unexpected(root_tokens.error());
    for (uint32_t t : *root_tokens) mask_clear_token(out, t);
  }

  FullWalkStats local;
  const bool bounded = stepper.work_bounded();
  const auto& edges = trie.walk_edges;
  uint32_t live_depth = 0;  // deepest depth holding the state of the current path
  size_t i = 0;
  while (i < edges.size()) {
    const DynamicMaskTrieWalkEdge& e = edges[i];
    const uint32_t d = e.parent_depth;
    // Edges come in depth-first order: a parent deeper than the current path
    // means the tables were not built by the trie builder.
    if (d > live_depth || e.subtree_end <= i || e.subtree_end > edges.size() ||
        e.child >= trie.nodes.size() ||
        static_cast<size_t>(e.byte_start) + e.byte_len > trie.edge_bytes.size()) {
      return std::unexpected(Error::internal_invariant(fmt::format("dynamic mask trie walk edge {} is inconsistent", i)));
    }
    bool alive = true;
    if (e.byte_len == 0) {
      stepper.carry(d);
    } else {
      const uint64_t cost = static_cast<uint64_t>(e.byte_len) * std::max<uint64_t>(1, stepper.weight(d));
      local.work += cost;
      if (bounded && local.work > kFullWalkWorkCeiling) return std::unexpected(Error::internal_invariant(kWorkCeilingMessage));
      auto r = stepper.step(d, std::span<const uint8_t>(trie.edge_bytes).subspan(e.byte_start, e.byte_len));
      if (!r) return std::unexpected(r.error());
      alive = *r;
      ++local.edges_stepped;
    }
    if (alive) {
      if (trie.nodes[e.child].token_id && !stepper.endpoint_allowed(d + 1)) {
        auto own = node_original_tokens(vocab, e.child);
        if (!own) return std::unexpected(own.error());
        for (uint32_t t : *own) mask_clear_token(out, t);
      }
      live_depth = d + 1;
      ++i;
      continue;
    }
    // Dead: no token below the child can be committed.
    ++local.dead_subtrees;
    for (uint32_t t : vocab.subtree_original_tokens_of(e.child)) mask_clear_token(out, t);
    live_depth = d;
    i = e.subtree_end;
  }
  if (stats) *stats = local;
  return {};
}

}  // namespace zorvane::runtime::dynamic_kernel
