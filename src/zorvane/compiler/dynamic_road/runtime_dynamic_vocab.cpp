#include "zorvane/compiler/dynamic_road/runtime_dynamic_vocab.hpp"

#include <algorithm>

#include "zorvane/compiler/dynamic_road/safe_slice_bytes.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/classify/char_type_partition.hpp"
#include "zorvane/util/env.hpp"

namespace zorvane::compiler {
namespace {

using runtime::DynamicMaskTrie;
using runtime::DynamicMaskVocab;

std::shared_ptr<const DynamicMaskTrie> plain_trie(const OrderedVocabTrieArtifacts& a) {
  if (!util::env_present("ZORVANE_LEGACY_PARTITIONED_DYNAMIC_MASK_TRIE")) {
    auto trie = DynamicMaskTrie::from_vocab_prefix_tree(a.prefix_tree->root);
    ZORVANE_ASSERT(trie.has_value(), "dynamic-mask trie build failed: {}", trie ? "" : trie.error().message());
    return std::make_shared<const DynamicMaskTrie>(*std::move(trie));
  }
  const auto& bytes = a.ordered_vocab->token_bytes;
  std::vector<runtime::PartitionedTokenRef> refs;
  refs.reserve(bytes.size());
  for (size_t p = 0; p < bytes.size(); ++p) {
    refs.push_back({static_cast<uint32_t>(p), terminal_dwa::classify_vocab_char_type(bytes[p]), bytes[p]});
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

std::shared_ptr<const DynamicMaskVocab> prepared_runtime_dynamic_vocab(const OrderedVocabTrieArtifacts& a) {
  return a.prepared_runtime_dynamic_vocab->get_or_init([&] {
    auto built = DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
        plain_trie(a), a.ordered_vocab->original_token_ids, nullptr);
    ZORVANE_ASSERT(built.has_value(), "dynamic-mask vocabulary build failed: {}",
                   built ? "" : built.error().message());
    return std::make_shared<const DynamicMaskVocab>(*std::move(built));
  });
}

std::shared_ptr<const DynamicMaskVocab> prepared_runtime_dynamic_vocab_with_qlp(const OrderedVocabTrieArtifacts& a) {
  return a.prepared_runtime_dynamic_vocab_with_qlp->get_or_init([&] {
    DynamicMaskVocab instance = prepared_runtime_dynamic_vocab(a)->fresh_runtime_instance();
    const lexer::U8Set safe = qlp_safe_slice_token_bytes_for_artifacts(a);
    prepare_qlp_slice_leftovers_for_ordered_vocab(*a.ordered_vocab, safe, instance);
    return std::make_shared<const DynamicMaskVocab>(std::move(instance));
  });
}

DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const vocab::Vocab& vocab) {
  auto [artifacts, profile] = get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  return prepared_runtime_dynamic_vocab_with_qlp(artifacts)->fresh_runtime_instance();
}

DynamicMaskVocab runtime_dynamic_vocab_for_recursive_provider(const vocab::Vocab& vocab) {
  auto [artifacts, profile] = get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  return prepared_runtime_dynamic_vocab(artifacts)->fresh_runtime_instance();
}

}  // namespace zorvane::compiler
