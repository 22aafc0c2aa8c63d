#include "zorvane/artifact/compaction/dimension_compaction.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <numeric>

#include "zorvane/artifact/compaction/default_layout.hpp"
#include "zorvane/artifact/compaction/exact_layout.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::artifact::compaction {
namespace {

using RangeKey = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// Switches read at every call of the build.
bool force_exact_profile_layout() { return util::switches::force_exact_profile_layout(); }
bool globally_exact_compaction_enabled() { return util::switches::globally_exact_compaction(); }
bool almost_optimal_compaction_enabled() { return util::switches::almost_optimal_compaction(); }

// Distinct token sets of the non-full, non-empty weights by identity, in
// first-seen order (their set indices).
std::vector<SharedTokenSet> distinct_token_sets(std::span<const Weight> weights) {
  absl::flat_hash_set<uintptr_t> seen;
  std::vector<SharedTokenSet> sets;
  for (const Weight& w : weights) {
    if (is_full_or_empty(w)) continue;
    for (const weight::Run& run : w.runs()) {
      if (seen.insert(run.tokens.identity()).second) sets.push_back(run.tokens);
    }
  }
  return sets;
}

// Calls emit(set index, position, is_start) for every boundary of every set,
// ranges clipped to [0, tokens).
template <class Emit>
void for_each_boundary(std::span<const SharedTokenSet> sets, size_t tokens, Emit&& emit) {
  for (size_t i = 0; i < sets.size(); ++i) {
    for (const weight::TokenRange& r : sets[i]->ranges()) {
      const uint64_t lo = std::min<uint64_t>(r.first, tokens);
      const uint64_t hi = std::min<uint64_t>(r.last, tokens - 1);
      if (hi < lo) continue;
      emit(i, static_cast<size_t>(lo), true);
      if (hi + 1 < tokens) emit(i, static_cast<size_t>(hi + 1), false);
    }
  }
}

MergePermutation all_in_one_group(size_t tokens) {
  return {std::vector<uint32_t>(tokens, 0), 1};
}

// The multi-word sweep; `intern` gives the group of the active bits and hash.
template <class Intern>
MergePermutation multiword_sweep(std::span<const SharedTokenSet> sets, size_t tokens,
                                 Intern&& intern, bool& had_events) {
  std::vector<TokenProfileWordEvent> events;
  for_each_boundary(sets, tokens, [&](size_t i, size_t pos, bool start) {
    events.push_back({pos, i / 64, uint64_t{1} << (i % 64), token_set_index_hash(i), start});
  });
  had_events = !events.empty();
  if (events.empty()) return all_in_one_group(tokens);
  sort_token_profile_word_events(events, tokens);
  const size_t words = (sets.size() + 63) / 64;
  std::vector<uint64_t> bits(words, 0);
  uint64_t hash = 0;
  std::vector<uint32_t> merge(tokens, 0);
  size_t next = 0;
  size_t e = 0;
  while (e < events.size()) {
    const size_t p = events[e].position;
    if (next < p) {
      const uint32_t g = intern(bits, hash);
      std::fill(merge.begin() + static_cast<std::ptrdiff_t>(next),
                merge.begin() + static_cast<std::ptrdiff_t>(p), g);
      next = p;
    }
    size_t end = e;
    while (end < events.size() && events[end].position == p) ++end;
    for (size_t k = e; k < end; ++k) {
      if (!events[k].is_start) {
        bits[events[k].word] &= ~events[k].mask;
        hash ^= events[k].hash;
      }
    }
    for (size_t k = e; k < end; ++k) {
      if (events[k].is_start) {
        bits[events[k].word] |= events[k].mask;
        hash ^= events[k].hash;
      }
    }
    e = end;
  }
  if (next < tokens) {
    const uint32_t g = intern(bits, hash);
    std::fill(merge.begin() + static_cast<std::ptrdiff_t>(next), merge.end(), g);
  }
  return {std::move(merge), 0};
}

RangeKey range_key(const TokenSet& set) {
  RangeKey key;
  key.reserve(set.range_count());
  for (const weight::TokenRange& r : set.ranges()) key.emplace_back(r.first, r.last);
  return key;
}

TokenSet join_group_list(const std::vector<uint32_t>& groups) {
  weight::RangeSetBuilder builder;
  for (uint32_t g : groups) builder.add(g, g);
  return std::move(builder).finish();
}

std::vector<uint32_t> identity_map(size_t n) {
  std::vector<uint32_t> map(n);
  std::iota(map.begin(), map.end(), 0u);
  return map;
}

// Tsid profiles over the source weights: a set's class is found by its
// identity first, so each distinct set of a weight is keyed by value once.
MergePermutation merge_tsids_by_source(std::span<const Weight> weights, size_t tsids,
                                       bool token_identity, const TokenSetCache& cache) {
  if (tsids == 0) return {};
  std::vector<std::vector<uint32_t>> profiles(tsids);
  uint32_t next_class = 0;
  for (const Weight& w : weights) {
    if (is_full_or_empty(w)) continue;
    absl::flat_hash_map<uintptr_t, uint32_t> by_identity;
    absl::flat_hash_map<RangeKey, uint32_t> by_value;
    for (const weight::Run& run : w.runs()) {
      const uintptr_t id = run.tokens.identity();
      uint32_t c;
      if (auto it = by_identity.find(id); it != by_identity.end()) {
        c = it->second;
      } else {
        const TokenSet* renumbered = run.tokens.get();
        if (!token_identity) {
          auto found = cache.find(id);
          ZORVANE_ASSERT(found != cache.end(), "token plan must remap every source token set");
          renumbered = found->second.target.get();
        }
        auto [vit, inserted] = by_value.try_emplace(range_key(*renumbered), next_class);
        if (inserted) ++next_class;
        c = vit->second;
        by_identity.emplace(id, c);
      }
      const uint64_t last = std::min<uint64_t>(run.last, tsids - 1);
      for (uint64_t t = run.first; t <= last; ++t) profiles[t].push_back(c);
    }
  }
  return build_profile_merge_permutation(profiles);
}

// Both dimensions ordered by the globally exact layouts: tokens first, then
// tsids merged and ordered over the token-renumbered weights.
DimensionCompaction build_globally_exact_compaction(std::span<const Weight> weights,
                                                    size_t tsids, size_t tokens) {
  MergePermutation token_merge = build_exact_token_merge_permutation(weights, tokens);
  const size_t gt = token_merge.groups;
  std::vector<uint32_t> token_map =
      order_token_groups_globally_exact(weights, std::move(token_merge.merge), gt);
  PermutedWeightSet r =
      apply_permutations_to_weight_set_with_cache(weights, identity_map(tsids), token_map);
  // Over weights already renumbered, a set's class is its value per weight.
  MergePermutation tsid_merge = merge_tsids_by_source(r.weights, tsids, true, r.token_sets);
  const size_t gs = tsid_merge.groups;
  DimensionCompaction out;
  out.tsid_perm = order_tsid_groups_globally_exact(r.weights, std::move(tsid_merge.merge), gs, gt);
  out.token_perm = std::move(token_map);
  auto pre = std::make_shared<PrecomputedTokenCompaction>();
  pre->token_sets = std::move(r.token_sets);
  pre->weight_remaps = std::move(r.weight_remaps);
  out.precomputed = std::move(pre);
  out.tsids_after = gs;
  out.tokens_after = gt;
  return out;
}

}  // namespace

