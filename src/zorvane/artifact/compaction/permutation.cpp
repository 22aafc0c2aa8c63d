#include "zorvane/artifact/compaction/permutation.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <chrono>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::artifact::compaction {
namespace {

using weight::CompactRangeBuilder;
using weight::PointEntry;
using weight::TokenRange;

// Joins ascending, duplicate-free values into a range set.
TokenSet join_sorted_values(std::span<const uint32_t> values) {
  weight::RangeSetBuilder builder;
  size_t i = 0;
  while (i < values.size()) {
    size_t j = i;
    while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
    builder.add(values[i], values[j]);
    i = j + 1;
  }
  return std::move(builder).finish();
}

bool pool_is_sequential() { return tbb::this_task_arena::max_concurrency() <= 1; }

// Every (new tsid, renumbered set) point of a weight under a non-identity
// tsid map, sorted by new tsid.
std::vector<PointEntry> gather_points(const Weight& weight, const PermutationContext& context,
                                      const TokenSetCache& first, const TokenSetCache& second) {
  std::vector<PointEntry> points;
  for (const weight::Run& run : weight.runs()) {
    SharedTokenSet tokens =
        context.token_identity
            ? run.tokens
            : lookup_permuted_token_set(run.tokens, run.tokens.identity(), context.token_runs,
                                        first, second);
    auto [a, b] = overlapping_runs(context.tsid_runs, run.first, run.last);
    for (size_t r = a; r < b; ++r) points.push_back({context.tsid_runs[r].target, tokens});
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const PointEntry& x, const PointEntry& y) { return x.tsid < y.tsid; });
  return points;
}

Weight permute_weight_with_bijective_tsid_perm(const Weight& weight,
                                               const PermutationContext& context,
                                               const TokenSetCache& first,
                                               const TokenSetCache& second) {
  std::vector<PointEntry> points = gather_points(weight, context, first, second);
  // The builder extends a run when the next point follows it with the same
  // (or an equal) set, and drops empty images, so the map stays canonical.
  CompactRangeBuilder builder;
  for (PointEntry& p : points) {
    if (p.tokens->is_empty()) continue;
    builder.push(p.tsid, p.tsid, std::move(p.tokens));
  }
  return std::move(builder).finish();
}

Weight permute_weight_with_general_tsid_remap(const Weight& weight,
                                              const PermutationContext& context,
                                              const TokenSetCache& first,
                                              const TokenSetCache& second) {
  std::vector<PointEntry> points = gather_points(weight, context, first, second);
  return Weight::union_sorted_point_entries(points);
}

// Token sets of the non-full, non-empty weights by identity, first seen first.
template <class Visit>
void for_each_distinct_token_set(std::span<const Weight> weights, Visit&& visit) {
  absl::flat_hash_set<uintptr_t> seen;
  for (const Weight& w : weights) {
    if (is_full_or_empty(w)) continue;
    for (const weight::Run& run : w.runs()) {
      if (seen.insert(run.tokens.identity()).second) visit(run.tokens);
    }
  }
}

}  // namespace

bool is_identity_map(std::span<const uint32_t> map) {
  for (size_t i = 0; i < map.size(); ++i) {
    if (map[i] != i) return false;
  }
  return true;
}

std::vector<PermRun> permutation_runs(std::span<const uint32_t> map) {
  std::vector<PermRun> runs;
  if (map.empty()) return runs;
  PermRun cur{0, 0, map[0]};
  for (size_t i = 1; i < map.size(); ++i) {
    if (map[i] == cur.target) {
      cur.end = static_cast<uint32_t>(i);
    } else {
      runs.push_back(cur);
      cur = PermRun{static_cast<uint32_t>(i), static_cast<uint32_t>(i), map[i]};
    }
  }
  runs.push_back(cur);
  return runs;
}

PermutationContext PermutationContext::make(std::span<const uint32_t> tsid_map,
                                            std::span<const uint32_t> token_map) {
  PermutationContext c;
  c.tsid_count = tsid_map.empty()
                     ? 0
                     : static_cast<size_t>(*std::max_element(tsid_map.begin(), tsid_map.end())) + 1;
  c.tsid_bijective = true;
  if (!tsid_map.empty()) {
    c.tsid_bijective = tsid_map.size() == c.tsid_count;
    if (c.tsid_bijective) {
      std::vector<bool> seen(c.tsid_count, false);
      for (uint32_t v : tsid_map) {
        if (seen[v]) {
          c.tsid_bijective = false;
          break;
        }
        seen[v] = true;
      }
    }
  }
  c.tsid_runs = permutation_runs(tsid_map);
  c.token_runs = permutation_runs(token_map);
  c.tsid_identity = is_identity_map(tsid_map);
  c.token_identity = is_identity_map(token_map);
  return c;
}

