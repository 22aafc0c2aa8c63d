// Overlap-indexed colouring: exact classes grouped first-fit, each group
// finding the members worth checking through a TSID index, large groups
// checked against the unions of their members' weights.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "zorvane/util/profile.hpp"
#include "zorvane/weighted_automata/coloring.hpp"

namespace zorvane::weighted_automata {

using weight::RangeSet;

namespace {

constexpr size_t kIndexedCoverageLimit = 256;
constexpr size_t kSummaryMinMembers = 64;
constexpr uint64_t kSummaryBroadProbes = 3;
constexpr uint64_t kSummaryMaxWeights = 128;
constexpr uint64_t kSummaryOverlapChecks = 4096;
constexpr size_t kSummaryRebuildPending = 64;

struct Counters {
  uint64_t group_attempts = 0, target_checks = 0, target_rejects = 0;
  uint64_t disjoint_checks = 0, disjoint_true = 0;
  uint64_t final_weight_checks = 0, final_weight_rejects = 0;
  uint64_t transition_weight_checks = 0, transition_weight_rejects = 0;
  uint64_t memberwise_indexed_probes = 0, memberwise_broad_probes = 0;
  uint64_t memberwise_member_scans = 0, memberwise_overlap_checks = 0;
  uint64_t summary_checks = 0, summary_promotions = 0, summary_work_promotions = 0;
  uint64_t summary_snapshot_rebuilds = 0, summary_pending_member_scans = 0;
  double target_ms = 0, disjoint_ms = 0, final_ms = 0, transition_ms = 0, update_ms = 0;
};

struct OverlapMergeGroup {
  absl::flat_hash_map<Label, uint32_t> label_targets;
  std::optional<RangeSet> coverage;
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> tsid_index;
  std::vector<uint32_t> broad;
  std::vector<uint32_t> members;
  std::vector<uint32_t> pending;
  std::optional<ExactGroupSummary> summary;
  uint64_t broad_probes = 0;
  uint64_t overlap_checks = 0;
  uint64_t max_weights = 0;
};

uint64_t coverage_len(const RangeSet& r) { return r.len(); }

void index_member(OverlapMergeGroup& g, uint32_t c, const std::optional<RangeSet>& coverage) {
  if (coverage && coverage_len(*coverage) <= kIndexedCoverageLimit) {
    for (const auto& range : coverage->ranges())
      for (uint64_t t = range.first; t <= range.last; ++t)
        g.tsid_index[static_cast<uint32_t>(t)].push_back(c);
  } else {
    g.broad.push_back(c);
  }
}

class OverlapColoring {
 public:
  OverlapColoring(const std::vector<Weight>& domains, const std::vector<ClassProfile>& profiles,
                  bool profile)
      : domains_(domains), profiles_(profiles), profile_(profile), marks_(domains.size(), 0) {
    coverages_.reserve(domains.size());
    for (const Weight& d : domains) coverages_.push_back(d.tsid_coverage());
  }

  std::vector<uint32_t> run() {
    const uint32_t k = static_cast<uint32_t>(domains_.size());
    std::vector<uint32_t> group_of(k, 0);
    for (uint32_t c = 0; c < k; ++c) {
      bool placed = false;
      for (uint32_t gi = 0; gi < groups_.size() && !placed; ++gi) {
        OverlapMergeGroup& g = groups_[gi];
        ++counters_.group_attempts;
        ++counters_.target_checks;
        auto t0 = now();
        const bool targets_ok = targets_agree(g, c);
        if (profile_) counters_.target_ms += util::elapsed_ms(t0);
        if (!targets_ok) {
          ++counters_.target_rejects;
          continue;
        }
        ++counters_.disjoint_checks;
        bool accept;
        if (!g.summary) {
          accept = memberwise_probe(g, c);
          maybe_promote(g);
        } else {
          accept = summary_probe(g, c);
        }
        if (accept) {
          auto t1 = now();
          join(g, c);
          if (profile_) counters_.update_ms += util::elapsed_ms(t1);
          group_of[c] = gi;
          placed = true;
        }
      }
      if (!placed) {
        auto t1 = now();
        OverlapMergeGroup g;
        for (const auto& [label, target] : profiles_[c].targets) g.label_targets.emplace(label, target);
        g.coverage = coverages_[c];
        index_member(g, c, coverages_[c]);
        g.members.push_back(c);
        g.max_weights = profiles_[c].weights.size();
        group_of[c] = static_cast<uint32_t>(groups_.size());
        groups_.push_back(std::move(g));
        if (profile_) counters_.update_ms += util::elapsed_ms(t1);
      }
    }
    return group_of;
  }

