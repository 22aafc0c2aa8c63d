// The ordered vocabulary: every distinct token byte string once, sorted by
// bytes (unsigned, a proper prefix first), with the original ids that carry
// it. Its index is the "ordered position" by which the prefix tree, the
// possible-match ranges and the dynamic-mask vocabulary number tokens; in
// this order the tokens under any prefix-tree node form one run.
//
// `OrderedVocabTrieArtifacts` bundles the ordered vocabulary, its prefix tree
// and four lazily filled slots (the plain and slice-prepared dynamic-mask
// vocabularies, the safe-slice byte set, the largest safe character count).
// Copies share all six handles, so a slot filled through one copy is seen by
// every other.
//
// Caching: `get_ordered_vocab_trie_artifacts_for_vocab` keeps the artifacts
// in the vocabulary's derived-data cache (lives as long as the `Vocab`);
// `get_ordered_vocab_trie_artifacts` keeps a small least-recently-used
// process-wide cache keyed by a fingerprint of the token table and verified
// exactly on a fingerprint match. A miss there returns fresh slots separate
// from the cached entry's. Building never happens under a lock; two threads
// missing together both build. Settings (read once per process):
// ZORVANE_PM_ORDERED_VOCAB_CACHE ("0" or "false" in any case switch caching
// off) and ZORVANE_PM_ORDERED_VOCAB_CACHE_CAPACITY (default 4; 0 is off).
// Nothing here fails.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/util/once_cell.hpp"
#include "zorvane/vocab/vocab.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace zorvane::compiler {

using u128 = unsigned __int128;

struct OrderedVocab {
  std::vector<std::vector<uint8_t>> token_bytes;
  // One ascending id list per position; shared with the dynamic-mask
  // vocabularies built from it, never changed after the build.
  std::shared_ptr<std::vector<std::vector<uint32_t>>> original_token_ids =
      std::make_shared<std::vector<std::vector<uint32_t>>>();
  // Largest original id + 1, or 0 for an empty vocabulary.
  uint64_t original_id_bound = 0;
};

template <class T>
using SharedSlot = std::shared_ptr<util::OnceCell<T>>;

struct OrderedVocabTrieArtifacts {
  std::shared_ptr<const OrderedVocab> ordered_vocab;
  std::shared_ptr<const vocab::VocabPrefixTree> prefix_tree;
  SharedSlot<std::shared_ptr<const runtime::DynamicMaskVocab>> prepared_runtime_dynamic_vocab;
  SharedSlot<std::shared_ptr<const runtime::DynamicMaskVocab>> prepared_runtime_dynamic_vocab_with_qlp;
  SharedSlot<lexer::U8Set> qlp_safe_slice_token_bytes;
  SharedSlot<uint16_t> qlp_master_max_safe_chars;

  // Fresh, empty slots around the two shared handles.
  static OrderedVocabTrieArtifacts new_(std::shared_ptr<const OrderedVocab> ordered_vocab,
                                        std::shared_ptr<const vocab::VocabPrefixTree> prefix_tree);
};

enum class OrderedVocabCacheStatus : uint8_t { Disabled = 0, Hit = 1, Miss = 2 };

struct OrderedVocabCacheProfile {
  u128 probe_ns = 0;
  u128 verify_ns = 0;
  u128 ordered_vocab_ns = 0;
  u128 vocab_prefix_tree_ns = 0;
  uint64_t cache_entries = 0;
  uint64_t capacity = 0;
  OrderedVocabCacheStatus status = OrderedVocabCacheStatus::Disabled;
};

OrderedVocab build_ordered_vocab(const vocab::VocabEntries& tokens);
vocab::VocabPrefixTree build_ordered_vocab_prefix_tree(const std::vector<std::vector<uint8_t>>& token_bytes);

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts(
    const vocab::VocabEntries& tokens);
std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts_for_vocab(
    const vocab::Vocab& vocab);

// The "[zorvane/profile][ordered_vocab_cache]" line, when ZORVANE_PROFILE_COMPILE
// or ZORVANE_PROFILE_COMPILE_SUMMARY is present.
void emit_ordered_vocab_cache_profile(const OrderedVocabCacheProfile& profile);

bool ordered_vocab_cache_enabled();
uint64_t ordered_vocab_cache_capacity();
// The rules of the two settings on explicit values (nullopt: unset).
bool ordered_vocab_cache_enabled_from(const std::optional<std::string>& value);
uint64_t ordered_vocab_cache_capacity_from(const std::optional<std::string>& value);

// Number of entries in the process-wide cache, and emptying it (tests).
size_t ordered_vocab_cache_entry_count();
void clear_ordered_vocab_cache();
// The id -> position table of the most recently used entry for `tokens`
// (nullptr when not cached); for tests.
std::shared_ptr<const std::vector<uint32_t>> ordered_vocab_cache_id_to_position(
    const vocab::VocabEntries& tokens);

namespace pm_profile {
// ZORVANE_PROFILE_COMPILE_SUMMARY, lenient, read on every call.
bool profile_summary_enabled();
}  // namespace pm_profile

}  // namespace zorvane::compiler
