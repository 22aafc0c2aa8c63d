// A slice trie: the trie of the tokens one slice rule (a regular expression
// over token bytes) admits, with its own token markers and original-token
// tables, and the rule's byte-class automaton. The slice whose `cache_id` is
// 512 is the slice master; its root layout classes carry the admission
// levels the vocabulary turns into admitted words.
//
// `VocabPartitionDfa` is the least form of the vocabulary partition
// automaton that the slice tries hold (the vocabulary classification builds
// it); the start state is 0 and a target at or past the state count means no
// transition.
//
// Ownership and threads: immutable once built and shared; `first_bytes` is
// computed on first use, once, under the cell's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_trie.hpp"
#include "zorvane/util/once_cell.hpp"

namespace zorvane::runtime {

inline constexpr uint32_t kSliceMasterCacheId = 512;

struct VocabPartitionDfa {
  std::vector<uint32_t> byte_to_class = std::vector<uint32_t>(256, 0);
  uint32_t class_count = 0;
  std::vector<uint32_t> transitions;  // state * class_count + class
  std::vector<bool> accepting;        // one per state; its length is the state count
  std::vector<bool> can_reach_accepting;

  size_t state_count() const { return accepting.size(); }
};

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
