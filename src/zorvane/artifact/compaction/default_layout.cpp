#include "zorvane/artifact/compaction/default_layout.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::artifact::compaction {
namespace {

using RangeKey = std::vector<std::pair<uint32_t, uint32_t>>;

// Switches of the token 2-opt, read at every run.
bool local_profile_2opt_enabled() { return util::switches::local_profile_2opt(); }
std::optional<std::string> local_profile_2opt_window_setting() { return util::switches::local_profile_2opt_window(); }
std::optional<std::string> local_profile_2opt_passes_setting() { return util::switches::local_profile_2opt_passes(); }

uint64_t mix(uint64_t v) {
  v ^= v >> 30;
  v *= 0xbf58476d1ce4e5b9ull;
  v ^= v >> 27;
  v *= 0x94d049bb133111ebull;
  v ^= v >> 31;
  return v;
}

RangeKey range_key(const TokenSet& set) {
  RangeKey key;
  key.reserve(set.range_count());
  for (const weight::TokenRange& r : set.ranges()) key.emplace_back(r.first, r.last);
  return key;
}

// Calls cover(group, class) for every cover of the tokenizer-state
// dimension; false when the restated weight list is empty.
template <class Cover>
bool walk_tsid_covers(std::span<const Weight> weights, std::span<const uint32_t> merge,
                      size_t groups, size_t tokens, Cover&& cover) {
  std::vector<uint32_t> identity(tokens);
  std::iota(identity.begin(), identity.end(), 0u);
  const std::vector<Weight> restated = apply_permutations_to_weight_set(weights, merge, identity);
  if (restated.empty()) return false;
  uint64_t next_class = 0;
  for (const Weight& w : restated) {
    if (is_full_or_empty(w)) continue;
    absl::flat_hash_map<RangeKey, uint64_t> classes;
    for (const weight::Run& run : w.runs()) {
      auto [it, inserted] = classes.try_emplace(range_key(*run.tokens), next_class);
      if (inserted) ++next_class;
      const uint64_t c = it->second;
      const uint64_t lo = std::min<uint64_t>(groups, run.first);
      const uint64_t hi = std::min<uint64_t>(groups - 1, run.last);
      for (uint64_t g = lo; g <= hi && lo <= hi; ++g) cover(static_cast<size_t>(g), c);
    }
  }
  return true;
}

// Calls cover(group, class) for every cover of the token dimension; returns
// the number of classes numbered.
template <class Cover>
uint64_t walk_token_covers(std::span<const Weight> weights, std::span<const PermRun> runs,
                           size_t groups, Cover&& cover) {
  absl::flat_hash_set<uintptr_t> seen_sets;
  absl::flat_hash_set<RangeKey> numbered;
  std::vector<SharedTokenSet> held;  // keeps the identities of `seen_sets` valid
  uint64_t next_class = 0;
  for (const Weight& w : weights) {
    if (is_full_or_empty(w)) continue;
    for (const weight::Run& run : w.runs()) {
      if (!seen_sets.insert(run.tokens.identity()).second) continue;
      held.push_back(run.tokens);
      RangeKey key = mapped_rangeset_key_with_runs(*run.tokens, runs);
      if (key.empty()) continue;
      if (!numbered.insert(key).second) continue;
      const uint64_t c = next_class++;
      for (auto [lo, hi] : key) {
        const uint64_t a = std::min<uint64_t>(groups, lo);
        const uint64_t b = std::min<uint64_t>(groups - 1, hi);
        for (uint64_t g = a; g <= b && a <= b; ++g) cover(static_cast<size_t>(g), c);
      }
    }
  }
  return next_class;
}

struct Sketches {
  std::vector<GroupSketch> sketches;
  std::vector<uint64_t> counts;
  explicit Sketches(size_t groups)
      : sketches(groups, GroupSketch{~0ull, ~0ull, ~0ull, ~0ull}), counts(groups, 0) {}
  void cover(size_t g, uint64_t c) {
    const GroupSketch h = class_sketch_hashes(c);
    for (size_t k = 0; k < 4; ++k) sketches[g][k] = std::min(sketches[g][k], h[k]);
    ++counts[g];
  }
};

// Number of class numbers two ascending profiles share.
uint64_t similarity(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  uint64_t shared = 0;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++shared, ++i, ++j;
    }
  }
  return shared;
}

}  // namespace

