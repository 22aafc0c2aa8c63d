// The dynamic-mask vocabulary against a token-id-to-bytes map: the exact
// match test and the restore of the trie's root layout.
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstring>

#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::runtime {
namespace {

using TokenBytesMap = std::map<uint32_t, std::vector<uint8_t>>;

// Visits every node with a token, depth first in edge order, with the bytes
// from the root; stops (false) when `visit` refuses or the arrays disagree.
template <class Visit>
bool walk_tokens(const DynamicMaskTrie& trie, Visit&& visit) {
  if (trie.nodes.empty()) return true;
  std::vector<uint8_t> path;
  std::vector<uint8_t> seen(trie.nodes.size(), 0);
  struct Frame {
    uint32_t node;
    uint32_t next_edge;
    size_t path_len;
  };
  std::vector<Frame> stack;
  auto enter = [&](uint32_t node) {
    if (node >= trie.nodes.size() || seen[node]) return false;
    seen[node] = 1;
    const DynamicMaskTrieNode& n = trie.nodes[node];
    if (uint64_t{n.first_child} + n.child_len > trie.edges.size()) return false;
    if (n.token_id && !visit(*n.token_id, path)) return false;
    stack.push_back({node, 0, path.size()});
    return true;
  };
  if (!enter(0)) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const DynamicMaskTrieNode& n = trie.nodes[frame.node];
    if (frame.next_edge == n.child_len) {
      stack.pop_back();
      if (!stack.empty()) path.resize(stack.back().path_len);
      continue;
    }
    const DynamicMaskTrieEdge& e = trie.edges[n.first_child + frame.next_edge++];
    if (uint64_t{e.byte_start} + e.byte_len > trie.edge_bytes.size()) return false;
    path.resize(frame.path_len);
    const auto label = trie.label(e);
    path.insert(path.end(), label.begin(), label.end());
    if (!enter(e.child)) return false;
  }
  return true;
}

// Group c of the vocabulary's flat lists, or absent when they disagree.
std::optional<std::span<const uint32_t>> flat_group(const DynamicMaskVocab& v, uint64_t c) {
  const auto& offsets = *v.canonical_original_token_offsets;
  const auto& originals = *v.canonical_original_tokens;
  if (c + 1 >= offsets.size()) return std::nullopt;
  if (offsets[c] > offsets[c + 1] || offsets[c + 1] > originals.size()) return std::nullopt;
  return std::span<const uint32_t>(originals).subspan(offsets[c], offsets[c + 1] - offsets[c]);
}

bool equal_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::ranges::equal(a, b);
}

// Unsigned lexicographic order, a proper prefix first. Spelled with memcmp:
// g++ 12 warns falsely (-Wstringop-overread) on vector<uint8_t>'s operator<.
bool bytes_less(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

}  // namespace

size_t DynamicMaskVocab::canonical_token_count() const {
  if (canonical_original_token_offsets->size() >= 2) {
    return canonical_original_token_offsets->size() - 1;
  }
  if (const auto* flat = std::get_if<FlatAliases>(&token_aliases)) {
    return flat->offsets->empty() ? 0 : flat->offsets->size() - 1;
  }
  if (const auto* ordered = std::get_if<OrderedAliases>(&token_aliases)) {
    return ordered->lists->size();
  }
  return std::get<PackedAliases>(token_aliases).entries->size();
}

