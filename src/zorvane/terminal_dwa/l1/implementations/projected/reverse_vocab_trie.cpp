#include "zorvane/terminal_dwa/l1/implementations/projected/reverse_vocab_trie.hpp"

#include <algorithm>
#include <numeric>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l1::projected {
namespace {
constexpr uint32_t kRootParent = 0xFFFFFFFFu;
}

size_t reverse_vocab_trie_min_tokens() { return util::switches::l1_reverse_trie_min_tokens(); }

ReverseVocabTrie build_reverse_vocab_trie(std::span<const std::span<const uint8_t>> tokens) {
  const size_t n = tokens.size();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const auto x = tokens[a], y = tokens[b];
    const bool less = std::lexicographical_compare(x.rbegin(), x.rend(), y.rbegin(), y.rend());
    if (less) return true;
    if (std::lexicographical_compare(y.rbegin(), y.rend(), x.rbegin(), x.rend())) return false;
    return a < b;
  });
  size_t total = 1;
  for (const auto& t : tokens) total += t.size();
  std::vector<uint32_t> parent{kRootParent};
  std::vector<uint8_t> byte{0};
  std::vector<uint32_t> depth{0};
  parent.reserve(total);
  byte.reserve(total);
  depth.reserve(total);
  std::vector<uint32_t> token_node(n, kRootParent);
  std::vector<uint32_t> stack{0};
  std::span<const uint8_t> previous;
  for (uint32_t t : order) {
    const auto bytes = tokens[t];
    size_t g = 0;
    while (g < bytes.size() && g < previous.size() && bytes[bytes.size() - 1 - g] == previous[previous.size() - 1 - g]) ++g;
    stack.resize(g + 1);
    ZORVANE_ASSERT(!stack.empty(), "reverse vocabulary trie has root");
    for (size_t i = bytes.size() - g; i-- > 0;) {
      parent.push_back(stack.back());
      byte.push_back(bytes[i]);
      depth.push_back(static_cast<uint32_t>(stack.size()));
      stack.push_back(static_cast<uint32_t>(parent.size() - 1));
    }
    token_node[t] = stack.back();
    previous = bytes;
  }
  // Renumber level by level, creation order within a level.
  const size_t nodes = parent.size();
  const uint32_t max_depth = *std::max_element(depth.begin(), depth.end());
  std::vector<uint32_t> level_start(size_t{max_depth} + 2, 0);
  for (uint32_t d : depth) ++level_start[d + 1];
  for (size_t d = 1; d < level_start.size(); ++d) level_start[d] += level_start[d - 1];
  std::vector<uint32_t> renumber(nodes);
  for (size_t v = 0; v < nodes; ++v) renumber[v] = level_start[depth[v]]++;
  ReverseVocabTrie out;
  out.parent.assign(nodes, kRootParent);
  out.byte.assign(nodes, 0);
  for (size_t v = 0; v < nodes; ++v) {
    out.parent[renumber[v]] = parent[v] == kRootParent ? kRootParent : renumber[parent[v]];
    out.byte[renumber[v]] = byte[v];
  }
  out.token_node.resize(n);
  for (size_t t = 0; t < n; ++t) out.token_node[t] = renumber[token_node[t]];
  return out;
}

}  // namespace zorvane::terminal_dwa::l1::projected
