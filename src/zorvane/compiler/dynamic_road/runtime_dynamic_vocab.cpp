#include "zorvane/compiler/dynamic_road/runtime_dynamic_vocab.hpp"

#include <algorithm>

#include "zorvane/compiler/dynamic_road/safe_slice_bytes.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/classify/char_type_partition.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_set.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler {
namespace {

using runtime::DynamicMaskTrie;
using runtime::DynamicMaskVocab;

// `partitions` null: the trie over the ordered prefix tree; otherwise the
// legacy trie partitioned by each token's class under that set.
std::shared_ptr<const DynamicMaskTrie> plain_trie(const OrderedVocabTrieArtifacts& a,
                                                  const terminal_dwa::VocabPartitionSet* partitions) {
  if (partitions == nullptr) {
    auto trie = DynamicMaskTrie::from_vocab_prefix_tree(a.prefix_tree->root);
    ZORVANE_ASSERT(trie.has_value(), "dynamic-mask trie build failed: {}", trie ? "" : trie.error().message());
    return std::make_shared<const DynamicMaskTrie>(*std::move(trie));
  }
  const auto& bytes = a.ordered_vocab->token_bytes;
  std::vector<runtime::PartitionedTokenRef> refs;
  refs.reserve(bytes.size());
  for (size_t p = 0; p < bytes.size(); ++p) {
    refs.push_back({static_cast<uint32_t>(p), terminal_dwa::classify_vocab_char_type(*partitions, bytes[p]), bytes[p]});
  }
  std::ranges::sort(refs, [](const runtime::PartitionedTokenRef& x, const runtime::PartitionedTokenRef& y) {
    if (x.partition_key != y.partition_key) return x.partition_key < y.partition_key;
    if (!std::ranges::equal(x.bytes, y.bytes)) return std::ranges::lexicographical_compare(x.bytes, y.bytes);
    return x.token_id < y.token_id;
  });
  auto trie = DynamicMaskTrie::from_partitioned_token_refs(refs);
  ZORVANE_ASSERT(trie.has_value(), "dynamic-mask trie build failed: {}", trie ? "" : trie.error().message());
  return std::make_shared<const DynamicMaskTrie>(*std::move(trie));
}

}  // namespace

Result<std::shared_ptr<const DynamicMaskVocab>> prepared_runtime_dynamic_vocab(const OrderedVocabTrieArtifacts& a) {
  // The legacy trie classifies tokens: a partition set that cannot be built
  // (bad ZORVANE_VOCAB_PARTITION_REGEXES) is the compile's Error, fetched
  // before the once-cell so that the cell's builder cannot fail.
  std::shared_ptr<const terminal_dwa::VocabPartitionSet> partitions;
  if (!a.prepared_runtime_dynamic_vocab->is_set() &&
      util::switches::legacy_partitioned_dynamic_mask_trie()) {
    auto set = terminal_dwa::vocab_partition_set();
    if (!set) return std::unexpected(set.error());
    partitions = *std::move(set);
  }
  return a.prepared_runtime_dynamic_vocab->get_or_init([&] {
    auto built = DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
        plain_trie(a, partitions.get()), a.ordered_vocab->original_token_ids, nullptr);
    ZORVANE_ASSERT(built.has_value(), "dynamic-mask vocabulary build failed: {}",
                   built ? "" : built.error().message());
    return std::make_shared<const DynamicMaskVocab>(*std::move(built));
  });
}

Result<std::shared_ptr<const DynamicMaskVocab>> prepared_runtime_dynamic_vocab_with_qlp(
    const OrderedVocabTrieArtifacts& a) {
  if (const auto* done = a.prepared_runtime_dynamic_vocab_with_qlp->get()) return *done;
  auto plain = prepared_runtime_dynamic_vocab(a);
  if (!plain) return std::unexpected(plain.error());
  return a.prepared_runtime_dynamic_vocab_with_qlp->get_or_init([&] {
    DynamicMaskVocab instance = (*plain)->fresh_runtime_instance();
    const lexer::U8Set safe = qlp_safe_slice_token_bytes_for_artifacts(a);
    prepare_qlp_slice_leftovers_for_ordered_vocab(*a.ordered_vocab, safe, instance);
    return std::make_shared<const DynamicMaskVocab>(std::move(instance));
  });
}

Result<DynamicMaskVocab> runtime_dynamic_vocab_for_vocab(const vocab::Vocab& vocab) {
  auto [artifacts, profile] = get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  auto prepared = prepared_runtime_dynamic_vocab_with_qlp(artifacts);
  if (!prepared) return std::unexpected(prepared.error());
  return (*prepared)->fresh_runtime_instance();
}

Result<DynamicMaskVocab> runtime_dynamic_vocab_for_recursive_provider(const vocab::Vocab& vocab) {
  auto [artifacts, profile] = get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  auto prepared = prepared_runtime_dynamic_vocab(artifacts);
  if (!prepared) return std::unexpected(prepared.error());
  return (*prepared)->fresh_runtime_instance();
}

}  // namespace zorvane::compiler
