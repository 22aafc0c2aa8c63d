// Weight remapping through local-to-common tables.
#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "zorvane/artifact/reconcile.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::artifact {
namespace {

using weight::Run;
using weight::SharedTokenSet;
using weight::TokenRange;
using weight::TokenSet;

// Presence switches, read on every call.
bool profile_weight_remap() {
  return util::switches::profile_compile_summary() || util::switches::profile_compose();
}
bool validate_global_token_remap_cache() {
  return util::switches::validate_global_token_remap_cache();
}

constexpr size_t kParallelUniqueWeights = 128;
// The range route of the precomputed token remap: at least this many
// distinct sets holding at least this many tokens in all.
constexpr size_t kRangeRouteSets = 128;
constexpr uint64_t kRangeRouteTokens = 8192;

// Source token-set identity -> (source kept alive, image).
using TokenSetCache = absl::flat_hash_map<uintptr_t, std::pair<SharedTokenSet, SharedTokenSet>>;

bool is_identity(const LocalToCommonTable& table, uint64_t count) {
  if (table.size() != count) return false;
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].size() != 1 || table[i][0] != i) return false;
  }
  return true;
}

// Last index of `size` ids that a range ending at `last` can reach, or
// nullopt when the range starts past the table.
std::optional<uint32_t> clamp_last(uint32_t first, uint32_t last, size_t size) {
  if (first >= size) return std::nullopt;
  return static_cast<uint32_t>(std::min<uint64_t>(last, size - 1));
}

SharedTokenSet remap_token_set_with_general_map(const TokenSet& set,
                                                const LocalToCommonTable& tokens) {
  std::vector<uint32_t> values;
  for (const TokenRange& r : set.ranges()) {
    const auto last = clamp_last(r.first, r.last, tokens.size());
    if (!last) continue;
    for (uint64_t t = r.first; t <= *last; ++t) {
      values.insert(values.end(), tokens[t].begin(), tokens[t].end());
    }
  }
  return weight::shared_rangeset(TokenSet::from_values(values));
}

SharedTokenSet remap_token_set_with_injective_map(const TokenSet& set,
                                                  const InjectiveLocalMap& map) {
  std::vector<uint32_t> values;
  for (const TokenRange& r : set.ranges()) {
    const auto last = clamp_last(r.first, r.last, map.local_to_common.size());
    if (!last) continue;
    for (uint64_t t = r.first; t <= *last; ++t) {
      if (map.local_to_common[t] != kUnmapped) values.push_back(map.local_to_common[t]);
    }
  }
  return weight::shared_rangeset(TokenSet::from_values(values));
}

// Images of local ids [first, last] under a run form, appended to `out`.
// A range reaching past the table keeps the part that lies inside it: ids
// past the table have no common counterpart and add nothing, which is what
// every other route does with them.
void append_run_images(uint32_t first, uint32_t last, const DisjointRunLocalMap& map,
                       std::vector<TokenRange>& out) {
  if (map.contiguous) {
    const auto& c = *map.contiguous;
    const auto hi = clamp_last(first, last, c.prev_end.size());
    if (!hi) return;
    const uint32_t start = c.next_start[first];
    const uint32_t end = c.prev_end[*hi];
    if (start != kUnmapped && end != kUnmapped && end >= start) out.push_back({start, end});
    return;
  }
  const auto hi = clamp_last(first, last, map.runs.size());
  if (!hi) return;
  for (uint64_t t = first; t <= *hi; ++t) {
    for (const auto& [a, b] : map.runs[t]) out.push_back({a, b});
  }
}

SharedTokenSet remap_token_set_with_disjoint_runs_uncached(const TokenSet& set,
                                                           const DisjointRunLocalMap& map) {
  std::vector<TokenRange> ranges;
  for (const TokenRange& r : set.ranges()) append_run_images(r.first, r.last, map, ranges);
  return weight::shared_rangeset(TokenSet::from_ranges(ranges));
}

struct RemapContext {
  const LocalToCommonTable& tsids;
  const LocalToCommonTable& tokens;
  uint32_t tsid_count;
  bool identity_tsids;
  std::optional<InjectiveLocalMap> tsid_injective;
  std::optional<DisjointRunLocalMap> tsid_runs;
  std::optional<InjectiveLocalMap> token_injective;
  std::optional<DisjointRunLocalMap> token_runs;
  // Built once per call when both run forms exist, then only read.
  const TokenSetCache* precomputed = nullptr;
};

