// The constraint's own dynamic-mask vocabulary: a partitioned byte trie over
// its distinct token byte strings and an alias store mapping each string
// back to every token id that carries it.
#include <fmt/format.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {
namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Unsigned lexicographic order, a proper prefix first.
int compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

Result<DynamicMaskVocab> build_dynamic_mask_vocab(const Constraint& constraint, const CharTypeClassifier& classify) {
  const bool profile =
      util::switches::profile_compile() || util::switches::profile_compile_summary();
  const auto t0 = Clock::now();

  std::vector<std::pair<uint32_t, std::span<const uint8_t>>> tokens;
  constraint.for_each_token_bytes([&](uint32_t id, std::span<const uint8_t> b) { tokens.emplace_back(id, b); });
  const auto t1 = Clock::now();

  // Keys (bytes, id) are unique, so the parallel and the sequential sort
  // give one order.
  auto by_bytes_then_id = [](const auto& a, const auto& b) {
    const int c = compare_bytes(a.second, b.second);
    return c != 0 ? c < 0 : a.first < b.first;
  };
  if (tbb::this_task_arena::max_concurrency() > 1) {
    tbb::parallel_sort(tokens.begin(), tokens.end(), by_bytes_then_id);
  } else {
    std::sort(tokens.begin(), tokens.end(), by_bytes_then_id);
  }
  const auto t2 = Clock::now();

  std::vector<std::optional<PackedDynamicMaskTokenAliases>> aliases;
  std::vector<PartitionedTokenRef> refs;
  size_t alias_many = 0;
  for (size_t i = 0; i < tokens.size();) {
    size_t j = i + 1;
    while (j < tokens.size() && compare_bytes(tokens[j].second, tokens[i].second) == 0) ++j;
    if (j - i == 1) {
      aliases.emplace_back(tokens[i].first);
    } else {
      std::vector<uint32_t> ids;
      for (size_t k = i; k < j; ++k) ids.push_back(tokens[k].first);
      aliases.emplace_back(std::move(ids));
      ++alias_many;
    }
    const auto& bytes = tokens[i].second;
    refs.push_back({static_cast<uint32_t>(aliases.size() - 1),
                    static_cast<uint16_t>(bytes.empty() ? 0 : classify(bytes)), bytes});
    i = j;
  }
  const auto t3 = Clock::now();

  std::sort(refs.begin(), refs.end(), [](const PartitionedTokenRef& a, const PartitionedTokenRef& b) {
    if (a.bytes.empty() != b.bytes.empty()) return a.bytes.empty();
    if (a.partition_key != b.partition_key) return a.partition_key < b.partition_key;
    const int c = compare_bytes(a.bytes, b.bytes);
    return c != 0 ? c < 0 : a.token_id < b.token_id;
  });
  auto trie = DynamicMaskTrie::from_partitioned_token_refs(refs);
  if (!trie) return std::unexpected(trie.error());
  const auto t4 = Clock::now();

  if (profile) {
    const size_t table_size = constraint.packed_token_bytes   ? constraint.packed_token_bytes->count()
                              : constraint.token_bytes ? constraint.token_bytes->size()
                                                       : 0;
    std::fprintf(stderr, "%s",
                 fmt::format("[zorvane/profile][runtime_dynamic_vocab] tokens={} unique_bytes={} aliases={} "
                             "alias_many={} collect_ms={:.3f} sort_ms={:.3f} aliases_ms={:.3f} trie_ms={:.3f} "
                             "trie_nodes={} trie_edges={} trie_bytes={} total_ms={:.3f}\n",
                             table_size, aliases.size(), aliases.size(), alias_many, ms_between(t0, t1),
                             ms_between(t1, t2), ms_between(t2, t3), ms_between(t3, t4), trie->nodes.size(),
                             trie->edges.size(), trie->edge_bytes.size(), ms_between(t0, Clock::now()))
                     .c_str());
  }
  PackedAliases store{
      std::make_shared<const std::vector<std::optional<PackedDynamicMaskTokenAliases>>>(std::move(aliases))};
  return DynamicMaskVocab::from_alias_store_with_slices(std::make_shared<const DynamicMaskTrie>(*std::move(trie)),
                                                        std::move(store), std::nullopt);
}

}  // namespace zorvane::runtime