  const Counters& counters() const { return counters_; }
  const std::vector<OverlapMergeGroup>& groups() const { return groups_; }

 private:
  std::chrono::steady_clock::time_point now() const {
    return profile_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  }

  bool targets_agree(const OverlapMergeGroup& g, uint32_t c) const {
    for (const auto& [label, target] : profiles_[c].targets) {
      auto it = g.label_targets.find(label);
      if (it != g.label_targets.end() && it->second != target) return false;
    }
    return true;
  }

  uint32_t next_generation() {
    if (generation_ == std::numeric_limits<uint32_t>::max()) {
      std::fill(marks_.begin(), marks_.end(), 0);
      generation_ = 0;
    }
    return ++generation_;
  }

  // Final weights and transitions of c against member m.
  bool member_compatible(uint32_t c, uint32_t m) {
    const Weight& dc = domains_[c];
    const Weight& dm = domains_[m];
    ++counters_.final_weight_checks;
    auto t0 = now();
    const auto& fc = profiles_[c].final_weight;
    const auto& fm = profiles_[m].final_weight;
    bool ok = true;
    if (fc && fm)
      ok = weights_equal_on_domain_intersection(*fc, *fm, dc, dm);
    else if (fc || fm)
      ok = weight_is_disjoint_from_domain_intersection(fc ? *fc : *fm, dc, dm);
    if (profile_) counters_.final_ms += util::elapsed_ms(t0);
    if (!ok) {
      ++counters_.final_weight_rejects;
      return false;
    }
    ++counters_.transition_weight_checks;
    auto t1 = now();
    ok = sorted_weights_compatible_on_domain_intersection(profiles_[c].weights,
                                                          profiles_[m].weights, dc, dm);
    if (profile_) counters_.transition_ms += util::elapsed_ms(t1);
    if (!ok) ++counters_.transition_weight_rejects;
    return ok;
  }

  bool memberwise_probe(OverlapMergeGroup& g, uint32_t c) {
    auto t0 = now();
    const uint32_t gen = next_generation();
    std::vector<uint32_t> cands;
    auto add = [&](uint32_t m) {
      if (marks_[m] != gen) {
        marks_[m] = gen;
        cands.push_back(m);
      }
    };
    for (uint32_t m : g.broad) add(m);
    bool broad = !coverages_[c].has_value();
    if (!broad) {
      uint64_t counted = 0;
      for (const auto& range : coverages_[c]->ranges()) {
        for (uint64_t t = range.first; t <= range.last; ++t) {
          if (++counted > kIndexedCoverageLimit) {
            broad = true;
            break;
          }
          if (g.tsid_index.empty()) continue;
          auto it = g.tsid_index.find(static_cast<uint32_t>(t));
          if (it != g.tsid_index.end())
            for (uint32_t m : it->second) add(m);
        }
        if (broad) break;
      }
      if (!broad) {
        ++counters_.memberwise_indexed_probes;
        if (cands.empty()) ++counters_.disjoint_true;
      }
    }
    if (broad) {
      ++counters_.memberwise_broad_probes;
      ++g.broad_probes;
      if (coverages_[c] && g.coverage && !coverages_[c]->intersects(*g.coverage)) {
        cands.clear();
        ++counters_.disjoint_true;
      } else {
        cands = g.members;
      }
    }
    if (profile_) counters_.disjoint_ms += util::elapsed_ms(t0);
    bool any_overlap = false;
    for (uint32_t m : cands) {
      ++counters_.memberwise_member_scans;
      if (Weight::is_disjoint(domains_[c], domains_[m])) continue;
      any_overlap = true;
      ++g.overlap_checks;
      ++counters_.memberwise_overlap_checks;
      if (!member_compatible(c, m)) return false;
    }
    if (!cands.empty() && !any_overlap) ++counters_.disjoint_true;
    return true;
  }

