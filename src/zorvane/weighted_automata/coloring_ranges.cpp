// Pointwise range colouring: each exact class described by TSID ranges of
// interned token-behaviour regions (neighbouring TSIDs with one region
// coalesced); classes grouped first-fit where the group's accumulated ranges
// agree with their own at every common point.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>
#include <string>

#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/coloring.hpp"
#include "zorvane/weighted_automata/coloring_group_index.hpp"

namespace zorvane::weighted_automata {

namespace {

bool ranges_switch_is_auto() {
  auto v = util::switches::pointwise_tsid_ranges_text();
  if (!v) return false;
  std::string t(util::trim_ascii(*v));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return t == "auto";
}

bool regions_agree(const std::vector<TokenBehaviorRange>& x,
                   const std::vector<TokenBehaviorRange>& y) {
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    if (x[i].end < y[j].start) {
      ++i;
    } else if (y[j].end < x[i].start) {
      ++j;
    } else {
      if (x[i].behavior != y[j].behavior) return false;
      if (x[i].end <= y[j].end)
        ++i;
      else
        ++j;
    }
  }
  return true;
}

// Every pair of overlapping TSID ranges holding different regions agrees.
bool range_profiles_agree(const std::vector<PointwiseTsidRange>& group,
                          const std::vector<PointwiseTsidRange>& mine) {
  size_t i = 0, j = 0;
  while (i < group.size() && j < mine.size()) {
    if (group[i].end < mine[j].start) {
      ++i;
    } else if (mine[j].end < group[i].start) {
      ++j;
    } else {
      if (group[i].region.get() != mine[j].region.get() &&
          !regions_agree(*group[i].region, *mine[j].region))
        return false;
      if (group[i].end <= mine[j].end)
        ++i;
      else
        ++j;
    }
  }
  return true;
}

struct PointwiseRangeMergeGroup {
  PointwiseRangeBehaviorMap behaviors;
  std::vector<uint32_t> members;
  absl::flat_hash_map<Label, uint32_t> label_targets;
};

uint64_t sat_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > std::numeric_limits<uint64_t>::max() / b
             ? std::numeric_limits<uint64_t>::max()
             : a * b;
}

}  // namespace

