// A slice trie: the trie of the tokens one slice rule (a regular expression
// over token bytes) admits, with its own token markers and original-token
// tables, and the rule's byte-class automaton. The slice whose `cache_id` is
// 512 is the slice master; its root layout classes carry the admission
// levels the vocabulary turns into admitted words.
//
// The rule's automaton is the vocabulary classification's
// `VocabPartitionDfa` (complete byte-class DFA, start state 0).
//
// Ownership and threads: immutable once built and shared; `first_bytes` is
// computed on first use, once, under the cell's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_trie.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_dfa.hpp"
#include "zorvane/util/once_cell.hpp"

namespace zorvane::runtime {

inline constexpr uint32_t kSliceMasterCacheId = 512;

using terminal_dwa::VocabPartitionDfa;

struct DynamicMaskSliceTrie {
  uint32_t cache_id = 0;
  std::shared_ptr<const VocabPartitionDfa> dfa;
  std::shared_ptr<const DynamicMaskTrie> trie;
  std::shared_ptr<const std::vector<uint64_t>> full_walk_token_markers;
  std::shared_ptr<const std::vector<uint32_t>> subtree_original_token_offsets;
  std::shared_ptr<const std::vector<uint32_t>> subtree_original_tokens;
  std::shared_ptr<const std::vector<uint32_t>> slice_original_token_words;
  U8Set slice_token_bytes;
  uint32_t slice_max_token_byte_len = 0;

  // The bytes whose transition from the start state reaches a state that can
  // still reach acceptance (out-of-range tables give no byte).
  const U8Set& first_bytes() const;

 private:
  util::OnceCell<U8Set> first_bytes_;
};

}  // namespace zorvane::runtime
