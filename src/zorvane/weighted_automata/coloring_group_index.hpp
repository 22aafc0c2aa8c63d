// An index that lets the first-fit grouping of the pointwise colourings skip
// groups that cannot accept a class (internal to the colouring sources).
//
// First-fit needs the first group (in creation order) that accepts a class,
// but testing every group makes a wide height quadratic: with thousands of
// classes that share points but behave differently, nearly every test fails.
// A group that covers a (TSID, token) point where a class behaves otherwise
// can never accept it, so a few fixed points (pivots) index the groups by
// their behaviour there; a class walks, in creation order, only the groups
// that either do not cover its best pivot or behave there as it does, and
// skips any that disagree with it at another pivot. Groups skipped this way
// would have been rejected, so the chosen group is the one the full scan
// finds. A group's behaviour at a point never changes once it covers it
// (members agree wherever they meet), and its cover only grows.
//
// Lives for one colouring call on one thread.
#pragma once

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane/weighted_automata/regions.hpp"

namespace zorvane::weighted_automata::detail {

inline constexpr uint32_t kNoBehavior = std::numeric_limits<uint32_t>::max();

// The behaviour of a region at `token`, or kNoBehavior outside it.
inline uint32_t region_behavior_at(const std::vector<TokenBehaviorRange>& ranges, uint32_t token) {
  auto r = std::upper_bound(ranges.begin(), ranges.end(), token,
                            [](uint32_t x, const TokenBehaviorRange& range) { return x < range.start; });
  if (r == ranges.begin()) return kNoBehavior;
  --r;
  return r->end >= token ? r->behavior : kNoBehavior;
}

class GroupPivotIndex {
 public:
  // `behavior_at(c, tsid, token)`: class c's behaviour at the point, or
  // kNoBehavior outside its domain. `middle_point(c)`: a point in the middle
  // of class c's profile, nullopt for an empty one. Both are used only here.
  template <class BehaviorAt, class MiddlePoint>
  GroupPivotIndex(size_t classes, const std::vector<uint32_t>& order, BehaviorAt&& behavior_at,
                  MiddlePoint&& middle_point) {
    if (order.size() < kMinClasses) return;
    choose_pivots(classes, order, behavior_at, middle_point);
    const size_t p = pivots_.size();
    class_behavior_.assign(classes * p, kNoBehavior);
    for (uint32_t c = 0; c < classes; ++c)
      for (size_t q = 0; q < p; ++q)
        class_behavior_[c * p + q] = behavior_at(c, pivots_[q].first, pivots_[q].second);
    lists_.resize(p);
  }

  // Calls `accepts(g)` on the groups that may accept class c, in creation
  // order, up to the first that does; that group, or nullopt.
  template <class Accepts>
  std::optional<uint32_t> first_accepting(uint32_t c, uint32_t group_count, Accepts&& accepts) {
    const size_t p = pivots_.size();
    size_t driver = p, best = std::numeric_limits<size_t>::max();
    for (size_t q = 0; q < p; ++q) {
      const uint32_t b = class_behavior_[c * p + q];
      if (b == kNoBehavior) continue;
      const size_t cost = lists_[q].uncovered.size() + same_behavior_size(q, b);
      if (cost < best) best = cost, driver = q;
    }
    if (driver == p) {
      for (uint32_t g = 0; g < group_count; ++g)
        if (accepts(g)) return g;
      return std::nullopt;
    }
    static const absl::btree_set<uint32_t> kEmpty;
    const auto& uncovered = lists_[driver].uncovered;
    const auto same_it = lists_[driver].by_behavior.find(class_behavior_[c * p + driver]);
    const auto& same = same_it == lists_[driver].by_behavior.end() ? kEmpty : same_it->second;
    // The two sets are disjoint; walk their union in order.
    auto u = uncovered.begin();
    auto s = same.begin();
    while (u != uncovered.end() || s != same.end()) {
      uint32_t g;
      if (s == same.end() || (u != uncovered.end() && *u < *s))
        g = *u++;
      else
        g = *s++;
      if (pivots_agree(c, g) && accepts(g)) return g;
    }
    return std::nullopt;
  }