std::optional<HybridColoring> try_color_pointwise_ranges(
    size_t candidates, const std::vector<uint32_t>& class_of_candidate,
    const std::vector<Weight>& class_domains, const std::vector<ClassProfile>& profiles,
    bool pointwise_class_order, bool profile, bool monotone_pointwise) {
  using Clock = std::chrono::steady_clock;
  const auto t_total = Clock::now();
  const size_t k = profiles.size();
  PointwiseBehaviorInterner behaviors;
  PointwiseRegionInterner regions = PointwiseRegionInterner::from_environment();
  RegionBuildCache cache;

  const auto t_profiles = Clock::now();
  std::vector<std::vector<PointwiseTsidRange>> range_profiles(k);
  for (size_t c = 0; c < k; ++c) {
    auto& list = range_profiles[c];
    const bool ok = for_each_class_region(
        class_domains[c], profiles[c], behaviors, regions, cache,
        [&](uint32_t a, uint32_t b, const PointwiseRegion& r) {
          push_pointwise_tsid_range(list, a, b, r);
        });
    if (!ok) return std::nullopt;
  }
  const double profile_ms = util::elapsed_ms(t_profiles);
  uint64_t profile_ranges = 0, profile_cells = 0;
  for (const auto& list : range_profiles) {
    profile_ranges += list.size();
    for (const auto& r : list) profile_cells += uint64_t{r.end} - r.start + 1;
  }

  if (ranges_switch_is_auto() && profile_cells < sat_mul(4, profile_ranges)) {
    if (profile) {
      util::ProfileLine("weighted_dwa_minimize_pointwise_ranges_fallback")
          .kv("candidates", candidates)
          .kv("classes", k)
          .kv("profile_ranges", profile_ranges)
          .kv("profile_tsid_cells", profile_cells)
          .ms("profile_build_ms", profile_ms)
          .emit();
    }
    auto pointwise = try_build_and_color_pointwise(candidates, class_of_candidate, class_domains,
                                                   profiles, pointwise_class_order, profile,
                                                   monotone_pointwise, 0);
    if (!pointwise) return std::nullopt;
    pointwise->builders.reset();
    return pointwise;
  }

  const auto t_merge = Clock::now();
  std::vector<uint32_t> order(k);
  std::iota(order.begin(), order.end(), 0);
  if (pointwise_class_order) {
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      return std::make_tuple(range_profiles[x].size(), profiles[x].targets.size(), x) >
             std::make_tuple(range_profiles[y].size(), profiles[y].targets.size(), y);
    });
  }
  uint64_t group_attempts = 0, target_rejects = 0, behavior_rejects = 0;
  std::vector<PointwiseRangeMergeGroup> groups;
  std::vector<uint32_t> group_of(k, 0);
  detail::GroupPivotIndex index(
      k, order,
      [&](uint32_t c, uint32_t t, uint32_t token) {
        const auto& list = range_profiles[c];
        auto it = std::lower_bound(list.begin(), list.end(), t,
                                   [](const PointwiseTsidRange& r, uint32_t x) { return r.end < x; });
        if (it == list.end() || it->start > t) return detail::kNoBehavior;
        return detail::region_behavior_at(*it->region, token);
      },
      [&](uint32_t c) -> std::optional<std::pair<uint32_t, uint32_t>> {
        const auto& list = range_profiles[c];
        if (list.empty()) return std::nullopt;
        const PointwiseTsidRange& mid = list[list.size() / 2];
        if (mid.region->empty()) return std::nullopt;
        const TokenBehaviorRange& r = (*mid.region)[mid.region->size() / 2];
        return std::pair{mid.start + (mid.end - mid.start) / 2, r.start + (r.end - r.start) / 2};
      });
  for (uint32_t c : order) {
    auto accepts = [&](uint32_t gi) {
      const PointwiseRangeMergeGroup& g = groups[gi];
      ++group_attempts;
      for (const auto& [label, target] : profiles[c].targets) {
        auto it = g.label_targets.find(label);
        if (it != g.label_targets.end() && it->second != target) {
          ++target_rejects;
          return false;
        }
      }
      if (!range_profiles_agree(g.behaviors.ranges, range_profiles[c])) {
        ++behavior_rejects;
        return false;
      }
      return true;
    };
    if (auto gi = index.first_accepting(c, static_cast<uint32_t>(groups.size()), accepts)) {
      PointwiseRangeMergeGroup& g = groups[*gi];
      for (const auto& [label, target] : profiles[c].targets) g.label_targets.try_emplace(label, target);
      g.behaviors.merge_profile(range_profiles[c], regions);
      g.members.push_back(c);
      index.on_join(*gi, c);
      group_of[c] = *gi;
    } else {
      PointwiseRangeMergeGroup g;
      for (const auto& [label, target] : profiles[c].targets) g.label_targets.emplace(label, target);
      g.behaviors.merge_profile(range_profiles[c], regions);
      g.members.push_back(c);
      const auto fresh = static_cast<uint32_t>(groups.size());
      index.on_new_group(fresh, c);
      group_of[c] = fresh;
      groups.push_back(std::move(g));
    }
  }
  const double merge_ms = util::elapsed_ms(t_merge);

  HybridColoring out;
  out.colors.reserve(class_of_candidate.size());
  for (uint32_t c : class_of_candidate) out.colors.push_back(group_of[c]);
  if (profile) {
    uint64_t group_ranges = 0, region_ranges = 0;
    for (const auto& g : groups) {
      group_ranges += g.behaviors.ranges.size();
      for (const auto& r : g.behaviors.ranges) region_ranges += r.region->size();
    }
    const auto& overlay = regions.direct_overlay();
    util::ProfileLine("weighted_dwa_minimize_pointwise_ranges")
        .kv("candidates", candidates)
        .kv("classes", k)
        .kv("groups", groups.size())
        .kv("behaviors", behaviors.behaviors.size())
        .kv("interned_regions", regions.region_count())
        .kv("profile_ranges", profile_ranges)
        .kv("profile_tsid_cells", profile_cells)
        .kv("group_tsid_ranges", group_ranges)
        .kv("regions", region_ranges)
        .kv("region_build_cache_entries", cache.entries.size())
        .kv("region_build_cache_hits", cache.hits)
        .kv("region_build_cache_misses", cache.misses)
        .kv("direct_overlay_slots", overlay ? overlay->slots.size() : 0)
        .kv("direct_overlay_hits", overlay ? overlay->hits : 0)
        .kv("direct_overlay_misses", overlay ? overlay->misses : 0)
        .kv("direct_overlay_replacements", overlay ? overlay->replacements : 0)
        .ms("profile_build_ms", profile_ms)
        .ms("merge_ms", merge_ms)
        .ms("total_ms", util::elapsed_ms(t_total))
        .kv("group_attempts", group_attempts)
        .kv("target_rejects", target_rejects)
        .kv("behavior_rejects", behavior_rejects)
        .emit();
  }
  return out;
}

}  // namespace zorvane::weighted_automata
