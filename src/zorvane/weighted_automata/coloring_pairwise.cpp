// Weight compatibility on domains, class profiles and the pairwise colouring.
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <span>

#include "zorvane/invariant/check.hpp"
#include "zorvane/weighted_automata/coloring.hpp"

namespace zorvane::weighted_automata {

using weight::Run;
using weight::TokenSet;

namespace {

// The runs a weight reads as. The full weight is stored as a sentinel run;
// here it stands for every token on every TSID, so that intersecting with it
// and comparing against it behave as they do on the relation.
std::span<const Run> runs_of(const Weight& w) {
  if (!w.is_full()) return w.runs();
  static const Run* const full_run = new Run{
      0, 0xFFFFFFFFu, weight::shared_rangeset(TokenSet::range(0, 0xFFFFFFFFu))};
  return {full_run, 1};
}

// Walks the maximal TSID pieces on which every listed weight holds one token
// set (or none), visiting only pieces where every list in `required` has a
// set; `visit(sets)` gets one pointer per list (nullptr: no set) and returns
// false to stop. Returns false when a visit stopped the walk.
template <size_t N, class F>
bool walk_pieces(const std::array<std::span<const Run>, N>& lists, uint32_t required, F&& visit) {
  std::array<size_t, N> idx{};
  uint64_t pos = 0;
  while (true) {
    uint64_t start = UINT64_MAX;
    for (size_t k = 0; k < N; ++k) {
      while (idx[k] < lists[k].size() && lists[k][idx[k]].last < pos) ++idx[k];
      if (idx[k] == lists[k].size()) {
        if (required & (1u << k)) return true;
        continue;
      }
      start = std::min<uint64_t>(start, std::max<uint64_t>(pos, lists[k][idx[k]].first));
    }
    if (start == UINT64_MAX) return true;
    uint64_t end = UINT64_MAX;
    std::array<const TokenSet*, N> sets{};
    bool all_required = true;
    for (size_t k = 0; k < N; ++k) {
      if (idx[k] == lists[k].size()) continue;
      const Run& r = lists[k][idx[k]];
      if (r.first <= start) {
        sets[k] = &*r.tokens;
        end = std::min<uint64_t>(end, r.last);
      } else {
        end = std::min<uint64_t>(end, uint64_t{r.first} - 1);
      }
      if ((required & (1u << k)) && sets[k] == nullptr) all_required = false;
    }
    if (all_required && !visit(sets)) return false;
    pos = end + 1;
  }
}

// The ranges of x ∩ y in ascending order. Both inputs are canonical (no
// touching ranges), so the pieces are canonical too and two such streams
// are equal exactly when their sets are.
class IntersectionCursor {
 public:
  IntersectionCursor(const TokenSet& x, const TokenSet& y) : x_(x.ranges()), y_(y.ranges()) {}
  bool next(weight::TokenRange& out) {
    while (i_ < x_.size() && j_ < y_.size()) {
      const uint32_t lo = std::max(x_[i_].first, y_[j_].first);
      const uint32_t hi = std::min(x_[i_].last, y_[j_].last);
      if (x_[i_].last == hi) ++i_;
      if (y_[j_].last == hi) ++j_;
      if (lo <= hi) {
        out = {lo, hi};
        return true;
      }
    }
    return false;
  }

