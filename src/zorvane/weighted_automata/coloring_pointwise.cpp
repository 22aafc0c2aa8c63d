// Pointwise colouring: each exact class described by the interned region of
// token behaviours at every TSID of its domain; classes grouped first-fit
// where their behaviours agree on every common point; groups decoded
// straight into merged-state builders.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <numeric>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/coloring.hpp"
#include "zorvane/weighted_automata/coloring_group_index.hpp"
#include "zorvane/weighted_automata/regions.hpp"

namespace zorvane::weighted_automata {

namespace {

using weight::Run;
using weight::SharedTokenSet;

constexpr uint64_t kDenseMaxSpan = 65536;

// Off only for "0", "no", "off" or "false" (trimmed, any case).
bool direct_reconstruct_enabled() {
  return util::switches::weighted_minimize_direct_pointwise_reconstruct();
}

using Points = std::vector<std::pair<uint32_t, PointwiseRegion>>;

struct ProfileEntry {
  Label label;
  uint32_t target_class;
  const Weight* weight;
};

}  // namespace

bool for_each_class_region(const Weight& domain, const ClassProfile& profile,
                           PointwiseBehaviorInterner& behaviors, PointwiseRegionInterner& regions,
                           RegionBuildCache& cache, const ClassRegionVisitor& visit) {
  if (domain.is_full()) return false;
  if (profile.final_weight && profile.final_weight->is_full()) return false;
  std::vector<ProfileEntry> entries;
  for (const auto& [label, w] : profile.weights) {
    if (w.is_full()) return false;
    auto it = std::lower_bound(profile.targets.begin(), profile.targets.end(),
                               std::pair<Label, uint32_t>{label, 0});
    if (it == profile.targets.end() || it->first != label) return false;
    entries.push_back({label, it->second, &w});
  }
  const Weight* final_weight = profile.final_weight ? &*profile.final_weight : nullptr;

  std::vector<uint64_t> cuts;
  std::vector<RegionEntry> region_entries;
  auto add_cuts = [&](const Weight& w, uint64_t s, uint64_t e) {
    for (const Run& r : w.runs()) {
      if (r.last < s) continue;
      if (r.first > e) break;
      cuts.push_back(std::max<uint64_t>(s, r.first));
      cuts.push_back(std::min<uint64_t>(e, r.last) + 1);
    }
  };
  for (const Run& run : domain.runs()) {
    cuts.clear();
    cuts.push_back(run.first);
    cuts.push_back(uint64_t{run.last} + 1);
    if (final_weight) add_cuts(*final_weight, run.first, run.last);
    for (const ProfileEntry& e : entries) add_cuts(*e.weight, run.first, run.last);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      if (cuts[k] > 0xFFFFFFFFull) break;
      const uint32_t a = static_cast<uint32_t>(cuts[k]);
      const SharedTokenSet* final_tokens =
          final_weight ? final_weight->token_set_for_tsid_ref(a) : nullptr;
      region_entries.clear();
      for (const ProfileEntry& e : entries)
        if (const SharedTokenSet* t = e.weight->token_set_for_tsid_ref(a))
          region_entries.push_back({e.label, e.target_class, *t});
      auto region = build_token_behavior_region(run.tokens, final_tokens, region_entries,
                                                behaviors, regions, cache);
      if (!region) return false;
      visit(a, static_cast<uint32_t>(cuts[k + 1] - 1), *region);
    }
  }
  return true;
}