  bool summary_probe(OverlapMergeGroup& g, uint32_t c) {
    ++counters_.summary_checks;
    const ExactGroupSummary& s = *g.summary;
    const Weight& dc = domains_[c];
    if (Weight::is_disjoint(dc, s.domain)) {
      ++counters_.disjoint_true;
    } else {
      const Weight inter = Weight::intersection(dc, s.domain);
      ++counters_.final_weight_checks;
      auto t0 = now();
      const auto& fc = profiles_[c].final_weight;
      bool ok = true;
      if (fc && s.final_weight)
        ok = weights_equal_on_domain(*fc, *s.final_weight, inter);
      else if (fc || s.final_weight)
        ok = Weight::is_disjoint(fc ? *fc : *s.final_weight, inter);
      if (profile_) counters_.final_ms += util::elapsed_ms(t0);
      if (!ok) {
        ++counters_.final_weight_rejects;
        return false;
      }
      ++counters_.transition_weight_checks;
      auto t1 = now();
      ok = summary_transitions_agree(profiles_[c].weights, s.transitions, inter);
      if (profile_) counters_.transition_ms += util::elapsed_ms(t1);
      if (!ok) {
        ++counters_.transition_weight_rejects;
        return false;
      }
    }
    for (uint32_t m : g.pending) {
      ++counters_.summary_pending_member_scans;
      ++counters_.memberwise_member_scans;
      if (Weight::is_disjoint(dc, domains_[m])) continue;
      ++counters_.memberwise_overlap_checks;
      if (!member_compatible(c, m)) return false;
    }
    return true;
  }

  static bool summary_transitions_agree(const std::vector<std::pair<Label, Weight>>& mine,
                                        const std::vector<std::pair<Label, Weight>>& summary,
                                        const Weight& inter) {
    size_t i = 0, j = 0;
    while (i < mine.size() && j < summary.size()) {
      if (mine[i].first == summary[j].first) {
        const Weight& a = mine[i].second;
        const Weight& b = summary[j].second;
        if (!(a == b)) {
          const bool da = Weight::is_disjoint(a, inter);
          const bool db = Weight::is_disjoint(b, inter);
          if (da != db) return false;
          if (!da && !weights_equal_on_domain(a, b, inter)) return false;
        }
        ++i, ++j;
      } else if (mine[i].first < summary[j].first) {
        if (!Weight::is_disjoint(mine[i++].second, inter)) return false;
      } else {
        if (!Weight::is_disjoint(summary[j++].second, inter)) return false;
      }
    }
    for (; i < mine.size(); ++i)
      if (!Weight::is_disjoint(mine[i].second, inter)) return false;
    for (; j < summary.size(); ++j)
      if (!Weight::is_disjoint(summary[j].second, inter)) return false;
    return true;
  }

  void maybe_promote(OverlapMergeGroup& g) {
    if (g.summary || g.members.size() < kSummaryMinMembers) return;
    const bool broad = g.broad_probes > kSummaryBroadProbes;
    const bool work = g.max_weights <= kSummaryMaxWeights && g.overlap_checks >= kSummaryOverlapChecks;
    if (!broad && !work) return;
    g.summary = build_exact_group_summary(g.members, domains_, profiles_);
    ++counters_.summary_promotions;
    if (g.broad_probes < kSummaryBroadProbes + 1) ++counters_.summary_work_promotions;
  }

  void join(OverlapMergeGroup& g, uint32_t c) {
    for (const auto& [label, target] : profiles_[c].targets) g.label_targets.try_emplace(label, target);
    if (g.coverage && coverages_[c])
      g.coverage = RangeSet::set_union(*g.coverage, *coverages_[c]);
    else
      g.coverage.reset();
    index_member(g, c, coverages_[c]);
    g.members.push_back(c);
    g.max_weights = std::max<uint64_t>(g.max_weights, profiles_[c].weights.size());
    if (g.summary) {
      g.pending.push_back(c);
      if (g.pending.size() == kSummaryRebuildPending) {
        g.summary = build_exact_group_summary(g.members, domains_, profiles_);
        g.pending.clear();
        ++counters_.summary_snapshot_rebuilds;
      }
    } else {
      maybe_promote(g);
    }
  }