std::pair<size_t, size_t> overlapping_runs(std::span<const PermRun> runs, uint32_t lo,
                                           uint32_t hi) {
  auto it = std::partition_point(runs.begin(), runs.end(),
                                 [lo](const PermRun& r) { return r.end < lo; });
  size_t first = static_cast<size_t>(it - runs.begin());
  size_t last = first;
  while (last < runs.size() && runs[last].start <= hi) ++last;
  return {first, last};
}

TokenSet permute_rangeset_with_runs(const TokenSet& set, std::span<const PermRun> runs) {
  std::vector<uint32_t> targets;
  for (const TokenRange& range : set.ranges()) {
    auto [a, b] = overlapping_runs(runs, range.first, range.last);
    for (size_t r = a; r < b; ++r) targets.push_back(runs[r].target);
  }
  if (targets.size() > 1) {
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  }
  return join_sorted_values(targets);
}

SharedTokenSet lookup_permuted_token_set(const SharedTokenSet& set, uintptr_t identity,
                                         std::span<const PermRun> token_runs,
                                         const TokenSetCache& first, const TokenSetCache& second) {
  if (auto it = first.find(identity); it != first.end()) return it->second.target;
  if (auto it = second.find(identity); it != second.end()) return it->second.target;
  return weight::shared_rangeset(permute_rangeset_with_runs(*set, token_runs));
}

Weight permute_weight_with_caches(const Weight& weight, const PermutationContext& context,
                                  const TokenSetCache& first, const TokenSetCache& second) {
  if (weight.is_empty()) return Weight::empty();
  if (weight.is_full()) return Weight::all();
  if (context.tsid_identity) {
    if (context.token_identity) return weight;
    // Tsid runs are kept; images of neighbouring runs may now be equal (or
    // empty when ids fall outside the map), so the builder merges and drops
    // them to keep one canonical form per relation.
    CompactRangeBuilder builder;
    for (const weight::Run& run : weight.runs()) {
      SharedTokenSet image = lookup_permuted_token_set(run.tokens, run.tokens.identity(),
                                                       context.token_runs, first, second);
      if (image->is_empty()) continue;
      builder.push(run.first, run.last, std::move(image));
    }
    return std::move(builder).finish();
  }
  if (context.tsid_bijective) {
    return permute_weight_with_bijective_tsid_perm(weight, context, first, second);
  }
  return permute_weight_with_general_tsid_remap(weight, context, first, second);
}

TokenSetCache build_missing_global_permuted_token_cache(std::span<const Weight> weights,
                                                        const PermutationContext& context,
                                                        const TokenSetCache& known) {
  TokenSetCache cache;
  if (context.token_identity) return cache;
  std::vector<SharedTokenSet> sets;
  for_each_distinct_token_set(weights, [&](const SharedTokenSet& s) {
    if (!known.contains(s.identity())) sets.push_back(s);
  });
  const bool profile = util::switches::profile_compile_flag();
  uint64_t source_ranges = 0, overlap_runs = 0;
  auto start = std::chrono::steady_clock::now();
  if (profile) {
    for (const SharedTokenSet& s : sets) {
      source_ranges += s->range_count();
      for (const TokenRange& r : s->ranges()) {
        auto [a, b] = overlapping_runs(context.token_runs, r.first, r.last);
        overlap_runs += b - a;
      }
    }
    start = std::chrono::steady_clock::now();
  }
  std::vector<SharedTokenSet> images(sets.size());
  auto remap = [&](size_t i) {
    images[i] = weight::shared_rangeset(permute_rangeset_with_runs(*sets[i], context.token_runs));
  };
  if (pool_is_sequential() || sets.size() < 2) {
    for (size_t i = 0; i < sets.size(); ++i) remap(i);
  } else {
    tbb::parallel_for(size_t{0}, sets.size(), remap);
  }
  const double remap_ms = util::elapsed_ms(start);
  cache.reserve(sets.size());
  uint64_t output_ranges = 0;
  for (size_t i = 0; i < sets.size(); ++i) {
    output_ranges += images[i]->range_count();
    cache.emplace(sets[i].identity(), TokenSetRemap{sets[i], images[i]});
  }
  if (profile) {
    util::ProfileLine("mapped_compaction_token_remap")
        .kv("token_sets", sets.size())
        .kv("source_ranges", source_ranges)
        .kv("perm_runs", context.token_runs.size())
        .kv("overlap_runs", overlap_runs)
        .kv("output_ranges", output_ranges)
        .ms("remap_ms", remap_ms)
        .emit();
  }
  return cache;
}