  // Class c opened group `g` (the next group number).
  void on_new_group(uint32_t g, uint32_t c) {
    const size_t p = pivots_.size();
    if (p == 0) return;
    group_behavior_.resize((size_t{g} + 1) * p, kNoBehavior);
    for (size_t q = 0; q < p; ++q) {
      const uint32_t b = class_behavior_[c * p + q];
      group_behavior_[g * p + q] = b;
      if (b == kNoBehavior)
        lists_[q].uncovered.insert(g);
      else
        lists_[q].by_behavior[b].insert(g);
    }
  }

  // Class c joined group g: g now covers every pivot c covers.
  void on_join(uint32_t g, uint32_t c) {
    const size_t p = pivots_.size();
    for (size_t q = 0; q < p; ++q) {
      const uint32_t b = class_behavior_[c * p + q];
      if (b == kNoBehavior || group_behavior_[g * p + q] != kNoBehavior) continue;
      group_behavior_[g * p + q] = b;
      lists_[q].uncovered.erase(g);
      lists_[q].by_behavior[b].insert(g);
    }
  }

 private:
  static constexpr size_t kMinClasses = 64;
  static constexpr size_t kSampledClasses = 32;
  static constexpr size_t kJudgedClasses = 1024;
  static constexpr size_t kMaxPivots = 8;

  struct PivotLists {
    absl::btree_set<uint32_t> uncovered;  // groups without a behaviour at the pivot
    absl::flat_hash_map<uint32_t, absl::btree_set<uint32_t>> by_behavior;
  };

  size_t same_behavior_size(size_t q, uint32_t b) const {
    auto it = lists_[q].by_behavior.find(b);
    return it == lists_[q].by_behavior.end() ? 0 : it->second.size();
  }

  bool pivots_agree(uint32_t c, uint32_t g) const {
    const size_t p = pivots_.size();
    for (size_t q = 0; q < p; ++q) {
      const uint32_t mine = class_behavior_[c * p + q];
      const uint32_t theirs = group_behavior_[g * p + q];
      if (mine != kNoBehavior && theirs != kNoBehavior && mine != theirs) return false;
    }
    return true;
  }

  // Candidate pivots are the middle points of classes sampled along the
  // order; the chosen ones greedily cover the most classes, of a sample
  // spread along the order, not yet covered. Any choice keeps the result
  // exact; good ones only make it fast.
  template <class BehaviorAt, class MiddlePoint>
  void choose_pivots(size_t classes, const std::vector<uint32_t>& order, BehaviorAt& behavior_at,
                     MiddlePoint& middle_point) {
    std::vector<uint32_t> judged;
    const size_t judged_count = std::min(kJudgedClasses, order.size());
    for (size_t i = 0; i < judged_count; ++i) judged.push_back(order[i * order.size() / judged_count]);
    std::vector<std::pair<uint32_t, uint32_t>> candidates;
    const size_t samples = std::min(kSampledClasses, order.size());
    for (size_t i = 0; i < samples; ++i)
      if (auto point = middle_point(order[i * order.size() / samples])) candidates.push_back(*point);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::vector<uint32_t>> covered(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i)
      for (uint32_t c : judged)
        if (behavior_at(c, candidates[i].first, candidates[i].second) != kNoBehavior)
          covered[i].push_back(c);
    std::vector<bool> done(classes, false);
    std::vector<bool> taken(candidates.size(), false);
    while (pivots_.size() < kMaxPivots) {
      size_t best = candidates.size(), best_gain = 0;
      for (size_t i = 0; i < candidates.size(); ++i) {
        if (taken[i]) continue;
        size_t gain = 0;
        for (uint32_t c : covered[i]) gain += !done[c];
        if (gain > best_gain) best_gain = gain, best = i;
      }
      if (best == candidates.size()) break;
      taken[best] = true;
      pivots_.push_back(candidates[best]);
      for (uint32_t c : covered[best]) done[c] = true;
    }
  }

  std::vector<std::pair<uint32_t, uint32_t>> pivots_;  // (TSID, token)
  std::vector<uint32_t> class_behavior_;               // class * pivots + pivot
  std::vector<uint32_t> group_behavior_;               // group * pivots + pivot
  std::vector<PivotLists> lists_;
};

}  // namespace zorvane::weighted_automata::detail