  const std::vector<Weight>& domains_;
  const std::vector<ClassProfile>& profiles_;
  const bool profile_;
  std::vector<std::optional<RangeSet>> coverages_;
  std::vector<uint32_t> marks_;
  uint32_t generation_ = 0;
  std::vector<OverlapMergeGroup> groups_;
  Counters counters_;
};

}  // namespace

ExactGroupSummary build_exact_group_summary(const std::vector<uint32_t>& members,
                                            const std::vector<Weight>& class_domains,
                                            const std::vector<ClassProfile>& profiles) {
  ExactGroupSummary s;
  std::vector<Weight> parts;
  for (uint32_t m : members) parts.push_back(class_domains[m]);
  s.domain = Weight::union_all(parts);
  parts.clear();
  for (uint32_t m : members)
    if (profiles[m].final_weight) parts.push_back(*profiles[m].final_weight);
  if (!parts.empty()) s.final_weight = Weight::union_all(parts);
  std::map<Label, std::vector<Weight>> by_label;
  for (uint32_t m : members)
    for (const auto& [label, w] : profiles[m].weights) by_label[label].push_back(w);
  for (auto& [label, ws] : by_label) s.transitions.emplace_back(label, Weight::union_all(ws));
  return s;
}

HybridColoring color_overlap_indexed(const std::vector<uint32_t>& class_of_candidate,
                                     const std::vector<Weight>& class_domains,
                                     const std::vector<ClassProfile>& profiles, bool profile,
                                     const OverlapProfileHook& before_detail) {
  const auto t_greedy = std::chrono::steady_clock::now();
  OverlapColoring coloring(class_domains, profiles, profile);
  const std::vector<uint32_t> group_of = coloring.run();
  const double greedy_ms = util::elapsed_ms(t_greedy);
  const auto t_map = std::chrono::steady_clock::now();
  HybridColoring out;
  out.colors.reserve(class_of_candidate.size());
  for (uint32_t c : class_of_candidate) out.colors.push_back(group_of[c]);
  const double map_ms = util::elapsed_ms(t_map);
  if (profile) {
    if (before_detail) before_detail(coloring.groups().size(), greedy_ms, map_ms);
    const Counters& k = coloring.counters();
    const auto& groups = coloring.groups();
    const size_t classes = profiles.size();
    uint64_t with_final = 0, min_t = UINT64_MAX, max_t = 0, sum_t = 0, min_w = UINT64_MAX,
             max_w = 0, sum_w = 0;
    for (const ClassProfile& p : profiles) {
      with_final += p.final_weight.has_value();
      min_t = std::min<uint64_t>(min_t, p.targets.size());
      max_t = std::max<uint64_t>(max_t, p.targets.size());
      sum_t += p.targets.size();
      min_w = std::min<uint64_t>(min_w, p.weights.size());
      max_w = std::max<uint64_t>(max_w, p.weights.size());
      sum_w += p.weights.size();
    }
    if (classes == 0) min_t = min_w = 0;
    uint64_t min_g = groups.empty() ? 0 : UINT64_MAX, max_g = 0;
    for (const auto& g : groups) {
      min_g = std::min<uint64_t>(min_g, g.members.size());
      max_g = std::max<uint64_t>(max_g, g.members.size());
    }
    const double div = classes == 0 ? 1.0 : static_cast<double>(classes);
    util::ProfileLine("weighted_dwa_minimize_hybrid_detail")
        .kv("candidates", class_of_candidate.size())
        .kv("classes", classes)
        .kv("groups", groups.size())
        .kv("group_attempts", k.group_attempts)
        .kv("target_checks", k.target_checks)
        .kv("target_rejects", k.target_rejects)
        .ms("target_check_ms", k.target_ms)
        .kv("disjoint_checks", k.disjoint_checks)
        .kv("disjoint_true", k.disjoint_true)
        .ms("disjoint_check_ms", k.disjoint_ms)
        .kv("final_weight_checks", k.final_weight_checks)
        .kv("final_weight_rejects", k.final_weight_rejects)
        .ms("final_weight_check_ms", k.final_ms)
        .kv("transition_weight_checks", k.transition_weight_checks)
        .kv("transition_weight_rejects", k.transition_weight_rejects)
        .ms("transition_weight_check_ms", k.transition_ms)
        .ms("group_update_ms", k.update_ms)
        .kv("memberwise_indexed_probes", k.memberwise_indexed_probes)
        .kv("memberwise_broad_probes", k.memberwise_broad_probes)
        .kv("memberwise_member_scans", k.memberwise_member_scans)
        .kv("memberwise_overlap_checks", k.memberwise_overlap_checks)
        .kv("summary_checks", k.summary_checks)
        .kv("summary_promotions", k.summary_promotions)
        .kv("summary_work_promotions", k.summary_work_promotions)
        .kv("summary_snapshot_rebuilds", k.summary_snapshot_rebuilds)
        .kv("summary_pending_member_scans", k.summary_pending_member_scans)
        .kv("classes_with_final_weight", with_final)
        .kv("min_targets", min_t)
        .kv("max_targets", max_t)
        .kv("avg_targets", fmt::format("{:.3}", static_cast<double>(sum_t) / div))
        .kv("min_weights", min_w)
        .kv("max_weights", max_w)
        .kv("avg_weights", fmt::format("{:.3}", static_cast<double>(sum_w) / div))
        .kv("min_group_size", min_g)
        .kv("max_group_size", max_g)
        .emit();
  }
  return out;
}

}  // namespace zorvane::weighted_automata