uint64_t token_set_index_hash(uint64_t index) { return mix(index + kGolden); }

uint64_t token_profile_row_hash(std::span<const uint64_t> row) {
  uint64_t acc = kGolden ^ static_cast<uint64_t>(row.size());
  for (uint64_t w : row) acc = std::rotl(acc ^ mix(w + kGolden), 27) * 0x94d049bb133111ebull;
  return acc;
}

bool exact_token_merge_sweep_enabled() { return util::switches::exact_token_merge_sweep(); }

MergePermutation build_profile_merge_permutation(std::span<const std::vector<uint32_t>> profiles) {
  const size_t n = profiles.size();
  if (n == 0) return {};
  std::vector<uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0u);
  std::stable_sort(ids.begin(), ids.end(),
                   [&](uint32_t a, uint32_t b) { return profiles[a] < profiles[b]; });
  MergePermutation out{std::vector<uint32_t>(n, 0), 0};
  uint32_t group = 0;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0 && profiles[ids[k]] != profiles[ids[k - 1]]) ++group;
    out.merge[ids[k]] = group;
  }
  out.groups = static_cast<size_t>(group) + 1;
  return out;
}

void sort_token_profile_word_events(std::vector<TokenProfileWordEvent>& events, size_t tokens) {
  if (events.size() > 2 * tokens) {
    std::vector<size_t> offsets(tokens + 1, 0);
    for (const auto& e : events) {
      ZORVANE_ASSERT(e.position < tokens, "token event position {} beyond {} tokens", e.position,
                     tokens);
      ++offsets[e.position + 1];
    }
    for (size_t p = 0; p < tokens; ++p) offsets[p + 1] += offsets[p];
    std::vector<TokenProfileWordEvent> sorted(events.size());
    for (const auto& e : events) sorted[offsets[e.position]++] = e;
    events = std::move(sorted);
    return;
  }
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    return std::tie(a.position, a.is_start, a.word, a.mask) <
           std::tie(b.position, b.is_start, b.word, b.mask);
  });
}

