#include "zorvane/terminal_dwa/classify/vocab_classification_cache.hpp"

#include <algorithm>
#include <limits>

#include "absl/container/flat_hash_map.h"

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::classify {

namespace {

template <class T, class F>
std::shared_ptr<const T> cached(const vocab::Vocab& vocab, F&& build) {
  if (auto hit = vocab.vocab_derived_cache_get_internal<T>()) return hit;
  auto value = std::make_shared<T>(build());
  vocab.vocab_derived_cache_set_internal(value);
  return value;
}

template <class Trie>
Trie build_trie(const VocabAdjacentPairIndex& index, bool prefix, const char* overflow_message) {
  Trie trie;
  trie.parents.push_back(0);
  trie.labels.push_back(0);
  trie.split_nodes.assign(index.total_splits, 0);
  absl::flat_hash_map<uint64_t, uint32_t> children;
  children.reserve(index.total_splits);
  auto child = [&](uint32_t parent, uint8_t byte) {
    const uint64_t key = (uint64_t{parent} << 8) | byte;
    auto [it, fresh] = children.emplace(key, 0);
    if (fresh) {
      ZORVANE_ASSERT(trie.parents.size() < std::numeric_limits<uint32_t>::max(), "{}", overflow_message);
      it->second = static_cast<uint32_t>(trie.parents.size());
      trie.parents.push_back(parent);
      trie.labels.push_back(byte);
    }
    return it->second;
  };
  for (size_t i = 0; i < index.token_count(); ++i) {
    const uint8_t* b = index.token_data(i);
    const size_t len = index.token_len(i);
    uint32_t node = 0;
    for (size_t k = 0; k + 1 < len; ++k) {
      if (prefix) {
        node = child(node, b[k]);
      } else {
        node = 0;
        for (size_t j = k + 1; j < len; ++j) node = child(node, b[j]);
      }
      trie.split_nodes[index.split_offsets[i] + k] = node;
    }
  }
  return trie;
}

}  // namespace

std::shared_ptr<const VocabClassificationFacts> vocab_classification_facts(const vocab::Vocab& vocab) {
  return cached<VocabClassificationFacts>(vocab, [&] {
    VocabClassificationFacts f;
    for (const auto& e : vocab.entries()) {
      for (size_t j = 0; j < e.bytes.size(); ++j) {
        f.token_bytes.insert(e.bytes[j]);
        if (j + 1 < e.bytes.size()) f.adjacent_pairs[e.bytes[j]].insert(e.bytes[j + 1]);
      }
    }
    return f;
  });
}

std::shared_ptr<const VocabAdjacentPairIndex> vocab_adjacent_pair_index(const vocab::Vocab& vocab) {
  return cached<VocabAdjacentPairIndex>(vocab, [&] {
    VocabAdjacentPairIndex x;
    const auto& entries = vocab.entries();
    ZORVANE_ASSERT(entries.size() < (uint64_t{1} << 32), "vocabulary token index exceeds u32");
    std::vector<uint32_t> counts(65536, 0);
    x.token_byte_offsets.push_back(0);
    x.split_offsets.push_back(0);
    uint64_t byte_total = 0, split_total = 0;
    for (const auto& e : entries) {
      const size_t len = e.bytes.size();
      for (size_t j = 0; j + 1 < len; ++j) ++counts[size_t{e.bytes[j]} * 256 + e.bytes[j + 1]];
      x.bytes.insert(x.bytes.end(), e.bytes.begin(), e.bytes.end());
      byte_total += len;
      split_total += len > 0 ? len - 1 : 0;
      ZORVANE_ASSERT(byte_total <= std::numeric_limits<uint32_t>::max() &&
                         split_total <= std::numeric_limits<uint32_t>::max(),
                     "vocabulary pair index exceeds u32");
      x.token_byte_offsets.push_back(static_cast<uint32_t>(byte_total));
      x.split_offsets.push_back(split_total);
      x.token_ids.push_back(e.id);
    }
    x.total_splits = split_total;
    x.pair_offsets.assign(65537, 0);
    for (size_t c = 0; c < 65536; ++c) x.pair_offsets[c + 1] = x.pair_offsets[c] + counts[c];
    x.entries.assign(x.pair_offsets[65536], 0);
    std::vector<uint32_t> cursor(x.pair_offsets.begin(), x.pair_offsets.end() - 1);
    for (size_t i = 0; i < x.token_count(); ++i) {
      const uint8_t* b = x.token_data(i);
      const size_t len = x.token_len(i);
      for (size_t j = 0; j + 1 < len; ++j) {
        x.entries[cursor[size_t{b[j]} * 256 + b[j + 1]]++] = (uint64_t{i} << 32) | j;
      }
    }
    return x;
  });
}

std::shared_ptr<const VocabPrefixTrie> vocab_prefix_trie(const vocab::Vocab& vocab) {
  return cached<VocabPrefixTrie>(vocab, [&] {
    return build_trie<VocabPrefixTrie>(*vocab_adjacent_pair_index(vocab), true,
                                       "vocabulary prefix trie exceeds u32 node space");
  });
}

std::shared_ptr<const VocabSuffixTrie> vocab_suffix_trie(const vocab::Vocab& vocab) {
  return cached<VocabSuffixTrie>(vocab, [&] {
    return build_trie<VocabSuffixTrie>(*vocab_adjacent_pair_index(vocab), false,
                                       "vocabulary suffix trie exceeds u32 node space");
  });
}

std::vector<uint32_t> vocab_tokens_with_adjacent_pairs(const vocab::Vocab& vocab,
                                                       const std::array<lexer::U8Set, 256>& wanted) {
  const auto index = vocab_adjacent_pair_index(vocab);
  size_t occurrences = 0;
  for (size_t x = 0; x < 256; ++x) {
    for (uint8_t y : wanted[x]) {
      const size_t c = x * 256 + y;
      occurrences += index->pair_offsets[c + 1] - index->pair_offsets[c];
    }
  }
  std::vector<uint32_t> positions;
  if (index->token_count() < 2 * occurrences) {
    std::vector<bool> flag(index->token_count(), false);
    for (size_t x = 0; x < 256; ++x) {
      for (uint8_t y : wanted[x]) {
        const size_t c = x * 256 + y;
        for (uint32_t e = index->pair_offsets[c]; e < index->pair_offsets[c + 1]; ++e) flag[index->entries[e] >> 32] = true;
      }
    }
    for (size_t i = 0; i < flag.size(); ++i) {
      if (flag[i]) positions.push_back(static_cast<uint32_t>(i));
    }
  } else {
    for (size_t x = 0; x < 256; ++x) {
      for (uint8_t y : wanted[x]) {
        const size_t c = x * 256 + y;
        for (uint32_t e = index->pair_offsets[c]; e < index->pair_offsets[c + 1]; ++e) {
          positions.push_back(static_cast<uint32_t>(index->entries[e] >> 32));
        }
      }
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  }
  for (auto& p : positions) p = index->token_ids[p];
  return positions;
}

void prepare_vocab_for_terminal_classification(const vocab::Vocab& vocab) {
  (void)vocab_classification_facts(vocab);
  const auto index = vocab_adjacent_pair_index(vocab);
  if (!util::switches::disable_classify_prepared_suffix_trie() && index->total_splits >= 32768) {
    (void)vocab_suffix_trie(vocab);
    (void)vocab_prefix_trie(vocab);
  }
}

}  // namespace zorvane::terminal_dwa::classify