PermutedWeightSet apply_permutations_to_weight_set_with_token_remaps(
    std::span<const Weight> weights, std::span<const uint32_t> tsid_map,
    std::span<const uint32_t> token_map, TokenSetCache cache) {
  const PermutationContext context = PermutationContext::make(tsid_map, token_map);
  const TokenSetCache none;
  PermutedWeightSet out;
  absl::flat_hash_set<uintptr_t> seen_results;
  for (const Weight& w : weights) {
    Weight result = permute_weight_with_caches(w, context, cache, none);
    if (seen_results.insert(result.identity()).second) out.weights.push_back(result);
    out.weight_remaps.try_emplace(w.identity(), WeightRemap{w, std::move(result)});
  }
  out.token_sets = std::move(cache);
  return out;
}

PermutedWeightSet apply_permutations_to_weight_set_with_cache(std::span<const Weight> weights,
                                                              std::span<const uint32_t> tsid_map,
                                                              std::span<const uint32_t> token_map) {
  const PermutationContext context = PermutationContext::make(tsid_map, token_map);
  TokenSetCache cache = build_missing_global_permuted_token_cache(weights, context, TokenSetCache{});
  return apply_permutations_to_weight_set_with_token_remaps(weights, tsid_map, token_map,
                                                            std::move(cache));
}

std::vector<Weight> apply_permutations_to_weight_set(std::span<const Weight> weights,
                                                     std::span<const uint32_t> tsid_map,
                                                     std::span<const uint32_t> token_map) {
  return apply_permutations_to_weight_set_with_cache(weights, tsid_map, token_map).weights;
}

std::vector<TokenSet> collect_token_sets_after_permutation(std::span<const Weight> weights,
                                                           std::span<const uint32_t> token_map) {
  const std::vector<PermRun> runs = permutation_runs(token_map);
  absl::flat_hash_map<uintptr_t, size_t> memo;  // source identity -> index in `images`
  std::vector<TokenSet> images;
  absl::flat_hash_set<std::vector<std::pair<uint32_t, uint32_t>>> keys;
  std::vector<TokenSet> out;
  std::vector<SharedTokenSet> held;  // keeps memo keys alive for the call
  for (const Weight& w : weights) {
    if (is_full_or_empty(w)) continue;
    for (const weight::Run& run : w.runs()) {
      auto [it, inserted] = memo.try_emplace(run.tokens.identity(), images.size());
      if (inserted) {
        held.push_back(run.tokens);
        images.push_back(permute_rangeset_with_runs(*run.tokens, runs));
      }
      const TokenSet& image = images[it->second];
      std::vector<std::pair<uint32_t, uint32_t>> key;
      key.reserve(image.range_count());
      for (const TokenRange& r : image.ranges()) key.emplace_back(r.first, r.last);
      if (keys.insert(std::move(key)).second) out.push_back(image);
    }
  }
  return out;
}

void apply_perm_to_id_map(ManyToOneIdMap& id_map, std::span<const uint32_t> class_map,
                          size_t new_count) {
  for (uint32_t& c : id_map.original_to_internal) {
    if (c != kUnmapped && c < class_map.size()) c = class_map[c];
  }
  const size_t old_count = id_map.internal_to_originals.size();
  std::vector<std::vector<uint32_t>> members(new_count);
  std::vector<uint32_t> reps(new_count, kUnmapped);
  bool singletons = id_map.representative_original_ids.size() == old_count;
  for (size_t c = 0; singletons && c < old_count; ++c) {
    if (id_map.internal_to_originals[c].size() > 1) singletons = false;
  }
  const size_t limit = std::min(old_count, class_map.size());
  for (size_t c = 0; c < limit; ++c) {
    const uint32_t n = class_map[c];
    if (n >= new_count) continue;
    if (singletons && id_map.internal_to_originals[c].empty()) continue;
    ZORVANE_ASSERT(c < id_map.representative_original_ids.size(),
                   "id map class {} has no representative slot", c);
    auto& list = members[n];
    const auto& old = id_map.internal_to_originals[c];
    list.insert(list.end(), old.begin(), old.end());
    if (reps[n] == kUnmapped) reps[n] = id_map.representative_original_ids[c];
  }
  id_map.internal_to_originals = std::move(members);
  id_map.representative_original_ids = std::move(reps);
}

}  // namespace zorvane::artifact::compaction