uint32_t intern_active_token_profile(std::span<const uint64_t> bits, uint64_t hash,
                                     ActiveProfileTable& table, uint32_t& next) {
  auto& bucket = table[hash];
  for (const auto& [stored, id] : bucket) {
    if (std::equal(stored.begin(), stored.end(), bits.begin(), bits.end())) return id;
  }
  const uint32_t id = next++;
  bucket.emplace_back(std::vector<uint64_t>(bits.begin(), bits.end()), id);
  return id;
}

uint32_t intern_active_token_profile_recording(std::span<const uint64_t> bits, uint64_t hash,
                                               ActiveProfileTable& table,
                                               std::vector<std::vector<uint64_t>>& recorded) {
  auto& bucket = table[hash];
  for (const auto& [stored, id] : bucket) {
    if (std::equal(stored.begin(), stored.end(), bits.begin(), bits.end())) return id;
  }
  const uint32_t id = static_cast<uint32_t>(recorded.size());
  recorded.emplace_back(bits.begin(), bits.end());
  bucket.emplace_back(recorded.back(), id);
  return id;
}

MergePermutation build_exact_token_merge_permutation_one_word(std::span<const Weight> weights,
                                                              size_t tokens) {
  if (tokens == 0) return {};
  const std::vector<SharedTokenSet> sets = distinct_token_sets(weights);
  ZORVANE_ASSERT(sets.size() <= 64, "one-word token merge over {} sets", sets.size());
  std::vector<TokenProfileEvent> events;
  for_each_boundary(sets, tokens, [&](size_t i, size_t pos, bool start) {
    events.push_back({pos, uint64_t{1} << i, start});
  });
  if (events.empty()) return all_in_one_group(tokens);
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    return std::tie(a.position, a.is_start) < std::tie(b.position, b.is_start);
  });
  absl::flat_hash_map<uint64_t, uint32_t> groups;
  auto intern = [&](uint64_t bits) {
    auto [it, inserted] = groups.try_emplace(bits, static_cast<uint32_t>(groups.size()));
    return it->second;
  };
  std::vector<uint32_t> merge(tokens, 0);
  uint64_t bits = 0;
  size_t next = 0;
  for (const TokenProfileEvent& e : events) {
    if (next < e.position) {
      std::fill(merge.begin() + static_cast<std::ptrdiff_t>(next),
                merge.begin() + static_cast<std::ptrdiff_t>(e.position), intern(bits));
      next = e.position;
    }
    // Ends sort before starts at one position.
    if (e.is_start) {
      bits |= e.mask;
    } else {
      bits &= ~e.mask;
    }
  }
  if (next < tokens) {
    std::fill(merge.begin() + static_cast<std::ptrdiff_t>(next), merge.end(), intern(bits));
  }
  return {std::move(merge), groups.size()};
}

MergePermutation build_exact_token_merge_permutation_multiword_sweep(
    std::span<const Weight> weights, size_t tokens) {
  if (tokens == 0) return {};
  const std::vector<SharedTokenSet> sets = distinct_token_sets(weights);
  if (sets.empty()) return all_in_one_group(tokens);
  ActiveProfileTable table;
  uint32_t next = 0;
  bool had_events = false;
  MergePermutation out = multiword_sweep(
      sets, tokens,
      [&](std::span<const uint64_t> bits, uint64_t hash) {
        return intern_active_token_profile(bits, hash, table, next);
      },
      had_events);
  if (had_events) out.groups = next;
  return out;
}

