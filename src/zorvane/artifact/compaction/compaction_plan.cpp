#include "zorvane/artifact/compaction/compaction_plan.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "zorvane/artifact/compaction/dimension_compaction.hpp"
#include "zorvane/artifact/compaction/permutation.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::artifact::compaction {
namespace {

bool profile_compile_enabled() { return util::switches::profile_compile_flag(); }

// The referenced weights by identity, first seen first.
template <class Ptr>
std::vector<Weight> distinct_weights(std::span<Ptr const> refs) {
  absl::flat_hash_set<uintptr_t> seen;
  std::vector<Weight> out;
  for (const Weight* w : refs) {
    if (seen.insert(w->identity()).second) out.push_back(*w);
  }
  return out;
}

std::vector<const Weight*> as_const(std::span<Weight* const> refs) {
  return {refs.begin(), refs.end()};
}

}  // namespace

StorageCounts count_unique_storage_for_weight_refs(std::span<const Weight* const> refs) {
  StorageCounts counts;
  absl::flat_hash_set<uintptr_t> weights;
  absl::flat_hash_set<uintptr_t> sets;
  for (const Weight* w : refs) {
    if (!weights.insert(w->identity()).second) continue;
    counts.entries += w->run_count();
    for (const weight::Run& run : w->runs()) {
      if (sets.insert(run.tokens.identity()).second) counts.token_ranges += run.tokens->range_count();
    }
  }
  return counts;
}

StorageCounts count_interned_ranges_for_weight_refs(std::span<const Weight* const> refs) {
  return count_unique_storage_for_weight_refs(refs);
}

CompactPlan plan_compaction_for_weight_refs(std::span<const Weight* const> refs,
                                            const InternalIdMap& id_map, bool expensive_layout,
                                            bool reorder, bool fuse_tokens, bool keep_tsids) {
  const bool profile = profile_compile_enabled();
  const auto total_start = std::chrono::steady_clock::now();
  const size_t tsids_before = id_map.tokenizer_states.internal_to_originals.size();
  const size_t tokens_before = id_map.num_internal_tokens();

  auto step = std::chrono::steady_clock::now();
  std::vector<Weight> distinct = distinct_weights(refs);
  const double unique_ms = util::elapsed_ms(step);

  step = std::chrono::steady_clock::now();
  auto build = [&] {
    return build_dimension_compaction(distinct, refs.size(), tsids_before, tokens_before,
                                      expensive_layout, reorder, fuse_tokens, keep_tsids);
  };
  DimensionCompaction built = expensive_layout ? run_with_compaction_thread_pool(build) : build();
  const double build_ms = util::elapsed_ms(step);

  CompactPlan plan(std::move(built));
  if (profile) {
    util::ProfileLine("mapped_compaction_plan")
        .kv("weights", refs.size())
        .kv("unique_weights", distinct.size())
        .kv("tsids_before", tsids_before)
        .kv("tsids_after", plan.tsids_after)
        .kv("tokens_before", tokens_before)
        .kv("tokens_after", plan.tokens_after)
        .kv("expensive_layout", expensive_layout)
        .ms("unique_ms", unique_ms)
        .ms("build_ms", build_ms)
        .ms("total_ms", util::elapsed_ms(total_start))
        .emit();
  }
  return plan;
}

void materialize_deferred_tokens_with_perm(InternalIdMap& id_map,
                                           std::span<const uint32_t> token_perm,
                                           size_t tokens_after) {
  const std::vector<uint32_t>& deferred = *id_map.deferred_vocab_singleton_original_ids;
  ManyToOneIdMap map;
  if (!deferred.empty()) {
    const uint32_t max_original = *std::max_element(deferred.begin(), deferred.end());
    map.original_to_internal.assign(static_cast<size_t>(max_original) + 1, kUnmapped);
  }
  map.internal_to_originals.resize(tokens_after);
  map.representative_original_ids.assign(tokens_after, kUnmapped);
  for (size_t k = 0; k < deferred.size(); ++k) {
    if (k >= token_perm.size()) break;
    const uint32_t t = token_perm[k];
    if (t >= tokens_after) continue;
    const uint32_t original = deferred[k];
    map.original_to_internal[original] = t;
    map.internal_to_originals[t].push_back(original);
    if (map.representative_original_ids[t] == kUnmapped) map.representative_original_ids[t] = original;
  }
  id_map.vocab_tokens = std::move(map);
  id_map.deferred_vocab_singleton_original_ids.reset();
}