GroupSketch class_sketch_hashes(uint64_t x) {
  return {mix(x), mix(x ^ 0x9e3779b97f4a7c15ull), mix(x ^ 0x3c6ef372fe94f82aull),
          mix(x ^ 0xdaa66d2c7ddf743full)};
}

std::vector<uint32_t> compose_group_layout(std::vector<uint32_t> merge,
                                           std::span<const size_t> order) {
  const size_t groups = order.size();
  if (groups == 0) return merge;
  std::vector<uint32_t> rank(groups, 0);
  for (size_t i = 0; i < groups; ++i) {
    ZORVANE_ASSERT(order[i] < groups, "group order entry {} out of range for {} groups", order[i],
                   groups);
    rank[order[i]] = static_cast<uint32_t>(i);
  }
  for (uint32_t& m : merge) {
    ZORVANE_ASSERT(m < groups, "merge entry {} out of range for {} groups", m, groups);
    m = rank[m];
  }
  return merge;
}

std::vector<std::pair<uint32_t, uint32_t>> mapped_rangeset_key_with_runs(
    const TokenSet& set, std::span<const PermRun> runs) {
  std::vector<uint32_t> groups;
  for (const weight::TokenRange& r : set.ranges()) {
    auto [a, b] = overlapping_runs(runs, r.first, r.last);
    for (size_t i = a; i < b; ++i) groups.push_back(runs[i].target);
  }
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::vector<std::pair<uint32_t, uint32_t>> key;
  for (uint32_t g : groups) {
    if (!key.empty() && key.back().second + 1 == g) {
      key.back().second = g;
    } else {
      key.emplace_back(g, g);
    }
  }
  return key;
}

std::vector<size_t> sketch_layout_from_group_sketches(std::span<const GroupSketch> sketches,
                                                      std::span<const uint64_t> counts) {
  std::vector<size_t> order(sketches.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (sketches[a] != sketches[b]) return sketches[a] < sketches[b];
    if (counts[a] != counts[b]) return counts[a] > counts[b];
    return a < b;
  });
  return order;
}

std::vector<size_t> exact_profile_layout_from_group_profiles(
    std::span<const std::vector<uint32_t>> profiles) {
  std::vector<size_t> order(profiles.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return profiles[a] < profiles[b]; });
  return order;
}

std::vector<uint32_t> order_tsid_groups_sketch(std::span<const Weight> weights,
                                               std::vector<uint32_t> merge, size_t groups,
                                               size_t tokens) {
  if (groups <= 1) return merge;
  Sketches s(groups);
  if (!walk_tsid_covers(weights, merge, groups, tokens,
                        [&](size_t g, uint64_t c) { s.cover(g, c); })) {
    return merge;
  }
  const std::vector<size_t> order = sketch_layout_from_group_sketches(s.sketches, s.counts);
  return compose_group_layout(std::move(merge), order);
}

std::vector<uint32_t> order_tsid_groups_exact_profile(std::span<const Weight> weights,
                                                      std::vector<uint32_t> merge, size_t groups,
                                                      size_t tokens) {
  if (groups <= 1) return merge;
  std::vector<std::vector<uint32_t>> profiles(groups);
  if (!walk_tsid_covers(weights, merge, groups, tokens, [&](size_t g, uint64_t c) {
        profiles[g].push_back(static_cast<uint32_t>(c));
      })) {
    return merge;
  }
  const std::vector<size_t> order = exact_profile_layout_from_group_profiles(profiles);
  return compose_group_layout(std::move(merge), order);
}