MergePermutation build_exact_token_merge_permutation_dense_rows(std::span<const Weight> weights,
                                                                size_t tokens) {
  if (tokens == 0) return {};
  const std::vector<SharedTokenSet> sets = distinct_token_sets(weights);
  if (sets.empty()) return all_in_one_group(tokens);
  const size_t words = (sets.size() + 63) / 64;
  std::vector<uint64_t> rows(tokens * words, 0);
  for (size_t i = 0; i < sets.size(); ++i) {
    for (const weight::TokenRange& r : sets[i]->ranges()) {
      const uint64_t lo = std::min<uint64_t>(r.first, tokens);
      const uint64_t hi = std::min<uint64_t>(r.last, tokens - 1);
      for (uint64_t t = lo; t <= hi && lo <= hi; ++t) {
        rows[t * words + i / 64] |= uint64_t{1} << (i % 64);
      }
    }
  }
  absl::flat_hash_map<uint64_t, std::vector<std::pair<size_t, uint32_t>>> table;
  std::vector<uint32_t> merge(tokens, 0);
  uint32_t next = 0;
  for (size_t t = 0; t < tokens; ++t) {
    std::span<const uint64_t> row(rows.data() + t * words, words);
    auto& bucket = table[token_profile_row_hash(row)];
    bool found = false;
    for (const auto& [first_token, id] : bucket) {
      if (std::equal(row.begin(), row.end(), rows.begin() + static_cast<std::ptrdiff_t>(first_token * words))) {
        merge[t] = id;
        found = true;
        break;
      }
    }
    if (!found) {
      bucket.emplace_back(t, next);
      merge[t] = next++;
    }
  }
  return {std::move(merge), next};
}

MergePermutation build_exact_token_merge_permutation(std::span<const Weight> weights,
                                                     size_t tokens) {
  if (tokens == 0) return {};
  const size_t n = distinct_token_sets(weights).size();
  if (n == 0) return all_in_one_group(tokens);
  if (n <= 64) return build_exact_token_merge_permutation_one_word(weights, tokens);
  if (exact_token_merge_sweep_enabled()) {
    return build_exact_token_merge_permutation_multiword_sweep(weights, tokens);
  }
  return build_exact_token_merge_permutation_dense_rows(weights, tokens);
}

FusedTokenMerge build_exact_token_merge_permutation_multiword_sweep_with_remaps(
    std::span<const Weight> weights, size_t tokens) {
  FusedTokenMerge out;
  const std::vector<SharedTokenSet> sets = distinct_token_sets(weights);
  if (tokens == 0) return out;
  ActiveProfileTable table;
  std::vector<std::vector<uint64_t>> recorded;
  bool had_events = false;
  out.merge = multiword_sweep(
      sets, tokens,
      [&](std::span<const uint64_t> bits, uint64_t hash) {
        return intern_active_token_profile_recording(bits, hash, table, recorded);
      },
      had_events);
  if (!had_events) return out;  // every token in group 0, no set map
  out.merge.groups = recorded.size();
  std::vector<std::vector<uint32_t>> lists(sets.size());
  for (size_t g = 0; g < recorded.size(); ++g) {
    for (size_t w = 0; w < recorded[g].size(); ++w) {
      uint64_t word = recorded[g][w];
      while (word != 0) {
        const size_t i = w * 64 + static_cast<size_t>(std::countr_zero(word));
        word &= word - 1;
        if (i < sets.size()) lists[i].push_back(static_cast<uint32_t>(g));
      }
    }
  }
  out.token_sets.reserve(sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    out.token_sets.emplace(sets[i].identity(),
                           TokenSetRemap{sets[i], weight::shared_rangeset(join_group_list(lists[i]))});
  }
  return out;
}

