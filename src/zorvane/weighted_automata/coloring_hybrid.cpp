// Hybrid colouring of one height: small heights go to the pairwise
// colouring; larger ones are split into exact classes, summarised, and
// grouped pointwise (by points or, when switched on, by TSID ranges) or by
// the overlap-indexed colouring, which also takes every height a pointwise
// road gives up on.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <string>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/coloring.hpp"

namespace zorvane::weighted_automata {

namespace {

bool pairwise_small_disabled() {
  return util::switches::weighted_minimize_disable_pairwise_small();
}

// Forced by an empty value, "1" or "true" (any case), after trimming.
bool force_overlap_indexed() {
  return util::switches::weighted_minimize_force_overlap_indexed();
}

// The overlay cache of the pointwise colouring: a set value (0: none, else
// rounded up to a power of two), else 256 slots for more than 95 candidates
// or, with pairwise-small allowed, fewer than 65; none otherwise.
size_t direct_overlay_slots(size_t candidates, bool pairwise_allowed) {
  auto v = util::switches::weighted_minimize_direct_overlay_slots();
  std::optional<uint64_t> parsed = v ? util::parse_u64(*v) : std::nullopt;
  if (parsed && *parsed <= (uint64_t{1} << 62))
    return *parsed == 0 ? 0 : static_cast<size_t>(std::bit_ceil(*parsed));
  return candidates > 95 || (candidates < 65 && pairwise_allowed) ? 256 : 0;
}

// On for a value that, trimmed, is neither empty, "0" nor "false" (any case).
bool pointwise_tsid_ranges_enabled() {
  return util::switches::pointwise_tsid_ranges();
}

constexpr size_t kPairwiseAlways = 16;
constexpr size_t kPairwiseCoverageLimit = 64;
constexpr uint64_t kPairwiseCellsPerCandidate = 8;
constexpr size_t kOverlapMaxClasses = 64;
constexpr uint64_t kOverlapMinWork = 8192;

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint32_t class_or_none(const std::vector<uint32_t>& class_of_state, StateId t) {
  return t < class_of_state.size() ? class_of_state[t] : kNoClass;
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xFF51AFD7ED558CCDull;
}

uint64_t signature(const DWAState& st, const std::vector<uint32_t>& class_of_state) {
  uint64_t h = 0x12345678;
  if (st.final_weight) h = mix(h, weight::cached_structural_weight_hash(*st.final_weight));
  auto it = st.transitions.entries();
  size_t count = 0;
  while (auto e = it.next()) {
    ++count;
    const uint32_t c = class_or_none(class_of_state, e->target);
    if (c == kNoClass) continue;
    h = mix(h, static_cast<uint32_t>(e->label));
    h = mix(h, c);
    h = mix(h, weight::cached_structural_weight_hash(*e->weight));
  }
  return mix(h, count);
}

bool exactly_equal(const DWAState& a, const DWAState& b,
                   const std::vector<uint32_t>& class_of_state) {
  if (!optional_weights_equal(a.final_weight, b.final_weight)) return false;
  if (a.transitions.len() != b.transitions.len()) return false;
  auto ia = a.transitions.entries();
  auto ib = b.transitions.entries();
  while (true) {
    auto ea = ia.next();
    auto eb = ib.next();
    if (!ea || !eb) return !ea && !eb;
    if (ea->label != eb->label) return false;
    if (class_or_none(class_of_state, ea->target) != class_or_none(class_of_state, eb->target))
      return false;
    if (!(*ea->weight == *eb->weight)) return false;
  }
}

}  // namespace

HybridColoring build_and_color_hybrid(
    const DWA& dwa, const std::vector<StateId>& candidates, const std::vector<Weight>& domains,
    const std::vector<uint32_t>& class_of_state,
    const std::vector<std::vector<ProductiveTransition>>& productive,
    bool pointwise_class_order, bool monotone_pointwise) {
  using Clock = std::chrono::steady_clock;
  const bool profile = weighted_dwa_minimize_profile_enabled();
  const bool pairwise_allowed = !pairwise_small_disabled();
  const size_t n = candidates.size();
  const auto& states = dwa.states();
  for (StateId s : candidates)
    ZORVANE_ASSERT(s < states.size() && s < domains.size() && s < productive.size(),
                   "colouring candidate {} out of range", s);

  if (pairwise_allowed) {
    bool small = n <= kPairwiseAlways;
    if (!small && n <= kPairwiseCoverageLimit) {
      small = true;
      uint64_t sum = 0;
      for (StateId s : candidates) {
        auto len = domains[s].tsid_coverage_len();
        if (!len) {
          small = false;
          break;
        }
        sum = sat_add(sum, *len);
        if (sum > kPairwiseCellsPerCandidate * n) {
          small = false;
          break;
        }
      }
    }
    if (small)
      return {build_and_color_pairwise_greedy(dwa, candidates, domains, class_of_state, productive),
              std::nullopt};
  }

  // Exact classes.
  const auto t_start = Clock::now();
  std::vector<uint32_t> class_of_candidate(n, 0);
  {
    absl::flat_hash_map<uint64_t, uint32_t> bucket_of_signature;
    std::vector<std::vector<uint32_t>> buckets;  // in first-appearance order
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t sig = signature(states[candidates[i]], class_of_state);
      auto [it, inserted] = bucket_of_signature.try_emplace(sig, buckets.size());
      if (inserted) buckets.emplace_back();
      buckets[it->second].push_back(i);
    }
    uint32_t next_class = 0;
    for (const auto& bucket : buckets) {
      if (bucket.size() == 1) {
        class_of_candidate[bucket[0]] = next_class++;
        continue;
      }
      std::vector<std::pair<uint32_t, uint32_t>> subs;  // (first member, class)
      for (uint32_t i : bucket) {
        bool joined = false;
        for (const auto& [first, cls] : subs) {
          if (exactly_equal(states[candidates[i]], states[candidates[first]], class_of_state)) {
            class_of_candidate[i] = cls;
            joined = true;
            break;
          }
        }
        if (!joined) {
          subs.emplace_back(i, next_class);
          class_of_candidate[i] = next_class++;
        }
      }
    }
  }
  const size_t k = n == 0 ? 0 : *std::max_element(class_of_candidate.begin(), class_of_candidate.end()) + 1;
  const double partition_ms = util::elapsed_ms(t_start);

