// Builds a dynamic-mask vocabulary from a token-id-to-bytes table the way a
// constraint does for its vocabulary: one canonical token per distinct byte
// string (numbered in byte order), its original tokens ascending.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace zorvane::runtime::testing {

using TokenTable = std::map<uint32_t, std::vector<uint8_t>>;

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline TokenTable table_of(const std::vector<std::pair<uint32_t, std::string>>& tokens) {
  TokenTable table;
  for (const auto& [id, text] : tokens) table[id] = bytes_of(text);
  return table;
}

struct CanonicalGroups {
  std::vector<std::vector<uint8_t>> bytes;      // per canonical token
  std::vector<std::vector<uint32_t>> originals;  // per canonical token, ascending
};

inline CanonicalGroups canonical_groups(const TokenTable& table) {
  std::vector<std::pair<const std::vector<uint8_t>*, uint32_t>> order;
  for (const auto& [id, bytes] : table) order.emplace_back(&bytes, id);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return *a.first != *b.first ? *a.first < *b.first : a.second < b.second;
  });
  CanonicalGroups groups;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || *order[i].first != *order[i - 1].first) {
      groups.bytes.push_back(*order[i].first);
      groups.originals.emplace_back();
    }
    groups.originals.back().push_back(order[i].second);
  }
  return groups;
}

inline std::shared_ptr<const DynamicMaskTrie> canonical_trie(const CanonicalGroups& groups) {
  std::vector<vocab::PrefixTreeEntryView> entries;
  for (size_t c = 0; c < groups.bytes.size(); ++c) entries.push_back({c, groups.bytes[c]});
  const auto tree = vocab::VocabPrefixTree::build_presorted(entries);
  auto trie = DynamicMaskTrie::from_vocab_prefix_tree(tree.root);
  if (!trie) return nullptr;
  return std::make_shared<const DynamicMaskTrie>(std::move(*trie));
}

inline PackedAliases packed_store(const CanonicalGroups& groups) {
  std::vector<std::optional<PackedDynamicMaskTokenAliases>> entries;
  for (const auto& g : groups.originals) {
    if (g.size() == 1) {
      entries.emplace_back(g[0]);
    } else {
      entries.emplace_back(g);
    }
  }
  return {std::make_shared<const std::vector<std::optional<PackedDynamicMaskTokenAliases>>>(
      std::move(entries))};
}

inline Result<DynamicMaskVocab> vocab_from_table(const TokenTable& table) {
  const CanonicalGroups groups = canonical_groups(table);
  auto trie = canonical_trie(groups);
  if (!trie) return std::unexpected(Error::internal_invariant("trie build failed"));
  return DynamicMaskVocab::from_alias_store_with_slices(trie, packed_store(groups), std::nullopt);
}

}  // namespace zorvane::runtime::testing