 private:
  std::span<const weight::TokenRange> x_, y_;
  size_t i_ = 0, j_ = 0;
};

// a ∩ c equals b ∩ c, walking the range lists without building sets.
bool restricted_sets_equal(const TokenSet& a, const TokenSet& b, const TokenSet& c) {
  IntersectionCursor ac(a, c), bc(b, c);
  weight::TokenRange x, y;
  while (true) {
    const bool more_a = ac.next(x);
    const bool more_b = bc.next(y);
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (!(x == y)) return false;
  }
}

}  // namespace

bool token_sets_intersect_three(const TokenSet& a, const TokenSet& b, const TokenSet& c) {
  auto ra = a.ranges(), rb = b.ranges(), rc = c.ranges();
  size_t i = 0, j = 0, k = 0;
  while (i < ra.size() && j < rb.size() && k < rc.size()) {
    const uint32_t lo = std::max({ra[i].first, rb[j].first, rc[k].first});
    const uint32_t hi = std::min({ra[i].last, rb[j].last, rc[k].last});
    if (lo <= hi) return true;
    if (ra[i].last == hi) ++i;
    if (rb[j].last == hi) ++j;
    if (rc[k].last == hi) ++k;
  }
  return false;
}

bool weights_equal_on_domain(const Weight& a, const Weight& b, const Weight& d) {
  if (a.same(b) || d.is_empty()) return true;
  return walk_pieces<3>({runs_of(a), runs_of(b), runs_of(d)}, 0b100, [](const auto& s) {
    const TokenSet* sa = s[0];
    const TokenSet* sb = s[1];
    const TokenSet& sd = *s[2];
    if (sa == nullptr && sb == nullptr) return true;
    if (sa == nullptr || sb == nullptr) return !(sa ? sa : sb)->intersects(sd);
    if (sa == sb || *sa == *sb) return true;
    return restricted_sets_equal(*sa, *sb, sd);
  });
}

bool weights_equal_on_domain_intersection(const Weight& a, const Weight& b, const Weight& d1,
                                          const Weight& d2) {
  if (a.same(b)) return true;
  return walk_pieces<4>(
      {runs_of(a), runs_of(b), runs_of(d1), runs_of(d2)}, 0b1100, [](const auto& s) {
        const TokenSet* sa = s[0];
        const TokenSet* sb = s[1];
        if (sa == nullptr && sb == nullptr) return true;
        if (sa == nullptr || sb == nullptr)
          return !token_sets_intersect_three(sa ? *sa : *sb, *s[2], *s[3]);
        if (sa == sb || *sa == *sb) return true;
        const TokenSet d = TokenSet::set_intersection(*s[2], *s[3]);
        return restricted_sets_equal(*sa, *sb, d);
      });
}

bool weight_is_disjoint_from_domain_intersection(const Weight& w, const Weight& d1,
                                                 const Weight& d2) {
  return walk_pieces<3>({runs_of(w), runs_of(d1), runs_of(d2)}, 0b111, [](const auto& s) {
    return !token_sets_intersect_three(*s[0], *s[1], *s[2]);
  });
}

bool sorted_weights_compatible_on_domain_intersection(
    const std::vector<std::pair<Label, Weight>>& left,
    const std::vector<std::pair<Label, Weight>>& right, const Weight& d1, const Weight& d2) {
  size_t i = 0, j = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i].first == right[j].first) {
      const Weight& a = left[i].second;
      const Weight& b = right[j].second;
      if (!(a == b)) {
        const bool da = weight_is_disjoint_from_domain_intersection(a, d1, d2);
        const bool db = weight_is_disjoint_from_domain_intersection(b, d1, d2);
        if (da != db) return false;
        if (!da && !weights_equal_on_domain_intersection(a, b, d1, d2)) return false;
      }
      ++i, ++j;
    } else if (left[i].first < right[j].first) {
      if (!weight_is_disjoint_from_domain_intersection(left[i].second, d1, d2)) return false;
      ++i;
    } else {
      if (!weight_is_disjoint_from_domain_intersection(right[j].second, d1, d2)) return false;
      ++j;
    }
  }
  for (; i < left.size(); ++i)
    if (!weight_is_disjoint_from_domain_intersection(left[i].second, d1, d2)) return false;
  for (; j < right.size(); ++j)
    if (!weight_is_disjoint_from_domain_intersection(right[j].second, d1, d2)) return false;
  return true;
}