  auto hybrid_line = [&](size_t groups, double union_ms, double profiles_ms, double greedy_ms,
                         double map_ms) {
    util::ProfileLine("weighted_dwa_minimize_hybrid")
        .kv("candidates", n)
        .kv("classes", k)
        .kv("groups", groups)
        .ms("partition_refine_ms", partition_ms)
        .ms("class_union_ms", union_ms)
        .ms("class_profiles_ms", profiles_ms)
        .ms("greedy_merge_ms", greedy_ms)
        .ms("map_ms", map_ms)
        .ms("total_ms", util::elapsed_ms(t_start))
        .emit();
  };

  if (k <= 1) {
    if (profile) hybrid_line(k, 0, 0, 0, 0);
    return {std::move(class_of_candidate), std::nullopt};
  }

  // Class data: representatives, domains and profiles.
  const auto t_union = Clock::now();
  std::vector<StateId> representative(k, kNoClass);
  std::vector<Weight> class_domains(k, Weight::empty());
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t c = class_of_candidate[i];
    if (representative[c] == kNoClass) representative[c] = candidates[i];
    class_domains[c] = Weight::union_(class_domains[c], domains[candidates[i]]);
  }
  const double union_ms = util::elapsed_ms(t_union);
  const auto t_profiles = Clock::now();
  std::vector<ClassProfile> profiles;
  profiles.reserve(k);
  for (uint32_t c = 0; c < k; ++c)
    profiles.push_back(build_class_profile(representative[c], class_of_state, productive, states));
  const double profiles_ms = util::elapsed_ms(t_profiles);

  uint64_t work = 0;
  for (const ClassProfile& p : profiles)
    for (const auto& [label, w] : p.weights) work = sat_add(work, w.run_count());

  if (profile) {
    uint64_t cells = 0, max_cells = 0, over_256 = 0, weight_cells = 0;
    for (const Weight& d : class_domains) {
      const uint64_t len = d.tsid_coverage_len().value_or(std::numeric_limits<uint64_t>::max());
      cells = sat_add(cells, len);
      max_cells = std::max(max_cells, len);
      over_256 += len > 256;
    }
    for (const ClassProfile& p : profiles)
      for (const auto& [label, w] : p.weights)
        weight_cells =
            sat_add(weight_cells, w.tsid_coverage_len().value_or(std::numeric_limits<uint64_t>::max()));
    util::ProfileLine("weighted_dwa_minimize_hybrid_shape")
        .kv("candidates", n)
        .kv("classes", k)
        .kv("coverage_cells", cells)
        .kv("max_coverage_cells", max_cells)
        .kv("coverage_over_256", over_256)
        .kv("total_profile_weight_ranges", work)
        .kv("total_profile_weight_cells", weight_cells)
        .emit();
  }

  const bool chosen = force_overlap_indexed() || (k <= kOverlapMaxClasses && work >= kOverlapMinWork);
  if (chosen && profile) {
    util::ProfileLine("weighted_dwa_minimize_overlap_choice")
        .kv("candidates", n)
        .kv("classes", k)
        .kv("estimated_pointwise_work", work)
        .kv("strategy", "overlap_indexed")
        .emit();
  }
  if (!chosen) {
    std::optional<HybridColoring> pointwise;
    if (pointwise_tsid_ranges_enabled()) {
      pointwise = try_color_pointwise_ranges(n, class_of_candidate, class_domains, profiles,
                                             pointwise_class_order, profile, monotone_pointwise);
    } else {
      pointwise = try_build_and_color_pointwise(n, class_of_candidate, class_domains, profiles,
                                                pointwise_class_order, profile, monotone_pointwise,
                                                direct_overlay_slots(n, pairwise_allowed));
    }
    if (pointwise) {
      if (profile) {
        util::ProfileLine("weighted_dwa_minimize_pointwise_preamble")
            .kv("candidates", n)
            .kv("classes", k)
            .ms("partition_refine_ms", partition_ms)
            .ms("class_union_ms", union_ms)
            .ms("class_profiles_ms", profiles_ms)
            .emit();
      }
      return std::move(*pointwise);
    }
  }
  return color_overlap_indexed(class_of_candidate, class_domains, profiles, profile,
                               [&](size_t groups, double greedy_ms, double map_ms) {
                                 hybrid_line(groups, union_ms, profiles_ms, greedy_ms, map_ms);
                               });
}

}  // namespace zorvane::weighted_automata