namespace {

// The points of one class, or nullopt when it cannot be described pointwise.
std::optional<Points> build_pointwise_profile(const Weight& domain, const ClassProfile& profile,
                                              PointwiseBehaviorInterner& behaviors,
                                              PointwiseRegionInterner& regions,
                                              RegionBuildCache& cache) {
  Points points;
  const bool ok = for_each_class_region(
      domain, profile, behaviors, regions, cache,
      [&](uint32_t a, uint32_t b, const PointwiseRegion& region) {
        for (uint64_t t = a; t <= b; ++t) points.emplace_back(static_cast<uint32_t>(t), region);
      });
  if (!ok) return std::nullopt;
  return points;
}

// The regions of a group by TSID: a dense list or a sparse map.
class BehaviorMap {
 public:
  BehaviorMap(bool dense, size_t span) : dense_(dense) {
    if (dense) list_.resize(span);
  }
  const PointwiseRegion* get(uint32_t t) const {
    if (dense_) return t < list_.size() && list_[t] ? &list_[t] : nullptr;
    auto it = map_.find(t);
    return it == map_.end() ? nullptr : &it->second;
  }
  PointwiseRegion& slot(uint32_t t) {
    if (dense_) {
      ZORVANE_ASSERT(t < list_.size(), "dense pointwise behavior map must cover every profile TSID");
      return list_[t];
    }
    return map_[t];
  }
  // (TSID, region) in increasing TSID order.
  std::vector<std::pair<uint32_t, const PointwiseRegion*>> sorted() const {
    std::vector<std::pair<uint32_t, const PointwiseRegion*>> out;
    if (dense_) {
      for (uint32_t t = 0; t < list_.size(); ++t)
        if (list_[t]) out.emplace_back(t, &list_[t]);
    } else {
      for (const auto& [t, r] : map_) out.emplace_back(t, &r);
      std::sort(out.begin(), out.end(),
                [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    return out;
  }

 private:
  bool dense_;
  std::vector<PointwiseRegion> list_;
  absl::flat_hash_map<uint32_t, PointwiseRegion> map_;
};

struct PointwiseMergeGroup {
  std::vector<uint32_t> members;
  absl::flat_hash_map<Label, uint32_t> label_targets;
  BehaviorMap behaviors;
};

bool regions_agree(const std::vector<TokenBehaviorRange>& x, const std::vector<TokenBehaviorRange>& y) {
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

void merge_pointwise_profile_into_group(PointwiseMergeGroup& g, const Points& points,
                                        PointwiseRegionInterner& regions) {
  for (const auto& [t, r] : points) {
    PointwiseRegion& stored = g.behaviors.slot(t);
    if (!stored)
      stored = r;
    else if (stored.get() != r.get())
      stored = regions.overlay_compatible(stored, r);
  }
}

struct DecodedPointwiseRegion {
  std::optional<SharedTokenSet> final_tokens;
  std::vector<std::tuple<Label, uint32_t, SharedTokenSet>> transitions;
};

DecodedPointwiseRegion decode_pointwise_region(const std::vector<TokenBehaviorRange>& ranges,
                                               const std::vector<PointwiseBehavior>& behaviors) {
  weight::RangeSetBuilder finals;
  std::map<Label, std::pair<uint32_t, weight::RangeSetBuilder>> labels;
  for (const TokenBehaviorRange& r : ranges) {
    const PointwiseBehavior& b = behaviors[r.behavior];
    if (b.is_final) finals.add(r.start, r.end);
    for (const auto& [label, target] : b.transitions) {
      auto [it, fresh] = labels.try_emplace(label);
      if (fresh) it->second.first = target;
      it->second.second.add(r.start, r.end);
    }
  }
  DecodedPointwiseRegion out;
  if (!finals.is_empty()) out.final_tokens = weight::shared_rangeset(std::move(finals).finish());
  for (auto& [label, entry] : labels)
    out.transitions.emplace_back(label, entry.first,
                                 weight::shared_rangeset(std::move(entry.second).finish()));
  return out;
}

}  // namespace

std::optional<HybridColoring> try_build_and_color_pointwise(
    size_t candidates, const std::vector<uint32_t>& class_of_candidate,
    const std::vector<Weight>& class_domains, const std::vector<ClassProfile>& profiles,
    bool pointwise_class_order, bool profile, bool /*monotone_pointwise*/,
    size_t direct_overlay_slots) {
  using Clock = std::chrono::steady_clock;
  const auto t_total = Clock::now();
  PointwiseBehaviorInterner behaviors;
  PointwiseRegionInterner regions = PointwiseRegionInterner::with_direct_overlay_slots(direct_overlay_slots);
  RegionBuildCache cache;
  const size_t k = profiles.size();

  // One way of building profiles serves both the monotone and the general
  // mode: the profiles are the same.
  const auto t_profiles = Clock::now();
  std::vector<Points> points;
  points.reserve(k);
  for (size_t c = 0; c < k; ++c) {
    auto p = build_pointwise_profile(class_domains[c], profiles[c], behaviors, regions, cache);
    if (!p) return std::nullopt;
    points.push_back(std::move(*p));
  }
  const double profile_ms = util::elapsed_ms(t_profiles);

  uint64_t total_points = 0, span = 0;
  for (const Points& p : points) {
    total_points += p.size();
    if (!p.empty()) span = std::max<uint64_t>(span, uint64_t{p.back().first} + 1);
  }
  const bool dense = total_points > 0 && span <= kDenseMaxSpan && span <= total_points;

  const auto t_merge = Clock::now();
  std::vector<uint32_t> order(k);
  std::iota(order.begin(), order.end(), 0);
  if (pointwise_class_order) {
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      return std::make_tuple(points[x].size(), profiles[x].targets.size(), x) >
             std::make_tuple(points[y].size(), profiles[y].targets.size(), y);
    });
  }
  uint64_t group_attempts = 0, target_rejects = 0, behavior_rejects = 0;
  std::vector<PointwiseMergeGroup> groups;
  std::vector<uint32_t> group_of(k, 0);
  detail::GroupPivotIndex index(
      k, order,
      [&](uint32_t c, uint32_t t, uint32_t token) {
        const Points& p = points[c];
        auto it = std::lower_bound(p.begin(), p.end(), t,
                                   [](const auto& point, uint32_t x) { return point.first < x; });
        if (it == p.end() || it->first != t) return detail::kNoBehavior;
        return detail::region_behavior_at(*it->second, token);
      },
      [&](uint32_t c) -> std::optional<std::pair<uint32_t, uint32_t>> {
        const Points& p = points[c];
        if (p.empty()) return std::nullopt;
        const auto& [t, region] = p[p.size() / 2];
        if (region->empty()) return std::nullopt;
        const TokenBehaviorRange& r = (*region)[region->size() / 2];
        return std::pair{t, r.start + (r.end - r.start) / 2};
      });
  for (uint32_t c : order) {
    auto accepts = [&](uint32_t gi) {
      const PointwiseMergeGroup& g = groups[gi];
      ++group_attempts;
      for (const auto& [label, target] : profiles[c].targets) {
        auto it = g.label_targets.find(label);
        if (it != g.label_targets.end() && it->second != target) {
          ++target_rejects;
          return false;
        }
      }
      for (const auto& [t, r] : points[c]) {
        const PointwiseRegion* stored = g.behaviors.get(t);
        if (stored && stored->get() != r.get() && !regions_agree(**stored, *r)) {
          ++behavior_rejects;
          return false;
        }
      }
      return true;
    };
    if (auto gi = index.first_accepting(c, static_cast<uint32_t>(groups.size()), accepts)) {
      PointwiseMergeGroup& g = groups[*gi];
      for (const auto& [label, target] : profiles[c].targets) g.label_targets.try_emplace(label, target);
      merge_pointwise_profile_into_group(g, points[c], regions);
      g.members.push_back(c);
      index.on_join(*gi, c);
      group_of[c] = *gi;
    } else {
      PointwiseMergeGroup g{{c}, {}, BehaviorMap(dense, dense ? span : 0)};
      for (const auto& [label, target] : profiles[c].targets) g.label_targets.emplace(label, target);
      merge_pointwise_profile_into_group(g, points[c], regions);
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
    uint64_t region_ranges = 0;
    for (const auto& g : groups)
      for (const auto& [t, r] : g.behaviors.sorted()) region_ranges += (*r)->size();
    const auto& overlay = regions.direct_overlay();
    util::ProfileLine("weighted_dwa_minimize_pointwise")
        .kv("candidates", candidates)
        .kv("classes", k)
        .kv("groups", groups.size())
        .kv("behaviors", behaviors.behaviors.size())
        .kv("interned_regions", regions.region_count())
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

  if (direct_reconstruct_enabled()) {
    const bool timed = weighted_dwa_minimize_profile_enabled();
    const auto t_mat = Clock::now();
    absl::flat_hash_map<const void*, DecodedPointwiseRegion> decoded;
    uint64_t occurrences = 0, out_finals = 0, out_transitions = 0;
    std::vector<MergedStateBuilder> builders(groups.size());
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      const PointwiseMergeGroup& g = groups[gi];
      std::vector<weight::PointEntry> finals;
      std::map<Label, std::vector<weight::PointEntry>> by_label;
      for (const auto& [t, r] : g.behaviors.sorted()) {
        ++occurrences;
        auto it = decoded.find(r->get());
        if (it == decoded.end())
          it = decoded.emplace(r->get(), decode_pointwise_region(**r, behaviors.behaviors)).first;
        const DecodedPointwiseRegion& d = it->second;
        if (d.final_tokens) finals.push_back({t, *d.final_tokens});
        for (const auto& [label, target, tokens] : d.transitions) by_label[label].push_back({t, tokens});
      }
      MergedStateBuilder& b = builders[gi];
      Weight f = Weight::from_per_tsid_shared(std::move(finals));
      if (!f.is_empty()) b.final_weights.push_back(std::move(f));
      for (auto& [label, list] : by_label) {
        Weight w = Weight::from_per_tsid_shared(std::move(list));
        if (w.is_empty()) continue;
        auto target = g.label_targets.find(label);
        ZORVANE_ASSERT(target != g.label_targets.end(),
                       "pointwise behavior label must have a merged target");
        b.add_transition(label, target->second, std::move(w));
      }
      out_finals += b.final_weights.size();
      for (const auto& [label, entry] : b.transitions) out_transitions += entry.second.size();
    }
    out.builders = std::move(builders);
    if (timed) {
      util::ProfileLine("weighted_dwa_minimize_pointwise_materialize")
          .kv("groups", groups.size())
          .kv("region_occurrences", occurrences)
          .kv("unique_decodes", decoded.size())
          .kv("output_final_weights", out_finals)
          .kv("output_transition_weights", out_transitions)
          .ms("materialize_ms", util::elapsed_ms(t_mat))
          .emit();
    }
  }
  return out;
}

}  // namespace zorvane::weighted_automata
