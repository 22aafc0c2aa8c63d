#include "zorvane/compiler/possible_matches/driver/partition_dynamic_vocab.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <tuple>

#include "zorvane/compiler/dynamic_road/ordered_vocab.hpp"
#include "zorvane/compiler/dynamic_road/runtime_dynamic_vocab.hpp"
#include "zorvane/compiler/dynamic_road/vocab_digest.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler {

std::expected<runtime::DynamicMaskVocab, std::string> runtime_dynamic_vocab_for_partition(
    const vocab::Vocab& vocab, artifact::ManyToOneIdMap map, bool materialize_runtime_indexes) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const bool profile = util::switches::profile_compile_summary_on();
  const auto t_start = Clock::now();
  if (map.internal_to_originals.size() != map.representative_original_ids.size()) {
    return std::unexpected(std::string("vocabulary partition has inconsistent class metadata"));
  }
  const uint64_t bound = vocab.entries().empty() ? 0 : uint64_t{vocab.max_token_id()} + 1;
  const auto t_destructure = Clock::now();
  std::vector<std::tuple<std::vector<uint8_t>, uint32_t, uint32_t>> entries;  // bytes, class, representative
  for (uint32_t c = 0; c < map.representative_original_ids.size(); ++c) {
    const uint32_t r = map.representative_original_ids[c];
    auto bytes = vocab.get(r);
    if (!bytes.has_value()) {
      return std::unexpected(fmt::format("vocabulary partition representative {} is absent from the vocabulary", r));
    }
    entries.emplace_back(std::vector<uint8_t>(bytes->begin(), bytes->end()), c, r);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    return std::get<1>(a) < std::get<1>(b);
  });
  const auto t_classes = Clock::now();
  OrderedVocab ordered;
  ordered.original_id_bound = bound;
  auto lists = std::make_shared<std::vector<std::vector<uint32_t>>>();
  std::vector<uint8_t> taken(map.internal_to_originals.size(), 0);
  for (size_t i = 0; i < entries.size();) {
    size_t j = i;
    std::vector<uint32_t> merged;
    while (j < entries.size() && std::get<0>(entries[j]) == std::get<0>(entries[i])) {
      const uint32_t c = std::get<1>(entries[j]);
      if (taken[c] != 0) invariant::fail_internal_invariant("partition class consumed twice");
      taken[c] = 1;
      auto& members = map.internal_to_originals[c];
      merged.insert(merged.end(), members.begin(), members.end());
      members.clear();
      ++j;
    }
    if (!std::is_sorted(merged.begin(), merged.end())) std::sort(merged.begin(), merged.end());
    ordered.token_bytes.push_back(std::get<0>(entries[i]));
    lists->push_back(std::move(merged));
    i = j;
  }
  ordered.original_token_ids = lists;
  const auto t_groups = Clock::now();
  const vocab::VocabPrefixTree tree = build_ordered_vocab_prefix_tree(ordered.token_bytes);
  const auto t_prefix = Clock::now();
  auto trie = runtime::DynamicMaskTrie::from_vocab_prefix_tree(tree.root);
  if (!trie) return std::unexpected(trie.error().message());
  auto shared_trie = std::make_shared<const runtime::DynamicMaskTrie>(*std::move(trie));
  const auto t_trie = Clock::now();
  auto [artifacts, cache_profile] = get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  auto base = prepared_runtime_dynamic_vocab_with_qlp(artifacts);
  if (!base) return std::unexpected(base.error().message());
  runtime::DynamicMaskVocab out;
  if (materialize_runtime_indexes) {
    auto built = runtime::DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
        shared_trie, lists, (*base)->all_original_token_words);
    if (!built) return std::unexpected(built.error().message());
    out = *std::move(built);
  } else {
    out = runtime::DynamicMaskVocab::from_materialized_ordered_for_transfer(shared_trie, lists);
  }
  const auto t_runtime = Clock::now();
  out.inherit_qlp_vocab_acceleration_without_master_from(**base);
  out.grammar_quotiented = true;
  out.source_vocab_digest = vocab_content_digest(vocab);
  const auto t_inherit = Clock::now();
  if (profile) {
    std::fputs(fmt::format("[zorvane/profile][o2_quotient_materialize] materialize_runtime_indexes={} "
                           "destructure_ms={:.3} classes_ms={:.3} groups_ms={:.3} prefix_ms={:.3} trie_ms={:.3} "
                           "runtime_ms={:.3} inherit_ms={:.3} total_ms={:.3}\n",
                           materialize_runtime_indexes, ms(t_start, t_destructure), ms(t_destructure, t_classes),
                           ms(t_classes, t_groups), ms(t_groups, t_prefix), ms(t_prefix, t_trie),
                           ms(t_trie, t_runtime), ms(t_runtime, t_inherit), ms(t_start, t_inherit))
                   .c_str(),
               stderr);
  }
  return out;
}

}  // namespace zorvane::compiler
