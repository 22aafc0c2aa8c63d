// The vocabulary as the projected L1 kernels walk it: the distinct token byte
// strings in identity order (tokens sorted by bytes), the token ids behind
// each, a compressed trie over them with per-node byte summaries, the byte
// values that occur and, for large vocabularies, the reverse trie.
//
// The projection depends only on the vocabulary: it is built once and kept
// in the vocabulary's derived-data cache. With a caller-supplied identity
// order a private projection is built for that build and never cached.
// Immutable once built, shared by reference counting and read by many
// kernels at once.
//
// Trie invariants: node 0 is the root, with an empty edge; children of a
// node start with distinct bytes, ascending; every unique token ends at
// exactly one node; a node's own token and its children's ranges, in order,
// cover its range (except an inserted root, whose range is empty).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/terminal_dwa/l1/identity_order.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/reverse_vocab_trie.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::l1::projected {

inline constexpr uint32_t kNoToken = 0xFFFFFFFFu;

struct FiniteTrieNode {
  uint32_t token = kNoToken;       // unique token ending here (then == range_start)
  std::vector<uint32_t> children;  // ascending by first edge byte
  uint32_t label_token = 0;        // the edge is label_token's bytes [label_start, label_end)
  uint32_t label_start = 0;
  uint32_t label_end = 0;          // also the node's depth
  uint32_t range_start = 0;        // unique tokens under the node: [range_start, range_end)
  uint32_t range_end = 0;
  lexer::U8Set bytes_below;        // bytes on every edge strictly below the node
};

struct FiniteTrie {
  std::vector<FiniteTrieNode> nodes;
  // Sorted, distinct tokens.
  static FiniteTrie build(std::span<const std::span<const uint8_t>> tokens);
};

struct FiniteVocabProjection {
  // Keeps the byte storage of `unique_tokens` alive.
  std::shared_ptr<const L1IdentityVocabOrder> order;
  std::vector<std::span<const uint8_t>> unique_tokens;
  std::vector<std::vector<uint32_t>> token_groups;
  FiniteTrie trie;
  // (token id, unique index) sorted; only in the cached projection.
  std::optional<std::vector<std::pair<uint32_t, uint32_t>>> token_to_unique;
  std::vector<uint8_t> relevant_bytes;
  std::optional<ReverseVocabTrie> reverse_trie;

  std::span<const uint8_t> edge(const FiniteTrieNode& node) const {
    return unique_tokens[node.label_token].subspan(node.label_start, node.label_end - node.label_start);
  }
};

struct UniqueVocab {
  std::shared_ptr<const L1IdentityVocabOrder> order;
  std::vector<std::vector<uint32_t>> token_groups;
  std::vector<std::span<const uint8_t>> unique_tokens;
};
// The distinct token strings (identity order, or the caller's order kept to
// the vocabulary's tokens) and their id groups.
UniqueVocab unique_vocab(const vocab::Vocab& vocab, const L1IdentityVocabOrder* identity_order);

std::shared_ptr<const FiniteVocabProjection> build_finite_vocab_projection(const vocab::Vocab& vocab);
// (projection, came from the cache, elapsed ms).
std::tuple<std::shared_ptr<const FiniteVocabProjection>, bool, double> finite_vocab_projection(
    const vocab::Vocab& vocab, const L1IdentityVocabOrder* identity_order);

}  // namespace zorvane::terminal_dwa::l1::projected