// The image of one token set for the identity, injective and run routes.
SharedTokenSet token_image(const SharedTokenSet& set, const RemapContext& ctx,
                           TokenSetCache& cache) {
  if (ctx.precomputed != nullptr) {
    auto it = ctx.precomputed->find(set.identity());
    ZORVANE_ASSERT(it != ctx.precomputed->end(),
                   "precomputed token remap must cover every source token set");
    return it->second.second;
  }
  auto it = cache.find(set.identity());
  if (it != cache.end()) return it->second.second;
  SharedTokenSet image =
      ctx.token_injective ? remap_token_set_with_injective_map(*set, *ctx.token_injective)
      : ctx.token_runs    ? remap_token_set_with_disjoint_runs_uncached(*set, *ctx.token_runs)
                          : remap_token_set_with_general_map(*set, ctx.tokens);
  cache.emplace(set.identity(), std::pair{set, image});
  return image;
}

Weight from_runs(std::vector<Run>& runs, bool sorted) {
  if (runs.empty()) return Weight::empty();
  if (!sorted) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
  }
  return Weight::from_tsid_runs_shared(std::move(runs));
}

Weight remap_weight_with_identity_tsids(const Weight& w, const RemapContext& ctx,
                                        TokenSetCache& cache) {
  if (w.is_empty() || w.is_full()) return w;
  return Weight::remap_token_sets_preserving_tsid_ranges(
      w, [&](const SharedTokenSet& s) { return token_image(s, ctx, cache); });
}

Weight remap_weight_with_injective_maps(const Weight& w, const RemapContext& ctx,
                                        TokenSetCache& cache) {
  if (w.is_empty() || w.is_full()) return w;
  const auto& map = ctx.tsid_injective->local_to_common;
  std::vector<Run> points;
  for (const Run& r : w.runs()) {
    const auto last = clamp_last(r.first, r.last, map.size());
    if (!last) continue;
    SharedTokenSet image;
    bool have_image = false;
    for (uint64_t s = r.first; s <= *last; ++s) {
      const uint32_t c = map[s];
      if (c == kUnmapped) continue;
      if (!have_image) {
        image = token_image(r.tokens, ctx, cache);
        have_image = true;
        if (image->is_empty()) break;
      }
      points.push_back(Run{c, c, image});
    }
  }
  return from_runs(points, ctx.tsid_injective->increasing);
}

std::optional<Weight> remap_weight_with_disjoint_tsid_runs(const Weight& w,
                                                           const RemapContext& ctx,
                                                           TokenSetCache& cache) {
  if (w.is_empty()) return w;
  if (w.is_full()) return std::nullopt;
  std::vector<Run> runs;
  std::vector<TokenRange> images;
  for (const Run& r : w.runs()) {
    SharedTokenSet image = token_image(r.tokens, ctx, cache);
    if (image->is_empty()) continue;
    images.clear();
    append_run_images(r.first, r.last, *ctx.tsid_runs, images);
    for (const TokenRange& c : images) runs.push_back(Run{c.first, c.last, image});
  }
  return from_runs(runs, ctx.tsid_runs->monotone || runs.size() <= 1);
}

Weight remap_weight_general(const Weight& w, const RemapContext& ctx) {
  if (w.is_empty()) return w;
  if (w.is_full()) {
    std::vector<uint32_t> all_tokens, all_tsids;
    for (const auto& list : ctx.tokens) all_tokens.insert(all_tokens.end(), list.begin(), list.end());
    for (const auto& list : ctx.tsids) {
      for (uint32_t c : list) {
        if (c < ctx.tsid_count) all_tsids.push_back(c);
      }
    }
    if (all_tokens.empty() || all_tsids.empty()) return Weight::empty();
    SharedTokenSet tokens = weight::shared_rangeset(TokenSet::from_values(all_tokens));
    std::sort(all_tsids.begin(), all_tsids.end());
    all_tsids.erase(std::unique(all_tsids.begin(), all_tsids.end()), all_tsids.end());
    std::vector<Run> runs;
    for (uint32_t c : all_tsids) runs.push_back(Run{c, c, tokens});
    return Weight::from_tsid_runs_shared(std::move(runs));
  }
  std::vector<std::optional<SharedTokenSet>> slots(ctx.tsid_count);
  TokenSetCache cache;
  bool written = false;
  for (const Run& r : w.runs()) {
    auto it = cache.find(r.tokens.identity());
    if (it == cache.end()) {
      it = cache.emplace(r.tokens.identity(),
                         std::pair{r.tokens, remap_token_set_with_general_map(*r.tokens, ctx.tokens)})
               .first;
    }
    const SharedTokenSet& image = it->second.second;
    if (image->is_empty()) continue;
    const auto last = clamp_last(r.first, r.last, ctx.tsids.size());
    if (!last) continue;
    for (uint64_t s = r.first; s <= *last; ++s) {
      for (uint32_t c : ctx.tsids[s]) {
        if (c >= ctx.tsid_count) continue;
        auto& slot = slots[c];
        slot = slot ? weight::shared_token_union(*slot, image) : image;
        written = true;
      }
    }
  }
  if (!written) return Weight::empty();
  std::vector<Run> runs;
  for (uint32_t c = 0; c < slots.size(); ++c) {
    if (!slots[c] || (*slots[c])->is_empty()) continue;
    if (!runs.empty() && runs.back().last + 1 == c &&
        (runs.back().tokens.same(*slots[c]) || *runs.back().tokens == **slots[c])) {
      runs.back().last = c;
    } else {
      runs.push_back(Run{c, c, *slots[c]});
    }
  }
  return Weight::from_tsid_runs_shared(std::move(runs));
}