std::vector<uint32_t> order_token_groups_exact_profile(std::span<const Weight> weights,
                                                       std::vector<uint32_t> merge,
                                                       size_t groups) {
  if (groups <= 1) return merge;
  const std::vector<PermRun> runs = permutation_runs(merge);
  std::vector<std::vector<uint32_t>> profiles(groups);
  const uint64_t classes = walk_token_covers(weights, runs, groups, [&](size_t g, uint64_t c) {
    profiles[g].push_back(static_cast<uint32_t>(c));
  });
  if (classes == 0) return merge;
  const std::vector<size_t> order = exact_profile_layout_from_group_profiles(profiles);
  return compose_group_layout(std::move(merge), order);
}

size_t local_profile_2opt_window(const std::optional<std::string>& text) {
  if (!text) return 32;
  auto n = util::parse_u64(*text);
  if (!n || *n < 2) return 32;
  return static_cast<size_t>(*n);
}

size_t local_profile_2opt_passes(const std::optional<std::string>& text) {
  if (!text) return 2;
  auto n = util::parse_u64(*text);
  if (!n || *n == 0) return 2;
  return static_cast<size_t>(*n);
}

std::pair<uint64_t, uint64_t> local_profile_2opt(std::vector<size_t>& o,
                                                 std::span<const std::vector<uint32_t>> profiles,
                                                 size_t window, size_t passes) {
  const size_t n = o.size();
  uint64_t reversals = 0, score_gain = 0;
  if (n <= 3) return {0, 0};
  auto sim = [&](size_t a, size_t b) { return similarity(profiles[a], profiles[b]); };
  bool changed = true;
  for (size_t pass = 0; pass < passes && changed; ++pass) {
    changed = false;
    for (size_t j = 0; j + 3 <= n; ++j) {
      const uint64_t cur = sim(o[j], o[j + 1]);
      uint64_t best_gain = 0;
      size_t best_k = 0;
      // min(j + window, n - 2) without overflowing a huge window.
      const size_t k_end = window >= n ? n - 2 : std::min(j + window, n - 2);
      for (size_t k = j + 2; k <= k_end; ++k) {
        const uint64_t old_score = cur + sim(o[k], o[k + 1]);
        const uint64_t new_score = sim(o[j], o[k]) + sim(o[j + 1], o[k + 1]);
        if (new_score > old_score && new_score - old_score > best_gain) {
          best_gain = new_score - old_score;
          best_k = k;
        }
      }
      if (best_gain > 0) {
        std::reverse(o.begin() + static_cast<std::ptrdiff_t>(j + 1),
                     o.begin() + static_cast<std::ptrdiff_t>(best_k + 1));
        ++reversals;
        score_gain += best_gain;
        changed = true;
      }
    }
  }
  return {reversals, score_gain};
}

std::vector<uint32_t> order_token_groups_sketch(std::span<const Weight> weights,
                                                std::vector<uint32_t> merge, size_t groups) {
  if (groups <= 1) return merge;
  const std::vector<PermRun> runs = permutation_runs(merge);
  Sketches s(groups);
  const uint64_t classes =
      walk_token_covers(weights, runs, groups, [&](size_t g, uint64_t c) { s.cover(g, c); });
  if (classes == 0) return merge;
  std::vector<size_t> order = sketch_layout_from_group_sketches(s.sketches, s.counts);
  if (!order.empty() && local_profile_2opt_enabled()) {
    std::vector<std::vector<uint32_t>> profiles(groups);
    walk_token_covers(weights, runs, groups, [&](size_t g, uint64_t c) {
      profiles[g].push_back(static_cast<uint32_t>(c));
    });
    if (order.size() > 3) {
      const size_t window = local_profile_2opt_window(local_profile_2opt_window_setting());
      const size_t passes = local_profile_2opt_passes(local_profile_2opt_passes_setting());
      const bool profile = util::switches::profile_compile_flag();
      const auto start = std::chrono::steady_clock::now();
      auto [reversals, gain] = local_profile_2opt(order, profiles, window, passes);
      if (profile) {
        util::ProfileLine("local_profile_2opt")
            .kv("groups", order.size())
            .kv("window", window)
            .kv("passes", passes)
            .kv("reversals", reversals)
            .kv("score_gain", gain)
            .ms("total_ms", util::elapsed_ms(start))
            .emit();
      }
    }
  }
  return compose_group_layout(std::move(merge), order);
}

}  // namespace zorvane::artifact::compaction
