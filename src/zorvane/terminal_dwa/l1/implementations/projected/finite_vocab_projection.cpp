#include "zorvane/terminal_dwa/l1/implementations/projected/finite_vocab_projection.hpp"

#include <algorithm>
#include <chrono>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::terminal_dwa::l1::projected {
namespace {

// Appends the node for the tokens [lo, hi) that share their first `depth`
// bytes (its children not yet linked) and returns its index.
uint32_t open_node(std::span<const std::span<const uint8_t>> tokens, uint32_t lo, uint32_t hi, uint32_t depth,
                   std::vector<FiniteTrieNode>& nodes) {
  const auto first = tokens[lo], last = tokens[hi - 1];
  uint32_t end = depth;
  const size_t limit = std::min(first.size(), last.size());
  while (end < limit && first[end] == last[end]) ++end;
  FiniteTrieNode node;
  node.token = first.size() == end ? lo : kNoToken;
  node.label_token = lo;
  node.label_start = depth;
  node.label_end = end;
  node.range_start = lo;
  node.range_end = hi;
  nodes.push_back(std::move(node));
  return static_cast<uint32_t>(nodes.size() - 1);
}

// Builds the trie of tokens [0, n) depth first with an explicit stack: a
// vocabulary is outside input, and a chain of tokens "a", "aa", "aaa", ...
// nests as deep as its longest token.
void add_range(std::span<const std::span<const uint8_t>> tokens, std::vector<FiniteTrieNode>& nodes) {
  struct Frame {
    uint32_t index;  // the node
    uint32_t next;   // first token not yet under a child
  };
  std::vector<Frame> stack;
  auto push = [&](uint32_t lo, uint32_t hi, uint32_t depth) {
    const uint32_t index = open_node(tokens, lo, hi, depth, nodes);
    stack.push_back({index, nodes[index].token == kNoToken ? lo : lo + 1});
    return index;
  };
  push(0, static_cast<uint32_t>(tokens.size()), 0);
  while (!stack.empty()) {
    const Frame f = stack.back();
    const FiniteTrieNode& node = nodes[f.index];
    const uint32_t hi = node.range_end, end = node.label_end;
    if (f.next < hi) {
      const uint8_t b = tokens[f.next][end];
      uint32_t j = f.next + 1;
      while (j < hi && tokens[j][end] == b) ++j;
      stack.back().next = j;
      const uint32_t child = push(f.next, j, end);
      nodes[f.index].children.push_back(child);
      continue;
    }
    // Every child is finished: the bytes below are their edges and below.
    lexer::U8Set below;
    for (uint32_t child : nodes[f.index].children) {
      const auto& c = nodes[child];
      for (uint32_t k = c.label_start; k < c.label_end; ++k) below.insert(tokens[c.label_token][k]);
      below.union_with(c.bytes_below);
    }
    nodes[f.index].bytes_below = below;
    stack.pop_back();
  }
}

std::shared_ptr<FiniteVocabProjection> project(UniqueVocab unique) {
  auto p = std::make_shared<FiniteVocabProjection>();
  p->order = std::move(unique.order);
  p->unique_tokens = std::move(unique.unique_tokens);
  p->token_groups = std::move(unique.token_groups);
  std::array<bool, 256> seen{};
  for (const auto& t : p->unique_tokens) {
    for (uint8_t b : t) seen[b] = true;
  }
  for (size_t b = 0; b < 256; ++b) {
    if (seen[b]) p->relevant_bytes.push_back(static_cast<uint8_t>(b));
  }
  p->trie = FiniteTrie::build(p->unique_tokens);
  if (p->unique_tokens.size() >= reverse_vocab_trie_min_tokens()) {
    p->reverse_trie = build_reverse_vocab_trie(p->unique_tokens);
  }
  return p;
}

}  // namespace

FiniteTrie FiniteTrie::build(std::span<const std::span<const uint8_t>> tokens) {
  FiniteTrie trie;
  if (tokens.empty()) {
    trie.nodes.emplace_back();
    return trie;
  }
  add_range(tokens, trie.nodes);
  if (trie.nodes[0].label_end != trie.nodes[0].label_start) {
    // Every token shares a non-empty first prefix: put an empty-edge root in
    // front, so walks always start at the root's children.
    for (auto& n : trie.nodes) {
      for (auto& c : n.children) ++c;
    }
    FiniteTrieNode root;
    root.children = {1};
    trie.nodes.insert(trie.nodes.begin(), std::move(root));
  }
  return trie;
}

UniqueVocab unique_vocab(const vocab::Vocab& vocab, const L1IdentityVocabOrder* identity_order) {
  UniqueVocab out;
  std::vector<size_t> positions;
  if (identity_order == nullptr) {
    out.order = l1_identity_vocab_order(vocab);
    positions.resize(out.order->size());
    for (size_t p = 0; p < positions.size(); ++p) positions[p] = p;
  } else {
    // Share the caller's order (its storage) and keep its entries that are
    // tokens of this vocabulary.
    out.order = std::make_shared<const L1IdentityVocabOrder>(*identity_order);
    const size_t bound = identity_order->position_of_token->size();
    std::vector<bool> member(bound, false);
    for (const auto e : vocab.entries()) {
      ZORVANE_ASSERT(e.id < bound, "token {} outside the identity order's id bound {}", e.id, bound);
      member[e.id] = true;
    }
    for (size_t p = 0; p < identity_order->size(); ++p) {
      if (member[identity_order->id_at(p)]) positions.push_back(p);
    }
  }
  for (size_t p : positions) {
    const auto bytes = out.order->bytes_at(p);
    const uint32_t id = out.order->id_at(p);
    if (!out.unique_tokens.empty() && std::ranges::equal(out.unique_tokens.back(), bytes)) {
      ZORVANE_ASSERT(!out.token_groups.empty(), "duplicate token has predecessor");
      out.token_groups.back().push_back(id);
    } else {
      out.unique_tokens.push_back(bytes);
      out.token_groups.push_back({id});
    }
  }
  return out;
}

std::shared_ptr<const FiniteVocabProjection> build_finite_vocab_projection(const vocab::Vocab& vocab) {
  if (auto cached = vocab.vocab_derived_cache_get_internal<FiniteVocabProjection>()) return cached;
  auto p = project(unique_vocab(vocab, nullptr));
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (uint32_t g = 0; g < p->token_groups.size(); ++g) {
    for (uint32_t id : p->token_groups[g]) pairs.emplace_back(id, g);
  }
  std::sort(pairs.begin(), pairs.end());
  p->token_to_unique = std::move(pairs);
  vocab.vocab_derived_cache_set_internal(p);
  return p;
}

std::tuple<std::shared_ptr<const FiniteVocabProjection>, bool, double> finite_vocab_projection(
    const vocab::Vocab& vocab, const L1IdentityVocabOrder* identity_order) {
  const auto start = std::chrono::steady_clock::now();
  if (identity_order != nullptr) {
    std::shared_ptr<const FiniteVocabProjection> p = project(unique_vocab(vocab, identity_order));
    return {p, false, util::ms_since(start)};
  }
  auto cached = vocab.vocab_derived_cache_get_internal<FiniteVocabProjection>();
  const bool hit = cached != nullptr;
  auto p = hit ? cached : build_finite_vocab_projection(vocab);
  return {p, hit, util::ms_since(start)};
}

}  // namespace zorvane::terminal_dwa::l1::projected