Weight remap_one(const Weight& w, const RemapContext& ctx) {
  TokenSetCache cache;
  if (ctx.identity_tsids) return remap_weight_with_identity_tsids(w, ctx, cache);
  if (ctx.tsid_injective && ctx.token_injective && !w.is_full()) {
    return remap_weight_with_injective_maps(w, ctx, cache);
  }
  if (w.is_full() || !ctx.tsid_runs) return remap_weight_general(w, ctx);
  if (auto r = remap_weight_with_disjoint_tsid_runs(w, ctx, cache)) return *r;
  return remap_weight_general(w, ctx);
}

std::vector<Weight> remap_all(const std::vector<Weight>& unique, const RemapContext& ctx,
                              bool parallel) {
  std::vector<Weight> out(unique.size());
  if (parallel) {
    tbb::parallel_for(size_t{0}, unique.size(), [&](size_t i) { out[i] = remap_one(unique[i], ctx); });
  } else {
    for (size_t i = 0; i < unique.size(); ++i) out[i] = remap_one(unique[i], ctx);
  }
  return out;
}

uint32_t common_count_of(const LocalToCommonTable& table) {
  uint64_t count = 0;
  for (const auto& list : table) {
    for (uint32_t c : list) count = std::max<uint64_t>(count, uint64_t{c} + 1);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(count, kUnmapped));
}

}  // namespace

std::optional<InjectiveLocalMap> InjectiveLocalMap::from_local_to_common(
    const LocalToCommonTable& table, uint32_t count) {
  InjectiveLocalMap out;
  out.local_to_common.assign(table.size(), kUnmapped);
  std::vector<bool> seen(count, false);
  uint32_t previous = kUnmapped;
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& list = table[i];
    if (list.empty()) continue;
    if (list.size() > 1 || list[0] >= count || seen[list[0]]) return std::nullopt;
    seen[list[0]] = true;
    if (previous != kUnmapped && previous >= list[0]) out.increasing = false;
    previous = list[0];
    out.local_to_common[i] = list[0];
  }
  return out;
}

std::optional<DisjointRunLocalMap> DisjointRunLocalMap::from_local_to_common(
    const LocalToCommonTable& table, uint32_t count) {
  DisjointRunLocalMap out;
  out.runs.resize(table.size());
  std::vector<bool> seen(count, false);
  bool have_previous = false;
  uint32_t previous_last = 0;
  bool single_runs = true;
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& list = table[i];
    if (list.empty()) continue;
    for (size_t k = 0; k < list.size(); ++k) {
      const uint32_t c = list[k];
      if (c >= count || seen[c]) return std::nullopt;
      seen[c] = true;
      if (k > 0 && c <= list[k - 1]) out.monotone = false;
      auto& runs = out.runs[i];
      if (k > 0 && list[k - 1] != kUnmapped && c == list[k - 1] + 1) {
        runs.back().second = c;
      } else {
        runs.emplace_back(c, c);
      }
    }
    if (have_previous && list.front() <= previous_last) out.monotone = false;
    have_previous = true;
    previous_last = list.back();
    single_runs = single_runs && out.runs[i].size() <= 1;
  }
  if (!out.monotone || !single_runs) return out;
  // Every non-empty run must start right after the previous one ends.
  bool tiled = true;
  std::optional<uint32_t> end_so_far;
  for (const auto& runs : out.runs) {
    if (runs.empty()) continue;
    if (end_so_far && runs[0].first != *end_so_far + 1) tiled = false;
    end_so_far = runs[0].second;
  }
  if (!tiled) return out;
  Contiguous c;
  const size_t n = out.runs.size();
  c.next_start.assign(n, kUnmapped);
  c.prev_end.assign(n, kUnmapped);
  uint32_t next = kUnmapped;
  for (size_t i = n; i-- > 0;) {
    if (!out.runs[i].empty()) next = out.runs[i][0].first;
    c.next_start[i] = next;
  }
  uint32_t prev = kUnmapped;
  for (size_t i = 0; i < n; ++i) {
    if (!out.runs[i].empty()) prev = out.runs[i][0].second;
    c.prev_end[i] = prev;
  }
  out.contiguous = std::move(c);
  return out;
}