bool DynamicMaskVocab::matches_token_bytes_exact(const TokenBytesMap& token_bytes) const {
  const auto& originals = *canonical_original_tokens;
  if (token_bytes.size() != originals.size()) return false;
  const size_t count = canonical_token_count();
  std::vector<uint8_t> met(count, 0);
  if (grammar_quotiented) {
    std::vector<uint32_t> sorted = originals;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
    for (uint32_t t : sorted) {
      if (!token_bytes.contains(t)) return false;
    }
    const bool walked = walk_tokens(*trie, [&](uint32_t c, std::span<const uint8_t> path) {
      if (c >= count || met[c]) return false;
      const auto g = flat_group(*this, c);
      if (!g || g->empty()) return false;
      const auto it = token_bytes.find((*g)[0]);
      if (it == token_bytes.end() || !equal_bytes(it->second, path)) return false;
      met[c] = 1;
      return true;
    });
    if (!walked) return false;
  } else {
    std::vector<std::pair<const std::vector<uint8_t>*, uint32_t>> pairs;
    pairs.reserve(token_bytes.size());
    for (const auto& [id, bytes] : token_bytes) pairs.emplace_back(&bytes, id);
    auto less = [](const auto& a, const auto& b) {
      if (*a.first != *b.first) return bytes_less(*a.first, *b.first);
      return a.second < b.second;
    };
    if (tbb::this_task_arena::max_concurrency() > 1) {
      tbb::parallel_sort(pairs.begin(), pairs.end(), less);
    } else {
      std::sort(pairs.begin(), pairs.end(), less);
    }
    std::vector<size_t> run_starts;
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i == 0 || *pairs[i].first != *pairs[i - 1].first) run_starts.push_back(i);
    }
    if (run_starts.size() != count) return false;
    run_starts.push_back(pairs.size());
    for (size_t k = 0; k < count; ++k) {
      const auto g = flat_group(*this, k);
      if (!g || g->size() != run_starts[k + 1] - run_starts[k]) return false;
      for (size_t i = 0; i < g->size(); ++i) {
        if ((*g)[i] != pairs[run_starts[k] + i].second) return false;
      }
    }
    const bool walked = walk_tokens(*trie, [&](uint32_t c, std::span<const uint8_t> path) {
      if (c >= count || met[c]) return false;
      if (!equal_bytes(*pairs[run_starts[c]].first, path)) return false;
      met[c] = 1;
      return true;
    });
    if (!walked) return false;
  }
  return std::find(met.begin(), met.end(), 0) == met.end();
}

void DynamicMaskVocab::restore_root_layout_metadata_from_token_bytes(
    const TokenBytesMap& token_bytes, const CharTypeClassifier& classify) {
  struct Layout {
    uint16_t class_ = 0;
    bool valid = false;
    bool usable = false;
  };
  const size_t count = canonical_token_count();
  std::vector<Layout> layouts(count);
  for (size_t k = 0; k < count; ++k) {
    const auto g = flat_group(*this, k);
    if (!g || g->empty()) return;
    const auto it = token_bytes.find((*g)[0]);
    if (it == token_bytes.end()) return;
    const auto& bytes = it->second;
    if (bytes.empty()) continue;  // unusable
    layouts[k] = {classify(bytes),
                  util::is_valid_utf8(std::string_view(
                      reinterpret_cast<const char*>(bytes.data()), bytes.size())),
                  true};
  }
  const DynamicMaskTrie& t = *trie;
  if (t.nodes.empty()) return;
  const DynamicMaskTrieNode& root = t.nodes[0];
  if (uint64_t{root.first_child} + root.child_len > t.edges.size()) return;
  std::vector<uint16_t> classes;
  std::vector<bool> valid;
  for (uint32_t i = 0; i < root.child_len; ++i) {
    const uint32_t child = t.edges[root.first_child + i].child;
    if (child >= t.nodes.size()) return;
    const DynamicMaskTrieNode& n = t.nodes[child];
    if (n.subtree_token_start >= n.subtree_token_end ||
        n.subtree_token_end > t.subtree_tokens.size()) {
      return;
    }
    std::optional<uint16_t> class_;
    bool all_valid = true;
    for (uint32_t pos = n.subtree_token_start; pos < n.subtree_token_end; ++pos) {
      const uint32_t c = t.subtree_tokens[pos];
      if (c >= count || !layouts[c].usable) return;
      if (class_ && *class_ != layouts[c].class_) return;
      class_ = layouts[c].class_;
      all_valid = all_valid && layouts[c].valid;
    }
    classes.push_back(*class_);
    valid.push_back(all_valid);
  }
  auto copy = std::make_shared<DynamicMaskTrie>(t);
  copy->root_layout_classes = std::move(classes);
  copy->root_layout_all_valid_utf8 = std::move(valid);
  trie = std::move(copy);
}

}  // namespace zorvane::runtime