ClassProfile build_class_profile(StateId state, const std::vector<uint32_t>& class_of_state,
                                 const std::vector<std::vector<ProductiveTransition>>& productive,
                                 const std::vector<DWAState>& states) {
  ZORVANE_ASSERT(state < productive.size() && state < states.size(),
                 "class representative {} out of range", state);
  ClassProfile p;
  for (const ProductiveTransition& t : productive[state]) {
    if (t.target < class_of_state.size() && class_of_state[t.target] != kNoClass)
      p.targets.emplace_back(t.label, class_of_state[t.target]);
    p.weights.emplace_back(t.label, t.weight);
  }
  std::sort(p.targets.begin(), p.targets.end());
  std::stable_sort(p.weights.begin(), p.weights.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  p.final_weight = states[state].final_weight;
  return p;
}

namespace {

uint32_t class_of(const std::vector<uint32_t>& class_of_state, StateId s) {
  return s < class_of_state.size() ? class_of_state[s] : kNoClass;
}

bool pairwise_compatible(StateId s, StateId m, size_t n, const std::vector<DWAState>& states,
                         const std::vector<Weight>& domains,
                         const std::vector<uint32_t>& class_of_state,
                         const std::vector<std::vector<ProductiveTransition>>& productive) {
  const auto& p = productive[s];
  const auto& q = productive[m];
  // Target classes on common labels.
  for (size_t i = 0, j = 0; i < p.size() && j < q.size();) {
    if (p[i].label < q[j].label) {
      ++i;
    } else if (q[j].label < p[i].label) {
      ++j;
    } else {
      const uint32_t cs = class_of(class_of_state, p[i].target);
      const uint32_t cm = class_of(class_of_state, q[j].target);
      if (cs != kNoClass && cm != kNoClass && cs != cm &&
          !(p[i].weight.is_empty() && q[j].weight.is_empty()))
        return false;
      ++i, ++j;
    }
  }
  const Weight& ds = domains[s];
  const Weight& dm = domains[m];
  if (Weight::is_disjoint(ds, dm)) return true;
  const auto& fs = states[s].final_weight;
  const auto& fm = states[m].final_weight;
  const bool finals_equal = (!fs && !fm) || (fs && fm && *fs == *fm);
  if (finals_equal && p.size() == q.size()) {
    bool same = true;
    for (size_t i = 0; i < p.size() && same; ++i)
      same = p[i].label == q[i].label && p[i].weight == q[i].weight;
    if (same) return true;
  }
  const Weight inter = Weight::intersection(ds, dm);
  if (fs && fm) {
    if (!weights_equal_on_domain(*fs, *fm, inter)) return false;
  } else if (fs || fm) {
    if (!Weight::is_disjoint(fs ? *fs : *fm, inter)) return false;
  }
  size_t i = 0, j = 0;
  auto skip_foreign = [&] {
    while (i < p.size() && p[i].target >= n) ++i;
    while (j < q.size() && q[j].target >= n) ++j;
  };
  for (skip_foreign(); i < p.size() || j < q.size(); skip_foreign()) {
    if (j == q.size() || (i < p.size() && p[i].label < q[j].label)) {
      if (!Weight::is_disjoint(p[i].weight, inter)) return false;
      ++i;
      continue;
    }
    if (i == p.size() || q[j].label < p[i].label) {
      if (!Weight::is_disjoint(q[j].weight, inter)) return false;
      ++j;
      continue;
    }
    const Weight& a = p[i].weight;
    const Weight& b = q[j].weight;
    if (!(a == b)) {
      const bool da = Weight::is_disjoint(a, inter);
      const bool db = Weight::is_disjoint(b, inter);
      if (da != db) return false;
      if (!da) {
        if (!weights_equal_on_domain(a, b, inter)) return false;
        if (class_of(class_of_state, p[i].target) != class_of(class_of_state, q[j].target))
          return false;
      }
    }
    ++i, ++j;
  }
  return true;
}

}  // namespace

std::vector<uint32_t> build_and_color_pairwise_greedy(
    const DWA& dwa, const std::vector<StateId>& candidates, const std::vector<Weight>& domains,
    const std::vector<uint32_t>& class_of_state,
    const std::vector<std::vector<ProductiveTransition>>& productive) {
  const auto& states = dwa.states();
  const size_t n = states.size();
  for (StateId s : candidates)
    ZORVANE_ASSERT(s < n && s < domains.size() && s < productive.size(),
                   "colouring candidate {} out of range", s);
  std::vector<absl::InlinedVector<StateId, 16>> members;
  std::vector<uint32_t> colors;
  colors.reserve(candidates.size());
  for (StateId s : candidates) {
    uint32_t chosen = static_cast<uint32_t>(members.size());
    for (uint32_t c = 0; c < members.size(); ++c) {
      bool ok = true;
      for (StateId m : members[c]) {
        if (!pairwise_compatible(s, m, n, states, domains, class_of_state, productive)) {
          ok = false;
          break;
        }
      }
      if (ok) {
        chosen = c;
        break;
      }
    }
    if (chosen == members.size()) members.emplace_back();
    members[chosen].push_back(s);
    colors.push_back(chosen);
  }
  return colors;
}

}  // namespace zorvane::weighted_automata
