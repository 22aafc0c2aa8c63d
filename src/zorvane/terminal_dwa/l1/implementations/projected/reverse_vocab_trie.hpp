// The reverse vocabulary trie: the distinct token byte strings as a trie
// over their reversed bytes, so tokens with a common ending share the nodes
// of that ending. Node 0 is the root (the empty suffix); a node of depth d
// stands for a suffix of length d, and its byte is the suffix's first byte.
// Nodes are numbered level by level (every parent before its children),
// within a level in creation order, which follows the sort of the tokens by
// their bytes read backwards (ascending index on ties).
//
// Immutable once built; a pure function of its input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zorvane::terminal_dwa::l1::projected {

struct ReverseVocabTrie {
  std::vector<uint32_t> parent;      // per node; 0xFFFFFFFF for the root
  std::vector<uint8_t> byte;         // per node; 0 for the root
  std::vector<uint32_t> token_node;  // per input token: the node of its whole string
};

ReverseVocabTrie build_reverse_vocab_trie(std::span<const std::span<const uint8_t>> tokens);
// ZORVANE_L1_REVERSE_TRIE_MIN_TOKENS, read on every call (default 10000).
size_t reverse_vocab_trie_min_tokens();

}  // namespace zorvane::terminal_dwa::l1::projected