CompactReport apply_compaction_plan_to_weight_refs(std::span<Weight* const> refs,
                                                   InternalIdMap& id_map, bool collect_stats,
                                                   const CompactPlan& plan) {
  const bool profile = profile_compile_enabled();
  const auto total_start = std::chrono::steady_clock::now();
  const size_t tsids_before = id_map.tokenizer_states.internal_to_originals.size();
  const size_t tokens_before = id_map.num_internal_tokens();

  // A plan fits only the id map it was made for.
  ZORVANE_ASSERT(plan.tsid_perm.size() == tsids_before,
                 "compaction plan has {} tsid entries for an id map of {} tsids",
                 plan.tsid_perm.size(), tsids_before);
  ZORVANE_ASSERT(plan.token_perm.size() == tokens_before,
                 "compaction plan has {} token entries for an id map of {} tokens",
                 plan.token_perm.size(), tokens_before);
  for (uint32_t t : plan.tsid_perm) {
    ZORVANE_ASSERT(t < plan.tsids_after, "compaction plan tsid {} beyond {}", t, plan.tsids_after);
  }
  for (uint32_t t : plan.token_perm) {
    ZORVANE_ASSERT(t < plan.tokens_after, "compaction plan token {} beyond {}", t,
                   plan.tokens_after);
  }

  const bool stats = collect_stats && refs.size() <= kMaxStatsWeightRefs;
  auto step = std::chrono::steady_clock::now();
  uint64_t token_ranges_before = 0;
  if (stats) token_ranges_before = count_unique_storage_for_weight_refs(as_const(refs)).token_ranges;
  const double storage_before_ms = stats ? util::elapsed_ms(step) : 0.0;

  step = std::chrono::steady_clock::now();
  std::vector<Weight> distinct = distinct_weights(refs);
  const size_t unique_weights = distinct.size();
  const double unique_ms = util::elapsed_ms(step);

  const bool tsid_identity = is_identity_map(plan.tsid_perm);
  const bool token_identity = is_identity_map(plan.token_perm);
  const bool unchanged = plan.tsids_after == tsids_before && tsid_identity &&
                         plan.tokens_after == tokens_before && token_identity;

  step = std::chrono::steady_clock::now();
  if (!unchanged) {
    static const PrecomputedTokenCompaction kNoPrecomputed;
    const PrecomputedTokenCompaction& pre = plan.precomputed ? *plan.precomputed : kNoPrecomputed;
    const auto detail_start = std::chrono::steady_clock::now();
    const PermutationContext context = PermutationContext::make(plan.tsid_perm, plan.token_perm);
    const WeightRemaps* direct = context.tsid_identity ? &pre.weight_remaps : nullptr;
    std::optional<PermutationContext> tsid_only;
    if (!context.tsid_identity && !context.token_identity) {
      std::vector<uint32_t> identity(plan.token_perm.size());
      std::iota(identity.begin(), identity.end(), 0u);
      tsid_only = PermutationContext::make(plan.tsid_perm, identity);
    }
    auto has_planned_remap = [&](const Weight& w) {
      if (direct != nullptr && direct->contains(w.identity())) return true;
      return tsid_only.has_value() && pre.weight_remaps.contains(w.identity());
    };
    bool need_fallback = false;
    if (!context.token_identity) {
      need_fallback = std::any_of(distinct.begin(), distinct.end(),
                                  [&](const Weight& w) { return !has_planned_remap(w); });
    }
    auto fallback_start = std::chrono::steady_clock::now();
    TokenSetCache fallback;
    if (need_fallback) {
      fallback = build_missing_global_permuted_token_cache(distinct, context, pre.token_sets);
    }
    const double fallback_cache_ms = util::elapsed_ms(fallback_start);

    auto transform_start = std::chrono::steady_clock::now();
    const TokenSetCache none;
    std::vector<Weight> results(distinct.size());
    auto transform = [&](size_t i) {
      const Weight& w = distinct[i];
      if (direct != nullptr) {
        if (auto it = direct->find(w.identity()); it != direct->end()) {
          results[i] = it->second.target;
          return;
        }
      }
      if (tsid_only) {
        if (auto it = pre.weight_remaps.find(w.identity()); it != pre.weight_remaps.end()) {
          results[i] = permute_weight_with_caches(it->second.target, *tsid_only, none, none);
          return;
        }
      }
      results[i] = permute_weight_with_caches(w, context, pre.token_sets, fallback);
    };
    if (tbb::this_task_arena::max_concurrency() <= 1 || distinct.size() < 2) {
      for (size_t i = 0; i < distinct.size(); ++i) transform(i);
    } else {
      tbb::parallel_for(size_t{0}, distinct.size(), transform);
    }
    const double transform_ms = util::elapsed_ms(transform_start);

    auto map_start = std::chrono::steady_clock::now();
    absl::flat_hash_map<uintptr_t, size_t> index;
    index.reserve(distinct.size());
    for (size_t i = 0; i < distinct.size(); ++i) index.emplace(distinct[i].identity(), i);
    const double map_ms = util::elapsed_ms(map_start);

    auto writeback_start = std::chrono::steady_clock::now();
    for (Weight* ref : refs) {
      if (auto it = index.find(ref->identity()); it != index.end()) *ref = results[it->second];
    }
    const double writeback_ms = util::elapsed_ms(writeback_start);
    if (profile) {
      util::ProfileLine("mapped_compaction_apply_detail")
          .kv("weights", refs.size())
          .kv("unique_weights", distinct.size())
          .kv("planned_token_sets", pre.token_sets.size())
          .kv("planned_weight_remaps", pre.weight_remaps.size())
          .kv("direct_weight_remaps", direct != nullptr)
          .kv("fallback_token_sets", fallback.size())
          .ms("fallback_cache_ms", fallback_cache_ms)
          .ms("transform_ms", transform_ms)
          .ms("map_ms", map_ms)
          .ms("writeback_ms", writeback_ms)
          .ms("total_ms", util::elapsed_ms(detail_start))
          .emit();
    }
  }
  const double apply_weights_ms = util::elapsed_ms(step);
  distinct.clear();  // the old weights are released with the references

  step = std::chrono::steady_clock::now();
  if (plan.tsids_after != tsids_before || !tsid_identity) {
    apply_perm_to_id_map(id_map.tokenizer_states, plan.tsid_perm, plan.tsids_after);
  }
  if (plan.tokens_after != tokens_before || !token_identity) {
    if (id_map.deferred_vocab_singleton_original_ids) {
      materialize_deferred_tokens_with_perm(id_map, plan.token_perm, plan.tokens_after);
    } else {
      apply_perm_to_id_map(id_map.vocab_tokens, plan.token_perm, plan.tokens_after);
    }
  }
  const double apply_id_map_ms = util::elapsed_ms(step);

  step = std::chrono::steady_clock::now();
  uint64_t token_ranges_after = 0;
  if (stats) token_ranges_after = count_unique_storage_for_weight_refs(as_const(refs)).token_ranges;
  const double storage_after_ms = stats ? util::elapsed_ms(step) : 0.0;

  if (profile) {
    util::ProfileLine("mapped_compaction_apply")
        .kv("weights", refs.size())
        .kv("unique_weights", unique_weights)
        .kv("tsids_before", tsids_before)
        .kv("tsids_after", plan.tsids_after)
        .kv("tokens_before", tokens_before)
        .kv("tokens_after", plan.tokens_after)
        .ms("storage_before_ms", storage_before_ms)
        .ms("unique_ms", unique_ms)
        .ms("apply_weights_ms", apply_weights_ms)
        .ms("apply_id_map_ms", apply_id_map_ms)
        .ms("storage_after_ms", storage_after_ms)
        .ms("total_ms", util::elapsed_ms(total_start))
        .emit();
  }

  CompactReport report;
  if (stats) {
    report.stats = CompactStats{tsids_before,        plan.tsids_after,  tokens_before,
                                plan.tokens_after,   token_ranges_before, token_ranges_after};
  }
  report.tsid_perm = plan.tsid_perm;
  report.token_perm = plan.token_perm;
  return report;
}

}  // namespace zorvane::artifact::compaction