DimensionCompaction build_dimension_compaction(std::span<const Weight> weights,
                                               size_t weight_refs, size_t tsids, size_t tokens,
                                               bool expensive_layout, bool reorder,
                                               bool fuse_tokens, bool keep_tsids) {
  if (expensive_layout &&
      (globally_exact_compaction_enabled() || almost_optimal_compaction_enabled())) {
    return build_globally_exact_compaction(weights, tsids, tokens);
  }
  const bool profile = util::switches::profile_compile_flag();
  const auto total_start = std::chrono::steady_clock::now();
  const bool exact_profile = expensive_layout && reorder &&
                             (weight_refs > 4 * weights.size() || force_exact_profile_layout());
  const bool fused = fuse_tokens && !reorder && keep_tsids;

  // 1. Token merge.
  auto step = std::chrono::steady_clock::now();
  MergePermutation token_merge;
  TokenSetCache fused_sets;
  bool have_fused_sets = false;
  if (fused && tokens > 0) {
    if (distinct_token_sets(weights).size() > 64 && exact_token_merge_sweep_enabled()) {
      FusedTokenMerge f = build_exact_token_merge_permutation_multiword_sweep_with_remaps(weights, tokens);
      token_merge = std::move(f.merge);
      fused_sets = std::move(f.token_sets);
      have_fused_sets = true;
    } else {
      token_merge = build_exact_token_merge_permutation(weights, tokens);
    }
  } else if (fused) {
    have_fused_sets = true;  // no tokens: empty merge, empty set map
  } else {
    token_merge = build_exact_token_merge_permutation(weights, tokens);
  }
  const double token_merge_ms = util::elapsed_ms(step);

  // 2. Token map.
  step = std::chrono::steady_clock::now();
  const size_t gt = token_merge.groups;
  std::vector<uint32_t> token_map;
  if (reorder) {
    token_map = exact_profile ? order_token_groups_exact_profile(weights, token_merge.merge, gt)
                              : order_token_groups_sketch(weights, token_merge.merge, gt);
  } else {
    token_map = token_merge.merge;
  }
  const double token_order_ms = util::elapsed_ms(step);

  // 3. Token-set cache.
  step = std::chrono::steady_clock::now();
  const std::vector<uint32_t> tsid_identity = identity_map(tsids);
  const PermutationContext context = PermutationContext::make(tsid_identity, token_map);
  TokenSetCache cache = have_fused_sets
                            ? std::move(fused_sets)
                            : build_missing_global_permuted_token_cache(weights, context, {});
  const double token_remap_ms = util::elapsed_ms(step);

  // 4. Tsid merge.
  step = std::chrono::steady_clock::now();
  MergePermutation tsid_merge;
  if (keep_tsids) {
    tsid_merge = {tsid_identity, tsids};
  } else {
    tsid_merge = merge_tsids_by_source(weights, tsids, context.token_identity, cache);
  }
  const size_t gs = tsid_merge.groups;
  const double tsid_merge_ms = util::elapsed_ms(step);

  // 5. Tsid map.
  step = std::chrono::steady_clock::now();
  const bool materialized = reorder && gs != tsids;
  std::vector<uint32_t> tsid_map;
  WeightRemaps remaps;
  if (materialized) {
    PermutedWeightSet r = apply_permutations_to_weight_set_with_token_remaps(
        weights, tsid_identity, token_map, std::move(cache));
    cache = std::move(r.token_sets);
    remaps = std::move(r.weight_remaps);
    tsid_map = exact_profile ? order_tsid_groups_exact_profile(r.weights, tsid_merge.merge, gs, gt)
                             : order_tsid_groups_sketch(r.weights, tsid_merge.merge, gs, gt);
  } else if (fuse_tokens && gs == tsids) {
    tsid_map = tsid_identity;
  } else {
    tsid_map = std::move(tsid_merge.merge);
  }
  const double tsid_order_ms = util::elapsed_ms(step);

  DimensionCompaction out;
  out.tsid_perm = std::move(tsid_map);
  out.token_perm = std::move(token_map);
  auto pre = std::make_shared<PrecomputedTokenCompaction>();
  pre->token_sets = std::move(cache);
  pre->weight_remaps = std::move(remaps);
  out.precomputed = std::move(pre);
  out.tsids_after = gs;
  out.tokens_after = gt;

  if (profile) {
    util::ProfileLine("mapped_compaction_default_detail")
        .kv("unique_weights", weights.size())
        .kv("num_tsids", tsids)
        .kv("num_tokens", tokens)
        .kv("merged_tokens", gt)
        .kv("merged_tsids", gs)
        .kv("fused_token_compaction", fused)
        .ms("token_merge_ms", token_merge_ms)
        .ms("token_order_ms", token_order_ms)
        .ms("token_remap_ms", token_remap_ms)
        .ms("tsid_merge_ms", tsid_merge_ms)
        .ms("tsid_order_ms", tsid_order_ms)
        .kv("materialized_token_weights", materialized)
        .ms("total_ms", util::elapsed_ms(total_start))
        .emit();
  }
  return out;
}

}  // namespace zorvane::artifact::compaction
