#include "zorvane/weighted_automata/coloring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "minimize_test_util.hpp"
#include "test_support/scoped_env.hpp"
#include "test_weights.hpp"

namespace zorvane::weighted_automata {
namespace {

using test_support::ScopedEnv;
using testing::Edge;
using testing::make_dwa;
using testing::W;
using testing::WM;
using weight::RangeSet;

TEST(DomainTests, TokenSetsIntersectThree) {
  struct Case {
    RangeSet a, b, c;
    bool expected;
  } cases[] = {
      {RangeSet::range(1, 5), RangeSet::range(5, 9), RangeSet::range(0, 5), true},
      {RangeSet::range(1, 4), RangeSet::range(5, 9), RangeSet::range(0, 9), false},
      {RangeSet::from_values({1, 7}), RangeSet::from_values({2, 7}), RangeSet::range(6, 8), true},
      {RangeSet::from_values({1, 3}), RangeSet::from_values({1, 3}), RangeSet::single(2), false},
      {RangeSet(), RangeSet::range(0, 9), RangeSet::range(0, 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.debug() + " " + c.b.debug() + " " + c.c.debug());
    EXPECT_EQ(token_sets_intersect_three(c.a, c.b, c.c), c.expected);
    EXPECT_EQ(token_sets_intersect_three(c.c, c.a, c.b), c.expected);
  }
}

TEST(DomainTests, EqualityAndDisjointnessOnDomains) {
  const Weight a = WM({{0, {1, 2}}, {1, {5}}});
  const Weight b = WM({{0, {1, 3}}, {2, {5}}});
  struct Case {
    const char* name;
    Weight x, y, d1, d2;
    bool equal;  // on D1 ∩ D2 (and on D1 when D2 is full)
  } cases[] = {
      {"empty domain", a, b, Weight::empty(), Weight::all(), true},
      {"same weight, any domain", a, a, Weight::all(), Weight::all(), true},
      {"differ outside the domain", a, b, W(0, {1, 5}), Weight::all(), true},
      {"differ inside the domain", a, b, W(0, {2}), Weight::all(), false},
      {"differ inside one domain only", a, b, W(0, {2}), W(0, {1}), true},
      {"one side only, outside", a, b, W(1, {4}), Weight::all(), true},
      {"one side only, inside", a, b, W(1, {5}), W(1, {5, 6}), false},
      {"full against partial on a full domain", Weight::all(), a, Weight::all(), Weight::all(),
       false},
      {"full against its restriction", Weight::all(), W(0, {1, 2}), W(0, {1, 2}), Weight::all(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(weights_equal_on_domain_intersection(c.x, c.y, c.d1, c.d2), c.equal);
    EXPECT_EQ(weights_equal_on_domain(c.x, c.y, Weight::intersection(c.d1, c.d2)), c.equal);
    // Disjointness of the difference from the domains agrees with a direct
    // intersection.
    const Weight dd = Weight::intersection(c.d1, c.d2);
    EXPECT_EQ(weight_is_disjoint_from_domain_intersection(c.x, c.d1, c.d2),
              Weight::is_disjoint(c.x, dd));
  }
}

TEST(DomainTests, SortedListsCompatibility) {
  using List = std::vector<std::pair<Label, Weight>>;
  const Weight d = W(0, {1, 2});
  struct Case {
    const char* name;
    List left, right;
    bool ok;
  } cases[] = {
      {"equal lists", {{1, W(0, {1})}}, {{1, W(0, {1})}}, true},
      {"differ outside", {{1, W(0, {1, 7})}}, {{1, W(0, {1, 8})}}, true},
      {"differ inside", {{1, W(0, {1})}}, {{1, W(0, {2})}}, false},
      {"one side disjoint, other not", {{1, W(0, {7})}}, {{1, W(0, {1})}}, false},
      {"label on one side outside", {{1, W(0, {1})}, {2, W(0, {9})}}, {{1, W(0, {1})}}, true},
      {"label on one side inside", {{1, W(0, {1})}}, {{0, W(0, {2})}, {1, W(0, {1})}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sorted_weights_compatible_on_domain_intersection(c.left, c.right, d, Weight::all()),
              c.ok);
    EXPECT_EQ(sorted_weights_compatible_on_domain_intersection(c.right, c.left, Weight::all(), d),
              c.ok);
  }
}

// Candidates 1..k of a DWA whose targets (states at the end) already have
// classes; the productive transitions are the rows.
struct Height {
  DWA dwa;
  std::vector<StateId> candidates;
  std::vector<Weight> domains;
  std::vector<uint32_t> classes;
  std::vector<std::vector<ProductiveTransition>> productive;
};

Height height_of(DWA dwa, std::vector<StateId> candidates, std::vector<Weight> domains,
                 std::vector<uint32_t> classes) {
  Height h{std::move(dwa), std::move(candidates), std::move(domains), std::move(classes), {}};
  h.productive.resize(h.dwa.num_states());
  for (StateId s = 0; s < h.dwa.num_states(); ++s)
    for (const auto& [label, edge] : h.dwa.states()[s].transitions.deref())
      h.productive[s].push_back({edge.weight, label, edge.target});
  return h;
}

std::vector<uint32_t> pairwise(const Height& h) {
  return build_and_color_pairwise_greedy(h.dwa, h.candidates, h.domains, h.classes, h.productive);
}

TEST(PairwiseColoring, CompatibilityCases) {
  // States 0, 1 are candidates; 2 and 3 are targets of classes 0 and 1.
  struct Case {
    const char* name;
    std::vector<Edge> edges;
    std::vector<std::pair<StateId, Weight>> finals;
    Weight d0, d1;
    bool together;
  } cases[] = {
      {"disjoint domains, no common label",
       {{0, 1, 2, W(0, {1})}, {1, 2, 3, W(0, {1})}}, {}, W(0, {1}), W(1, {1}), true},
      {"common label, different target classes",
       {{0, 1, 2, W(0, {1})}, {1, 1, 3, W(1, {1})}}, {}, W(0, {1}), W(1, {1}), false},
      {"finals differ only outside both domains",
       {}, {{0, WM({{0, {1}}, {5, {1}}})}, {1, WM({{0, {1}}, {6, {1}}})}},
       WM({{0, {1}}, {5, {1}}}), WM({{0, {1}}, {6, {1}}}), true},
      {"finals differ inside both domains",
       {}, {{0, W(0, {1})}, {1, W(0, {2})}}, W(0, {1, 2}), W(0, {1, 2}), false},
      {"label only in s, meeting the common domain",
       {{0, 1, 2, W(0, {1})}}, {}, W(0, {1}), W(0, {1}), false},
      {"label only in s, outside the common domain",
       {{0, 1, 2, W(0, {2})}}, {}, W(0, {1, 2}), W(0, {1}), true},
      {"same label and class, weights equal on the common domain",
       {{0, 1, 2, W(0, {1, 2})}, {1, 1, 2, W(0, {1, 3})}}, {}, W(0, {1, 2}), W(0, {1, 3}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Height h = height_of(make_dwa(4, c.edges, c.finals), {0, 1},
                         {c.d0, c.d1, W(0, {1}), W(0, {1})}, {kNoClass, kNoClass, 0, 1});
    const auto colors = pairwise(h);
    EXPECT_EQ(colors, (std::vector<uint32_t>{0, c.together ? 0u : 1u}));
  }
}

TEST(PairwiseColoring, FirstFitNumbering) {
  // Pairwise incompatible (equal domains, different finals): one colour each
  // in candidate order; then all compatible (disjoint domains): one colour.
  Height apart = height_of(make_dwa(3, {}, {{0, W(0, {1})}, {1, W(0, {2})}, {2, W(0, {3})}}),
                           {0, 1, 2}, {W(0, {1, 2, 3}), W(0, {1, 2, 3}), W(0, {1, 2, 3})},
                           {kNoClass, kNoClass, kNoClass});
  EXPECT_EQ(pairwise(apart), (std::vector<uint32_t>{0, 1, 2}));
  Height together = height_of(make_dwa(3, {}, {{0, W(0, {1})}, {1, W(1, {2})}, {2, W(2, {3})}}),
                              {2, 0, 1}, {W(0, {1}), W(1, {2}), W(2, {3})},
                              {kNoClass, kNoClass, kNoClass});
  EXPECT_EQ(pairwise(together), (std::vector<uint32_t>{0, 0, 0}));
}

TEST(HybridColoring, EmptyAndExactClasses) {
  {
    ScopedEnv env("ZORVANE_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
    Height h = height_of(make_dwa(1, {}, {}), {}, {Weight::empty()}, {kNoClass});
    EXPECT_TRUE(build_and_color_hybrid(h.dwa, {}, h.domains, h.classes, h.productive, false, false)
                    .colors.empty());
  }
  // 20 candidates (past the always-pairwise size) with the same final weight,
  // each with a transition to an unclassed state of its own: one exact class.
  std::vector<Edge> edges;
  std::vector<std::pair<StateId, Weight>> finals;
  std::vector<StateId> cand;
  for (StateId s = 0; s < 20; ++s) {
    edges.push_back({s, 3, 20 + s, W(0, {1})});
    finals.push_back({s, W(0, {1})});
    cand.push_back(s);
  }
  Height h = height_of(make_dwa(40, edges, finals), cand, std::vector<Weight>(40, Weight::all()),
                       std::vector<uint32_t>(40, kNoClass));
  auto coloring = build_and_color_hybrid(h.dwa, cand, h.domains, h.classes, h.productive, false,
                                         false);
  EXPECT_EQ(coloring.colors, std::vector<uint32_t>(20, 0));
  EXPECT_FALSE(coloring.builders.has_value());
}

// 40 sinks with distinct finals over `cells` TSIDs each: the pairwise road is
// taken up to 8 TSIDs per candidate, the hybrid road (which prints its
// shape line) beyond; both give the same colours.
TEST(HybridColoring, PairwiseThresholdByCoverage) {
  for (uint32_t cells : {8u, 9u}) {
    SCOPED_TRACE(cells);
    std::vector<std::pair<StateId, Weight>> finals;
    std::vector<Weight> domains;
    std::vector<StateId> cand;
    for (StateId s = 0; s < 40; ++s) {
      const Weight w = Weight::from_uniform(s * 10, s * 10 + cells - 1, RangeSet::single(s % 3));
      finals.push_back({s, w});
      domains.push_back(w);
      cand.push_back(s);
    }
    Height h = height_of(make_dwa(40, {}, finals), cand, domains,
                         std::vector<uint32_t>(40, kNoClass));
    ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    auto coloring = build_and_color_hybrid(h.dwa, cand, h.domains, h.classes, h.productive, false,
                                           false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[weighted_dwa_minimize_hybrid_shape]") != std::string::npos, cells == 9);
    // Disjoint domains: everything shares one colour.
    EXPECT_EQ(coloring.colors, std::vector<uint32_t>(40, 0));
  }
}

// Classes over 256 TSIDs are probed broadly; 256 are indexed.
TEST(OverlapIndexedColoring, IndexedUpTo256TsidsBroadBeyond) {
  for (uint32_t width : {256u, 257u}) {
    SCOPED_TRACE(width);
    std::vector<Weight> domains;
    std::vector<ClassProfile> profiles(3);
    for (uint32_t c = 0; c < 3; ++c) {
      domains.push_back(Weight::from_uniform(0, width - 1, RangeSet::single(c)));
      profiles[c].final_weight = domains.back();
    }
    ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    auto coloring = color_overlap_indexed({0, 1, 2, 1}, domains, profiles, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(coloring.colors, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_NE(err.find(width == 256 ? " memberwise_indexed_probes=2 memberwise_broad_probes=0 "
                                    : " memberwise_indexed_probes=0 memberwise_broad_probes=2 "),
              std::string::npos)
        << err;
  }
}

TEST(OverlapIndexedColoring, TargetsAndDisjointDomains) {
  // Class 1 has disjoint TSIDs from 0 and joins it whatever its weights;
  // class 2 uses label 4 towards another target class and opens a group;
  // class 3 holds no TSID and joins the first group whose targets agree.
  std::vector<Weight> domains{W(0, {1}), W(1, {1}), W(2, {1}), Weight::empty()};
  std::vector<ClassProfile> profiles(4);
  profiles[0].targets = {{4, 7}};
  profiles[0].weights = {{4, W(0, {1})}};
  profiles[1].weights = {{4, W(1, {9})}};
  profiles[1].final_weight = W(1, {1});
  profiles[2].targets = {{4, 8}};
  profiles[2].weights = {{4, W(2, {1})}};
  profiles[3].targets = {{4, 8}};
  auto coloring = color_overlap_indexed({0, 1, 2, 3}, domains, profiles, false);
  EXPECT_EQ(coloring.colors, (std::vector<uint32_t>{0, 0, 1, 1}));
}

TEST(OverlapIndexedColoring, GroupSummaryUnionsMembers) {
  std::vector<Weight> domains{W(0, {1}), W(0, {2}), W(1, {3})};
  std::vector<ClassProfile> profiles(3);
  profiles[0].weights = {{1, W(0, {1})}, {2, W(0, {1})}};
  profiles[1].weights = {{1, W(0, {2})}};
  profiles[1].final_weight = W(0, {2});
  profiles[2].final_weight = W(1, {3});
  ExactGroupSummary s = build_exact_group_summary({0, 1, 2}, domains, profiles);
  EXPECT_EQ(s.domain, WM({{0, {1, 2}}, {1, {3}}}));
  EXPECT_EQ(s.final_weight, std::optional<Weight>(WM({{0, {2}}, {1, {3}}})));
  ASSERT_EQ(s.transitions.size(), 2u);
  EXPECT_EQ(s.transitions[0], (std::pair<Label, Weight>{1, W(0, {1, 2})}));
  EXPECT_EQ(s.transitions[1], (std::pair<Label, Weight>{2, W(0, {1})}));
  EXPECT_FALSE(build_exact_group_summary({0}, domains, profiles).final_weight.has_value());
}

// Class profiles over TSID 0, tokens 0..9: `final` tokens final, and one
// transition on `label` to `target` over `tokens`.
ClassProfile pointwise_class(std::vector<uint32_t> final_tokens, Label label,
                             std::vector<uint32_t> tokens, uint32_t target) {
  ClassProfile p;
  if (!final_tokens.empty())
    p.final_weight = Weight::from_token_set_for_tsid(0, RangeSet::from_values(final_tokens));
  if (!tokens.empty()) {
    p.weights = {{label, Weight::from_token_set_for_tsid(0, RangeSet::from_values(tokens))}};
    p.targets = {{label, target}};
  }
  return p;
}

Weight domain_of(const ClassProfile& p) {
  std::vector<Weight> parts;
  if (p.final_weight) parts.push_back(*p.final_weight);
  for (const auto& [label, w] : p.weights) parts.push_back(w);
  return Weight::union_all(parts);
}

std::optional<HybridColoring> pointwise(const std::vector<ClassProfile>& profiles,
                                        bool class_order = false) {
  std::vector<Weight> domains;
  std::vector<uint32_t> class_of;
  for (uint32_t c = 0; c < profiles.size(); ++c) {
    domains.push_back(domain_of(profiles[c]));
    class_of.push_back(c);
  }
  return try_build_and_color_pointwise(profiles.size(), class_of, domains, profiles, class_order,
                                       false, false, 4);
}

TEST(PointwiseColoring, GroupsByBehaviourAtCommonPoints) {
  struct Case {
    const char* name;
    std::vector<ClassProfile> classes;
    std::vector<uint32_t> colors;
  } cases[] = {
      {"disjoint points, agreeing targets",
       {pointwise_class({}, 1, {1, 2}, 5), pointwise_class({3}, 1, {4}, 5)}, {0, 0}},
      {"same label, other target, disjoint points",
       {pointwise_class({}, 1, {1, 2}, 5), pointwise_class({}, 1, {4}, 6)}, {0, 1}},
      {"final at a common point on one side only",
       {pointwise_class({}, 1, {1, 2}, 5), pointwise_class({2}, 1, {1}, 5)}, {0, 1}},
      {"transition at a common point on one side only",
       {pointwise_class({2}, 1, {1}, 5), pointwise_class({1, 2}, 1, {}, 5)}, {0, 1}},
      {"equal at common points",
       {pointwise_class({2}, 1, {1}, 5), pointwise_class({2, 3}, 1, {1}, 5),
        pointwise_class({3}, 1, {4}, 5)},
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto coloring = pointwise(c.classes);
    ASSERT_TRUE(coloring.has_value());
    EXPECT_EQ(coloring->colors, c.colors);
  }
}

TEST(PointwiseColoring, GivesUpOnFullWeightsAndUnclassedTargets) {
  ClassProfile full = pointwise_class({}, 1, {1}, 5);
  full.final_weight = Weight::all();
  ClassProfile unclassed = pointwise_class({}, 1, {1}, 5);
  unclassed.targets.clear();
  for (const ClassProfile& bad : {full, unclassed})
    EXPECT_FALSE(pointwise({pointwise_class({}, 1, {2}, 5), bad}).has_value());
}

TEST(PointwiseColoring, BuildersHoldTheGroupUnions) {
  auto coloring = pointwise({pointwise_class({2}, 1, {1}, 5), pointwise_class({3}, 1, {4}, 5)});
  ASSERT_TRUE(coloring.has_value());
  ASSERT_TRUE(coloring->builders.has_value());
  ASSERT_EQ(coloring->builders->size(), 1u);
  MergedStateBuilder& b = (*coloring->builders)[0];
  EXPECT_EQ(batch_build_weight(std::move(b.final_weights)), W(0, {2, 3}));
  ASSERT_EQ(b.transitions.size(), 1u);
  EXPECT_EQ(b.transitions[1].first, 5u);
  EXPECT_EQ(batch_build_weight(std::move(b.transitions[1].second)), W(0, {1, 4}));

  for (const char* off : {" OFF ", "no", "0"}) {
    ScopedEnv env("ZORVANE_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT", off);
    EXPECT_FALSE(pointwise({pointwise_class({2}, 1, {1}, 5)})->builders.has_value()) << off;
  }
  for (const char* on : {"", "1", "yes"}) {
    ScopedEnv env("ZORVANE_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT", on);
    EXPECT_TRUE(pointwise({pointwise_class({2}, 1, {1}, 5)})->builders.has_value()) << on;
  }
}

TEST(PointwiseColoring, ClassOrderTriesLargerIndexFirstOnTies) {
  // Equal point and target counts, incompatible at token 1.
  std::vector<ClassProfile> classes{pointwise_class({1}, 1, {2}, 5),
                                    pointwise_class({}, 1, {1, 2}, 5)};
  EXPECT_EQ(pointwise(classes, false)->colors, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(pointwise(classes, true)->colors, (std::vector<uint32_t>{1, 0}));
}

// First-fit taken point by point: each class joins the first group whose
// behaviour (final or not, and the (label, target) pairs holding the token)
// is the same at every (TSID, token) both cover and whose targets agree.
std::vector<uint32_t> first_fit_by_points(const std::vector<ClassProfile>& classes,
                                          const std::vector<Weight>& domains,
                                          const std::vector<uint32_t>& order, uint32_t tsids,
                                          uint32_t tokens) {
  using Behaviour = std::pair<bool, std::vector<std::pair<Label, uint32_t>>>;
  using PointMap = std::map<std::pair<uint32_t, uint32_t>, Behaviour>;
  auto holds = [](const Weight& w, uint32_t t, uint32_t v) {
    const weight::SharedTokenSet* set = w.token_set_for_tsid_ref(t);
    return set && (*set)->contains(v);
  };
  struct Group {
    PointMap points;
    std::map<Label, uint32_t> targets;
  };
  std::vector<Group> groups;
  std::vector<uint32_t> group_of(classes.size());
  for (uint32_t c : order) {
    PointMap mine;
    for (uint32_t t = 0; t < tsids; ++t)
      for (uint32_t v = 0; v < tokens; ++v) {
        if (!holds(domains[c], t, v)) continue;
        Behaviour b{classes[c].final_weight && holds(*classes[c].final_weight, t, v), {}};
        for (const auto& [label, w] : classes[c].weights)
          if (holds(w, t, v)) {
            auto target = std::lower_bound(classes[c].targets.begin(), classes[c].targets.end(),
                                           std::pair<Label, uint32_t>{label, 0});
            b.second.emplace_back(label, target->second);
          }
        mine.emplace(std::pair{t, v}, b);
      }
    auto accepts = [&](const Group& g) {
      for (const auto& [label, target] : classes[c].targets)
        if (auto it = g.targets.find(label); it != g.targets.end() && it->second != target)
          return false;
      for (const auto& [point, b] : mine)
        if (auto it = g.points.find(point); it != g.points.end() && it->second != b) return false;
      return true;
    };
    uint32_t gi = 0;
    while (gi < groups.size() && !accepts(groups[gi])) ++gi;
    if (gi == groups.size()) groups.emplace_back();
    groups[gi].points.insert(mine.begin(), mine.end());
    for (const auto& [label, target] : classes[c].targets) groups[gi].targets.emplace(label, target);
    group_of[c] = gi;
  }
  return group_of;
}

// Wide heights (enough classes for the group index to be used) over a small
// universe: sparse classes that often merge, and dense ones that mostly
// clash on shared points, in both class orders and by TSID ranges.
TEST(PointwiseColoring, WideHeightsMatchFirstFitByPoints) {
  constexpr uint32_t kTsids = 3, kTokens = 6;
  std::mt19937 rng(20261217);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const uint32_t k = 60 + rng() % 120;
    const uint32_t density = round % 2 == 0 ? 6 : 2;  // one point in `density` is set
    auto random_weight = [&] {
      std::map<uint32_t, std::vector<uint32_t>> per_tsid;
      for (uint32_t t = 0; t < kTsids; ++t) {
        std::vector<uint32_t> values;
        for (uint32_t v = 0; v < kTokens; ++v)
          if (rng() % density == 0) values.push_back(v);
        if (!values.empty()) per_tsid.emplace(t, values);
      }
      return per_tsid.empty() ? Weight::empty() : WM(per_tsid);
    };
    std::vector<ClassProfile> classes(k);
    std::vector<Weight> domains;
    for (ClassProfile& p : classes) {
      if (rng() % 2) {
        Weight f = random_weight();
        if (!f.is_empty()) p.final_weight = f;
      }
      for (Label label = 1; label <= 3; ++label) {
        if (rng() % 2) continue;
        Weight w = random_weight();
        if (w.is_empty()) continue;
        p.weights.emplace_back(label, w);
        p.targets.emplace_back(label, rng() % 3);
      }
      domains.push_back(domain_of(p));
    }
    std::vector<uint32_t> class_of(k);
    std::iota(class_of.begin(), class_of.end(), 0);
    for (bool class_order : {false, true}) {
      auto coloring = try_build_and_color_pointwise(k, class_of, domains, classes, class_order,
                                                    false, false, 4);
      ASSERT_TRUE(coloring.has_value());
      std::vector<uint32_t> order = class_of;
      if (class_order) {
        // The class order by (point count, target count, index), largest first.
        auto points = [&](uint32_t c) {
          uint64_t n = 0;
          for (uint32_t t = 0; t < kTsids; ++t)
            n += domains[c].token_set_for_tsid_ref(t) != nullptr;
          return n;
        };
        std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
          return std::make_tuple(points(x), classes[x].targets.size(), x) >
                 std::make_tuple(points(y), classes[y].targets.size(), y);
        });
      }
      EXPECT_EQ(coloring->colors, first_fit_by_points(classes, domains, order, kTsids, kTokens))
          << "class order " << class_order;
    }
    // The range road groups the same way (in class order).
    ScopedEnv ranges("ZORVANE_POINTWISE_TSID_RANGES", "1");
    auto by_ranges = try_color_pointwise_ranges(k, class_of, domains, classes, false, false, false);
    ASSERT_TRUE(by_ranges.has_value());
    EXPECT_EQ(by_ranges->colors, first_fit_by_points(classes, domains, class_of, kTsids, kTokens));
  }
}

// Classes that all cover one point and behave differently there can never
// share a group; placing each must not test it against every earlier group.
TEST(PointwiseColoring, ClashingClassesAreNotTestedAgainstEveryGroup) {
  constexpr uint32_t k = 300;
  std::vector<ClassProfile> classes;
  std::vector<Weight> domains;
  for (uint32_t c = 0; c < k; ++c) {
    classes.push_back(pointwise_class({}, static_cast<Label>(c), {0, 1 + c % 5}, 7));
    domains.push_back(domain_of(classes.back()));
  }
  std::vector<uint32_t> class_of(k);
  std::iota(class_of.begin(), class_of.end(), 0);
  for (bool by_ranges : {false, true}) {
    SCOPED_TRACE(by_ranges ? "by TSID ranges" : "by points");
    ScopedEnv ranges("ZORVANE_POINTWISE_TSID_RANGES", "1");
    ::testing::internal::CaptureStderr();
    auto coloring =
        by_ranges ? try_color_pointwise_ranges(k, class_of, domains, classes, false, true, false)
                  : try_build_and_color_pointwise(k, class_of, domains, classes, false, true, false, 4);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(coloring.has_value());
    EXPECT_EQ(coloring->colors, class_of);
    const size_t at = err.find("group_attempts=");
    ASSERT_NE(at, std::string::npos) << err;
    // A full scan makes k (k - 1) / 2 attempts.
    EXPECT_LT(std::stoull(err.substr(at + 15)), uint64_t{k}) << err;
  }
}

// With the switch at "auto", profiles whose TSID ranges average fewer than 4
// TSIDs are grouped pointwise instead: 10 one-range classes over 39 TSIDs
// fall back, over 40 they do not. Both give the same colours and no builders.
TEST(PointwiseRangeColoring, AutoFallsBackOnShortRanges) {
  for (uint32_t cells : {39u, 40u}) {
    SCOPED_TRACE(cells);
    std::vector<Weight> domains;
    std::vector<ClassProfile> profiles(10);
    std::vector<uint32_t> class_of;
    uint32_t next = 0;
    for (uint32_t c = 0; c < 10; ++c) {
      const uint32_t width = (c == 0 && cells == 39) ? 3 : 4;
      // Classes 0..4 final on token 1, 5..9 on token 1 and 2: one group each
      // (they meet nowhere, so all share one group).
      profiles[c].final_weight = Weight::from_uniform(next, next + width - 1,
                                                      RangeSet::from_values({1, c < 5 ? 1u : 2u}));
      domains.push_back(*profiles[c].final_weight);
      class_of.push_back(c);
      next += width;
    }
    ScopedEnv ranges("ZORVANE_POINTWISE_TSID_RANGES", " Auto ");
    ::testing::internal::CaptureStderr();
    auto coloring = try_color_pointwise_ranges(10, class_of, domains, profiles, false, true, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(coloring.has_value());
    EXPECT_EQ(coloring->colors, std::vector<uint32_t>(10, 0));
    EXPECT_FALSE(coloring->builders.has_value());
    EXPECT_EQ(err.find("[weighted_dwa_minimize_pointwise_ranges_fallback]") != std::string::npos,
              cells == 39);
    EXPECT_EQ(err.find("[weighted_dwa_minimize_pointwise_ranges]") != std::string::npos,
              cells == 40);
  }
}

TEST(PointwiseRangeColoring, GroupsLikeThePointwiseColouring) {
  // The pointwise cases, now by TSID ranges.
  std::vector<std::vector<ClassProfile>> cases{
      {pointwise_class({}, 1, {1, 2}, 5), pointwise_class({3}, 1, {4}, 5)},
      {pointwise_class({}, 1, {1, 2}, 5), pointwise_class({}, 1, {4}, 6)},
      {pointwise_class({}, 1, {1, 2}, 5), pointwise_class({2}, 1, {1}, 5)},
      {pointwise_class({2}, 1, {1}, 5), pointwise_class({2, 3}, 1, {1}, 5),
       pointwise_class({3}, 1, {4}, 5)}};
  for (const auto& classes : cases) {
    std::vector<Weight> domains;
    std::vector<uint32_t> class_of;
    for (uint32_t c = 0; c < classes.size(); ++c) {
      domains.push_back(domain_of(classes[c]));
      class_of.push_back(c);
    }
    auto by_ranges = try_color_pointwise_ranges(classes.size(), class_of, domains, classes, false,
                                                false, false);
    ASSERT_TRUE(by_ranges.has_value());
    EXPECT_EQ(by_ranges->colors, pointwise(classes)->colors);
  }
  ClassProfile full = pointwise_class({}, 1, {1}, 5);
  full.weights[0].second = Weight::all();
  std::vector<ClassProfile> bad{pointwise_class({}, 1, {2}, 5), full};
  EXPECT_FALSE(try_color_pointwise_ranges(2, {0, 1}, {W(0, {2}), Weight::all()}, bad, false, false,
                                          false)
                   .has_value());
}

}  // namespace
}  // namespace zorvane::weighted_automata
