// Per-vocabulary answers that terminal-path classification asks over and
// over: which bytes occur in tokens, which byte pairs occur next to each
// other and where, and the tries of the tokens' proper prefixes and suffixes
// cut at every split. Each structure is built once per vocabulary and kept in
// the vocabulary's derived-data cache, so copies of a vocabulary (sharing the
// cache) analyse it once.
//
// Token index: a token's position in the vocabulary's id order. A token of
// length L has L - 1 splits, split k lying between bytes k and k + 1; the
// global split number of split k of token i is split_offsets[i] + k.
//
// Cache protocol: look up; on a miss build outside the cache mutex and store
// if no value of the type was stored meanwhile (the earlier one stays). The
// caller gets the value it built in either case; equal inputs give equal
// values. Builds unwind (internal invariant) only on u32 overflow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::classify {

struct VocabClassificationFacts {
  // Set x holds every y such that some token holds x immediately followed by y.
  std::array<lexer::U8Set, 256> adjacent_pairs{};
  // Every byte that occurs in some token.
  lexer::U8Set token_bytes;
};

struct VocabAdjacentPairIndex {
  std::vector<uint32_t> pair_offsets;       // 65537 entries; pair code c = x * 256 + y
  std::vector<uint32_t> token_ids;          // per token index
  std::vector<uint32_t> token_byte_offsets; // token count + 1
  std::vector<uint8_t> bytes;               // all token bytes in token order
  std::vector<uint64_t> entries;            // (token index << 32) | position of the pair's first byte
  std::vector<size_t> split_offsets;        // token count + 1
  size_t total_splits = 0;

  size_t token_count() const { return token_ids.size(); }
  const uint8_t* token_data(size_t i) const { return bytes.data() + token_byte_offsets[i]; }
  size_t token_len(size_t i) const { return token_byte_offsets[i + 1] - token_byte_offsets[i]; }
};

// Prefix and suffix tries of every split (same layout): node 0 is the root
// and its own parent; a node's id is larger than its parent's.
struct VocabSplitTrie {
  std::vector<uint32_t> parents;
  std::vector<uint8_t> labels;
  std::vector<uint32_t> split_nodes;  // per global split number
};
struct VocabPrefixTrie : VocabSplitTrie {};
struct VocabSuffixTrie : VocabSplitTrie {};

std::shared_ptr<const VocabClassificationFacts> vocab_classification_facts(const vocab::Vocab& vocab);
std::shared_ptr<const VocabAdjacentPairIndex> vocab_adjacent_pair_index(const vocab::Vocab& vocab);
std::shared_ptr<const VocabPrefixTrie> vocab_prefix_trie(const vocab::Vocab& vocab);
std::shared_ptr<const VocabSuffixTrie> vocab_suffix_trie(const vocab::Vocab& vocab);

// Token ids (ascending) of every token holding a wanted pair: set x of
// `wanted` holds the second bytes wanted after x.
std::vector<uint32_t> vocab_tokens_with_adjacent_pairs(const vocab::Vocab& vocab,
                                                       const std::array<lexer::U8Set, 256>& wanted);

// Warms the facts and the pair index, and the two tries for vocabularies
// with at least 32768 splits (unless ZORVANE_DISABLE_CLASSIFY_PREPARED_SUFFIX_TRIE).
void prepare_vocab_for_terminal_classification(const vocab::Vocab& vocab);

}  // namespace zorvane::terminal_dwa::classify