void remap_weights_with_maps(std::span<Weight* const> weights, const LocalToCommonTable& tsids,
                             const LocalToCommonTable& tokens, uint32_t common_tsid_count) {
  const bool profile = profile_weight_remap();
  const auto total_start = std::chrono::steady_clock::now();
  const uint32_t common_token_count = common_count_of(tokens);
  RemapContext ctx{tsids, tokens, common_tsid_count, is_identity(tsids, common_tsid_count)};
  const bool identity_tokens = is_identity(tokens, common_token_count);
  if (ctx.identity_tsids && identity_tokens) {
    if (profile) {
      util::ProfileLine("token_run_reconcile")
          .kv("weights", weights.size())
          .kv("identity_tsids", "true")
          .kv("identity_tokens", "true")
          .kv("action", "skip")
          .ms("total_ms", util::ms_since(total_start))
          .emit();
    }
    return;
  }
  ctx.tsid_injective = InjectiveLocalMap::from_local_to_common(tsids, common_tsid_count);
  ctx.tsid_runs = DisjointRunLocalMap::from_local_to_common(tsids, common_tsid_count);
  ctx.token_injective = InjectiveLocalMap::from_local_to_common(tokens, common_token_count);
  ctx.token_runs = DisjointRunLocalMap::from_local_to_common(tokens, common_token_count);

  // Distinct weights by identity, in order of first occurrence.
  std::vector<Weight> unique;
  std::vector<uint32_t> position(weights.size());
  {
    absl::flat_hash_map<uintptr_t, uint32_t> index;
    for (size_t i = 0; i < weights.size(); ++i) {
      auto [it, fresh] =
          index.try_emplace(weights[i]->identity(), static_cast<uint32_t>(unique.size()));
      if (fresh) unique.push_back(*weights[i]);
      position[i] = it->second;
    }
  }

  const bool pool = weighted_automata::pool_is_parallel();
  const auto precompute_start = std::chrono::steady_clock::now();
  TokenSetCache precomputed;
  const bool have_precomputed = ctx.tsid_runs && ctx.token_runs;
  if (have_precomputed) {
    std::vector<SharedTokenSet> sets;
    for (const Weight& w : unique) {
      for (const Run& r : w.runs()) {
        if (!w.is_full() && !precomputed.contains(r.tokens.identity())) {
          precomputed.emplace(r.tokens.identity(), std::pair{r.tokens, SharedTokenSet{}});
          sets.push_back(r.tokens);
        }
      }
    }
    std::vector<SharedTokenSet> images(sets.size());
    uint64_t total_tokens = 0, total_ranges = 0;
    for (const auto& set : sets) {
      total_tokens += set->len();
      total_ranges += set->range_count();
    }
    if (sets.size() >= kRangeRouteSets && total_tokens >= kRangeRouteTokens &&
        total_tokens > 4 * total_ranges) {
      // Many large sets of long ranges: map each distinct local range once.
      std::vector<std::pair<uint32_t, uint32_t>> ranges;
      for (const auto& set : sets) {
        for (const TokenRange& r : set->ranges()) ranges.emplace_back(r.first, r.last);
      }
      std::sort(ranges.begin(), ranges.end());
      ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
      std::vector<std::vector<TokenRange>> range_images(ranges.size());
      auto range_image = [&](size_t i) {
        append_run_images(ranges[i].first, ranges[i].second, *ctx.token_runs, range_images[i]);
      };
      if (pool && ranges.size() >= kParallelUniqueWeights) {
        tbb::parallel_for(size_t{0}, ranges.size(), range_image);
      } else {
        for (size_t i = 0; i < ranges.size(); ++i) range_image(i);
      }
      auto image_of = [&](size_t i) {
        std::vector<TokenRange> out;
        for (const TokenRange& r : sets[i]->ranges()) {
          const std::pair<uint32_t, uint32_t> key{r.first, r.last};
          const auto it = std::lower_bound(ranges.begin(), ranges.end(), key);
          ZORVANE_ASSERT(it != ranges.end() && *it == key,
                         "precomputed token-range remap must cover every source range");
          const auto& image = range_images[it - ranges.begin()];
          out.insert(out.end(), image.begin(), image.end());
        }
        images[i] = weight::shared_rangeset(TokenSet::from_ranges(out));
      };
      if (pool) {
        tbb::parallel_for(size_t{0}, sets.size(), image_of);
      } else {
        for (size_t i = 0; i < sets.size(); ++i) image_of(i);
      }
    } else {
      auto image_of = [&](size_t i) {
        images[i] = remap_token_set_with_disjoint_runs_uncached(*sets[i], *ctx.token_runs);
      };
      if (pool && sets.size() >= kParallelUniqueWeights) {
        tbb::parallel_for(size_t{0}, sets.size(), image_of);
      } else {
        for (size_t i = 0; i < sets.size(); ++i) image_of(i);
      }
    }
    for (size_t i = 0; i < sets.size(); ++i) precomputed[sets[i].identity()].second = images[i];
    ctx.precomputed = &precomputed;
  }
  const double precompute_ms = util::ms_since(precompute_start);

  const auto remap_start = std::chrono::steady_clock::now();
  const bool parallel =
      pool && (unique.size() >= kParallelUniqueWeights ||
               (have_precomputed &&
                unique.size() >= static_cast<size_t>(tbb::this_task_arena::max_concurrency())));
  std::vector<Weight> images = remap_all(unique, ctx, parallel);
  const double remap_ms = util::ms_since(remap_start);

  if (have_precomputed && validate_global_token_remap_cache()) {
    RemapContext plain = ctx;
    plain.precomputed = nullptr;
    const std::vector<Weight> reference =
        remap_all(unique, plain, pool && unique.size() >= kParallelUniqueWeights);
    for (size_t i = 0; i < unique.size(); ++i) {
      ZORVANE_ASSERT(images[i] == reference[i], "global token remap cache changed unique weight {}",
                     i);
    }
    util::ProfileLine("global_token_remap_cache", "validate")
        .kv("unique_weights", unique.size())
        .kv("token_sets", precomputed.size())
        .kv("exact", "true")
        .emit();
  }

  for (size_t i = 0; i < weights.size(); ++i) *weights[i] = images[position[i]];

  if (profile) {
    size_t token_set_refs = 0;
    absl::flat_hash_map<uintptr_t, SharedTokenSet> sets;
    for (const Weight& w : unique) {
      if (w.is_full()) continue;
      token_set_refs += w.run_count();
      for (const Run& r : w.runs()) sets.try_emplace(r.tokens.identity(), r.tokens);
    }
    uint64_t local_tokens = 0, local_ranges = 0;
    for (const auto& [id, s] : sets) {
      local_tokens += s->len();
      local_ranges += s->range_count();
    }
    auto yes = [](bool b) { return b ? "true" : "false"; };
    util::ProfileLine("token_run_reconcile")
        .kv("weights", weights.size())
        .kv("unique_weights", unique.size())
        .kv("token_set_refs", token_set_refs)
        .kv("unique_token_sets", sets.size())
        .kv("unique_local_tokens", local_tokens)
        .kv("unique_local_ranges", local_ranges)
        .kv("identity_tsids", yes(ctx.identity_tsids))
        .kv("tsid_map", yes(ctx.tsid_injective.has_value()))
        .kv("tsid_run_map", yes(ctx.tsid_runs.has_value()))
        .kv("token_map", yes(ctx.token_injective.has_value()))
        .kv("token_run_map", yes(ctx.token_runs.has_value()))
        .kv("precomputed_token_sets", have_precomputed ? precomputed.size() : 0)
        .ms("precompute_ms", precompute_ms)
        .ms("unique_remap_ms", remap_ms)
        .ms("total_ms", util::ms_since(total_start))
        .emit();
  }
}

}  // namespace zorvane::artifact
