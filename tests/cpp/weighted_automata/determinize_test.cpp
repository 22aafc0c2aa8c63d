#include "zorvane/weighted_automata/determinize.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "test_support/scoped_env.hpp"
#include "test_weights.hpp"
#include "word_weights.hpp"
#include "zorvane/error/catch.hpp"
#include "zorvane/weighted_automata/determinize_internal.hpp"

namespace zorvane::weighted_automata {
namespace {

using test_support::ScopedEnv;
using testing::W;
using testing::WordWeights;

// Every switch that changes the road a run takes, cleared for a test.
struct CleanDeterminizeEnv {
  ScopedEnv a{"ZORVANE_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS", nullptr};
  ScopedEnv b{"ZORVANE_DETERMINIZE_NORMALIZE_SINGLETONS", nullptr};
  ScopedEnv c{"ZORVANE_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES", nullptr};
  ScopedEnv d{"ZORVANE_DETERMINIZE_PARALLEL_DIRECT_WAVES", nullptr};
  ScopedEnv e{"ZORVANE_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES", nullptr};
  ScopedEnv f{"ZORVANE_DETERMINIZE_PARALLEL_DIRECT_LABELS", nullptr};
  ScopedEnv g{"ZORVANE_DETERMINIZE_WAVE_MAX", nullptr};
  ScopedEnv h{"ZORVANE_PROFILE_DETERMINIZE", nullptr};
  ScopedEnv i{"ZORVANE_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS", nullptr};
  ScopedEnv j{"ZORVANE_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE", nullptr};
};

DWA ok(Result<DWA> r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? std::move(*r) : DWA();
}

void expect_same_words(const NWA& nwa, const DWA& dwa, const std::string& context) {
  auto diff = testing::describe_word_weight_difference(testing::nwa_word_weights(nwa),
                                                       testing::dwa_word_weights(dwa));
  EXPECT_FALSE(diff.has_value()) << context << ": " << *diff;
}

// ---- the random differential ----

struct Road {
  const char* name;
  bool grouped;
  bool normalize;
  bool parallel;  // parallel waves (small wave maximum) and pooled labels
};

// Hundreds of seeded small acyclic NWAs, with and without epsilon edges, on
// every road: each word's weight in the DWA equals the brute-force listing.
TEST(Determinize, RandomNwasKeepEveryWordWeight) {
  const Road roads[] = {
      {"grouped", true, false, false},        {"ordinary", false, false, false},
      {"grouped+normalised", true, true, false}, {"ordinary+normalised", false, true, false},
      {"parallel", true, false, true},        {"parallel+normalised", true, true, true},
      {"parallel ordinary", false, true, true},
  };
  for (bool epsilons : {false, true}) {
    for (uint32_t seed = 0; seed < 250; ++seed) {
      std::mt19937 rng(seed * 2 + epsilons);
      testing::RandomAutomatonShape shape;
      shape.states = 3 + seed % 6;
      shape.labels = 1 + seed % 3;
      shape.epsilon_chance = epsilons ? 0.3 : 0.0;
      // Some NWAs use point weights only (single TSID), which the direct
      // point aggregation handles.
      shape.tsids = seed % 4 == 0 ? 1 : 3;
      NWA nwa = testing::random_acyclic_nwa(rng, shape);
      for (const Road& road : roads) {
        CleanDeterminizeEnv env;
        std::optional<ScopedEnv> force, labels, wave;
        if (road.parallel) {
          force.emplace("ZORVANE_DETERMINIZE_PARALLEL_DIRECT_WAVES", "");
          labels.emplace("ZORVANE_DETERMINIZE_PARALLEL_DIRECT_LABELS", "");
          wave.emplace("ZORVANE_DETERMINIZE_WAVE_MAX", "3");
        }
        DWA dwa = ok(determinize_impl_with_options(nwa, road.grouped, false, road.normalize));
        expect_same_words(nwa, dwa,
                          std::string(road.name) + " seed " + std::to_string(seed) +
                              (epsilons ? " with epsilons" : ""));
        if (HasFailure()) return;
      }
    }
  }
}

// The entry point with both self-checks on agrees with the brute force and
// reports no difference between its roads.
TEST(Determinize, SelfChecksPassOnRandomNwas) {
  CleanDeterminizeEnv env;
  ScopedEnv min("ZORVANE_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES", "0");
  ScopedEnv validate("ZORVANE_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS", "");
  ScopedEnv check("ZORVANE_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE", "");
  for (uint32_t seed = 0; seed < 100; ++seed) {
    std::mt19937 rng(1000 + seed);
    testing::RandomAutomatonShape shape;
    shape.epsilon_chance = 0.2;
    NWA nwa = testing::random_acyclic_nwa(rng, shape);
    DWA dwa = ok(determinize(nwa));
    expect_same_words(nwa, dwa, "seed " + std::to_string(seed));
  }
}

// ---- worked cases ----

TEST(Determinize, StartSubsetCases) {
  CleanDeterminizeEnv env;
  // No start state: one state, no transition, no final weight.
  NWA none;
  none.add_state();
  none.set_final_weight(0, Weight::all());
  DWA d = ok(determinize(none));
  EXPECT_EQ(d.num_states(), 1u);
  EXPECT_EQ(d.num_transitions(), 0u);
  EXPECT_FALSE(d.states()[0].final_weight.has_value());

  // A final start state reached also through an epsilon edge: state 0's
  // final weight is the union over the closure.
  NWA n;
  n.add_state();
  n.add_state();
  n.add_epsilon(0, 1, W(0, {1, 2}));
  n.set_final_weight(0, W(1, {5}));
  n.set_final_weight(1, W(0, {2, 3}));
  n.set_start_states({0, 0});
  d = ok(determinize(n));
  ASSERT_TRUE(d.states()[0].final_weight.has_value());
  EXPECT_EQ(*d.states()[0].final_weight, Weight::union_(W(1, {5}), W(0, {2})));
}

TEST(Determinize, UnionOverPathsAndSharedSubsets) {
  CleanDeterminizeEnv env;
  // [1, 2] by two paths (A then final, B then final) and [3, 2] reaching the
  // same subset as [1] does.
  NWA n;
  for (int i = 0; i < 5; ++i) n.add_state();
  Weight a = W(0, {1, 2}), b = W(0, {3}), f = W(0, {1, 2, 3, 4});
  n.add_transition(0, 1, 1, a);
  n.add_transition(0, 1, 2, b);
  n.add_transition(0, 3, 1, a);
  n.add_transition(0, 3, 2, b);
  n.add_transition(1, 2, 3, Weight::all());
  n.add_transition(2, 2, 3, Weight::all());
  n.add_transition(0, 4, 4, W(0, {9}));  // vanishes against state 4's edge
  n.add_transition(4, 2, 3, W(0, {8}));
  n.set_final_weight(3, f);
  n.set_start_states({0});
  DWA d = ok(determinize(n));
  EXPECT_EQ(d.eval_word(std::vector<Label>{1, 2}), Weight::union_(a, b));
  EXPECT_EQ(d.states()[0].transitions.find(1)->target, d.states()[0].transitions.find(3)->target);
  // Label 2 from state 4's subset: every contribution vanishes, no edge.
  StateId s4 = d.states()[0].transitions.find(4)->target;
  EXPECT_EQ(d.states()[s4].transitions.len(), 0u);
  expect_same_words(n, d, "union over paths");
}

TEST(Determinize, EpsilonClosureAddsOnlyUncoveredWeight) {
  // 0 -eps A-> 1, 0 -eps B-> 2 -eps all-> 1: state 1's residual is A ∪ B.
  NWA n;
  for (int i = 0; i < 4; ++i) n.add_state();
  n.add_epsilon(0, 1, W(0, {1}));
  n.add_epsilon(0, 2, W(0, {2}));
  n.add_epsilon(2, 1, Weight::all());
  n.add_transition(1, 7, 3, Weight::all());
  n.set_final_weight(3, Weight::all());
  detail::ResidualMap start;
  start.emplace(0, Weight::all());
  auto closure = detail::epsilon_closure(n, std::move(start));
  ASSERT_EQ(closure.size(), 3u);
  EXPECT_EQ(closure.at(1), Weight::union_(W(0, {1}), W(0, {2})));
  EXPECT_EQ(closure.at(2), W(0, {2}));
}

// Singletons of one epsilon-free NWA state reached under different weights
// share a DWA state only with normalisation; the words keep their weights.
TEST(Determinize, NormalisedSingletonsShareState) {
  CleanDeterminizeEnv env;
  NWA n;
  for (int i = 0; i < 5; ++i) n.add_state();
  n.add_transition(0, 1, 1, W(0, {1, 2}));
  n.add_transition(0, 2, 2, W(0, {2, 3}));
  n.add_transition(1, 5, 3, W(0, {1, 2, 3}));
  n.add_transition(2, 5, 3, W(0, {1, 2, 3}));
  n.add_transition(3, 6, 4, Weight::all());
  n.set_final_weight(4, Weight::all());
  n.set_start_states({0});
  for (bool normalize : {false, true}) {
    for (bool grouped : {false, true}) {
      DWA d = ok(determinize_impl_with_options(n, grouped, false, normalize));
      StateId via1 = d.states()[d.states()[0].transitions.find(1)->target].transitions.find(5)->target;
      StateId via2 = d.states()[d.states()[0].transitions.find(2)->target].transitions.find(5)->target;
      EXPECT_EQ(via1 == via2, normalize) << "grouped " << grouped;
      expect_same_words(n, d, normalize ? "normalised" : "plain");
    }
  }
}

TEST(Determinize, PointEntryAggregation) {
  auto tokens = [](std::initializer_list<uint32_t> t) { return W(0, t).runs()[0].tokens; };
  auto point = [&](uint32_t tsid, std::initializer_list<uint32_t> t) {
    return Weight::from_token_set_for_tsid(tsid, *tokens(t));
  };
  std::vector<detail::Contribution> c = {
      {1, point(4, {1})}, {1, point(2, {2})}, {2, point(4, {3})}};
  auto [targets, total] = detail::aggregate_direct_point_entries(c);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].state, 1u);
  EXPECT_EQ(targets[0].residual, Weight::union_(point(2, {2}), point(4, {1})));
  EXPECT_EQ(targets[1].state, 2u);
  EXPECT_EQ(targets[1].residual, point(4, {3}));
  EXPECT_EQ(total, Weight::union_all({point(2, {2}), point(4, {1, 3})}));
  // Nothing to aggregate: no targets, the empty weight.
  auto [none, empty] = detail::aggregate_direct_point_entries({});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(empty.is_empty());
}

TEST(Determinize, WeightGroupsFollowIdentity) {
  NWA n;
  for (int i = 0; i < 4; ++i) n.add_state();
  Weight shared = W(0, {1});
  n.add_transition(0, 1, 1, shared);
  n.add_transition(0, 2, 2, shared);
  n.add_transition(0, 3, 3, testing::local_copy(shared));  // equal, own identity
  n.add_transition(0, 3, 1, shared);                       // two edges on label 3
  n.add_epsilon(2, 3, Weight::all());
  auto groups = detail::build_weight_grouped_transitions(n);
  ASSERT_EQ(groups[0].size(), 2u);
  const auto& g0 = groups[0][0].entries;
  ASSERT_EQ(g0.size(), 3u);
  EXPECT_TRUE(g0[0].direct);   // label 1 -> 1
  EXPECT_FALSE(g0[1].direct);  // label 2 -> 2, which has an epsilon edge
  EXPECT_EQ(g0[2].label, 3);
  EXPECT_FALSE(g0[2].direct);  // label 3 has two edges
  ASSERT_EQ(groups[0][1].entries.size(), 1u);
  EXPECT_EQ(groups[0][1].entries[0].target, 3u);
}

TEST(Determinize, NormalisationSwitches) {
  struct Case {
    const char* disable;
    const char* force;
    const char* min;
    size_t states;
    bool expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 16383, false}, {nullptr, nullptr, nullptr, 16384, true},
      {nullptr, nullptr, "0", 0, true},          {nullptr, nullptr, " +12 ", 12, true},
      {nullptr, nullptr, "+12", 11, false},      {nullptr, nullptr, "12a", 12, false},
      {nullptr, nullptr, "-1", 16384, true},     {nullptr, "", nullptr, 1, true},
      {"", "1", "0", 100, false},
  };
  for (const Case& c : cases) {
    ScopedEnv d("ZORVANE_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS", c.disable);
    ScopedEnv f("ZORVANE_DETERMINIZE_NORMALIZE_SINGLETONS", c.force);
    ScopedEnv m("ZORVANE_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES", c.min);
    EXPECT_EQ(normalize_direct_singletons_enabled(c.states), c.expected)
        << (c.min ? c.min : "-") << " / " << c.states;
  }
}

// ---- refusals and limits ----

TEST(Determinize, CyclicNwaIsRefused) {
  NWA n;
  n.add_state();
  n.add_state();
  n.add_transition(0, 1, 1, Weight::all());
  n.add_epsilon(1, 0, Weight::all());
  n.set_start_states({0});
  auto r = determinize(n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Compilation error: weighted determinization currently supports only acyclic NWAs");
}

// Words over {1, 2} of length k where the k-th label from the end is 1: the
// classic family whose subsets number 2^k.
NWA exponential_nwa(int k) {
  NWA n;
  const int len = 2 * k;
  // Chain A (any labels) of len states, and from each A_i a guess "1" into a
  // chain B of exactly k - 1 more labels.
  for (int i = 0; i <= len; ++i) n.add_state();
  std::vector<StateId> b;
  for (int i = 0; i < k; ++i) b.push_back(n.add_state());
  for (int i = 0; i < len; ++i) {
    n.add_transition(i, 1, i + 1, Weight::all());
    n.add_transition(i, 2, i + 1, Weight::all());
    n.add_transition(i, 1, b[0], Weight::all());
  }
  for (int i = 0; i + 1 < k; ++i) {
    n.add_transition(b[i], 1, b[i + 1], Weight::all());
    n.add_transition(b[i], 2, b[i + 1], Weight::all());
  }
  n.set_final_weight(b[k - 1], W(0, {1}));
  n.set_start_states({0});
  return n;
}

TEST(Determinize, PastItsBudgetEndsInError) {
  CleanDeterminizeEnv env;
  NWA n = exponential_nwa(6);
  DWA full = ok(determinize(n));
  // Enough subsets that the final weights are computed on the pool.
  ASSERT_GT(full.num_states(), 64u);
  expect_same_words(n, full, "exponential family");
  struct Case {
    DeterminizeLimits limits;
    const char* message;
  };
  const Case cases[] = {
      {{40, size_t{1} << 25}, "Compilation error: resource limit exceeded: weighted "
                             "determinization exceeds 40 DWA states"},
      {{size_t{1} << 22, 100}, "Compilation error: resource limit exceeded: weighted "
                              "determinization exceeds 100 subset entries"},
  };
  for (bool parallel : {false, true}) {
    std::optional<ScopedEnv> force;
    if (parallel) force.emplace("ZORVANE_DETERMINIZE_PARALLEL_DIRECT_WAVES", "");
    for (const Case& c : cases) {
      auto r = determinize(n, c.limits);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
}

// An edge to a state that does not exist is a broken invariant: it unwinds
// to the compile guard as an Error, never reads past the state list.
TEST(Determinize, DanglingTargetIsAnInvariantError) {
  CleanDeterminizeEnv env;
  NWA n;
  n.add_state();
  n.add_transition(0, 1, 7, Weight::all());
  n.add_transition(0, 2, 7, W(0, {1}));
  n.add_transition(0, 2, 8, W(0, {2}));
  n.set_start_states({0});
  for (bool grouped : {false, true}) {
    auto r = error::catch_internal_invariant(
        [&] { return determinize_impl_with_options(n, grouped, false, false); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InternalInvariant);
    auto d2 = error::catch_internal_invariant([&] { return determinize_depth2(n); });
    ASSERT_FALSE(d2.has_value());
    EXPECT_EQ(d2.error().kind(), ErrorKind::InternalInvariant);
  }
}

TEST(Determinize, ProfileLines) {
  CleanDeterminizeEnv env;
  NWA n = exponential_nwa(2);
  for (const char* value : {"1", "true", " 1"}) {
    ScopedEnv p("ZORVANE_PROFILE_DETERMINIZE", value);
    ::testing::internal::CaptureStderr();
    DWA d = ok(determinize(n));
    DWA d2 = ok(determinize_depth2(exponential_nwa(1)));
    std::string err = ::testing::internal::GetCapturedStderr();
    if (std::string(value) != "1") {
      EXPECT_EQ(err, "") << value;
      continue;
    }
    for (const char* prefix :
         {"[zorvane/profile][determinize_scoped_weight_cache] intersections=",
          "[zorvane/profile][determinize_final_groups] entries=",
          "[zorvane/profile][determinize_final_shape] pairs=",
          "[zorvane/profile][determinize] nwa_states=7 dwa_states=",
          "[zorvane/profile][determinize_depth2] nwa_states=4 dp_word_contributions="})
      EXPECT_NE(err.find(prefix), std::string::npos) << prefix << "\n" << err;
    EXPECT_NE(err.find(" weight_grouped_transitions=true "), std::string::npos);
    EXPECT_NE(err.find(" final_union_ms="), std::string::npos);
    // Durations print with three decimals.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"( dp_ms=\d+\.\d{3} .* total_ms=\d+\.\d{3}\n)")));
    EXPECT_TRUE(std::regex_search(err, std::regex(R"( expand_ms=\d+\.\d{3} )")));
  }
}

// ---- depth 2 ----

TEST(DeterminizeDepth2, WordsOfOneAndTwoLabels) {
  CleanDeterminizeEnv env;
  Weight A = W(0, {1}), B = W(0, {2});
  // [1] with A, [1, 2] with B.
  NWA n;
  for (int i = 0; i < 3; ++i) n.add_state();
  n.add_transition(0, 1, 1, Weight::all());
  n.add_transition(1, 2, 2, B);
  n.set_final_weight(1, A);
  n.set_final_weight(2, Weight::all());
  n.set_start_states({0});
  DWA d = ok(determinize_depth2(n));
  ASSERT_EQ(d.num_states(), 3u);
  const WeightedTarget* e = d.states()[0].transitions.find(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->target, 1u);
  EXPECT_EQ(e->weight, Weight::union_(A, B));
  EXPECT_EQ(d.states()[1].final_weight, A);
  const WeightedTarget* e2 = d.states()[1].transitions.find(2);
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(e2->target, 2u);
  EXPECT_EQ(e2->weight, B);
  EXPECT_TRUE(d.states()[2].final_weight->is_full());
  EXPECT_FALSE(d.states()[0].final_weight.has_value());
}

TEST(DeterminizeDepth2, SharedAcceptStateAndEmptyWord) {
  CleanDeterminizeEnv env;
  // Words [], [-3], [5, 1], [7, 1] (epsilon path e, 7, e, 1).
  NWA n;
  for (int i = 0; i < 8; ++i) n.add_state();
  n.set_final_weight(0, W(0, {9}));
  n.add_transition(0, -3, 1, Weight::all());
  n.set_final_weight(1, W(0, {3}));
  n.add_transition(0, 5, 2, W(0, {1, 2}));
  n.add_transition(2, 1, 3, W(0, {1}));
  n.set_final_weight(3, Weight::all());
  n.add_epsilon(0, 4, W(0, {1, 2, 4}));
  n.add_transition(4, 7, 5, W(0, {2, 4}));
  n.add_epsilon(5, 6, W(0, {2, 4, 5}));
  n.add_transition(6, 1, 7, W(0, {2, 3, 4}));
  n.set_final_weight(7, W(0, {4, 6}));
  n.set_start_states({0});
  DWA d = ok(determinize_depth2(n));
  // 0, s_-3 (1), s_5 (2), accept (3), s_7 (4).
  ASSERT_EQ(d.num_states(), 5u);
  EXPECT_EQ(d.states()[0].final_weight, W(0, {9}));
  EXPECT_EQ(d.states()[2].transitions.find(1)->target, 3u);
  EXPECT_EQ(d.states()[4].transitions.find(1)->target, 3u);
  EXPECT_EQ(d.eval_word(std::vector<Label>{7, 1}), W(0, {4}));
  expect_same_words(n, d, "shared accept");
}

TEST(DeterminizeDepth2, RefusalsAndEmptyCases) {
  CleanDeterminizeEnv env;
  const std::string deep =
      "Compilation error: depth-2 determinization received an accepted path deeper than two "
      "labels";
  // Three-label chain starting at state 1, unreachable from the start state.
  auto chain = [](const Weight& last) {
    NWA n;
    for (int i = 0; i < 5; ++i) n.add_state();
    n.add_transition(1, 1, 2, W(0, {1}));
    n.add_transition(2, 2, 3, W(0, {1, 2}));
    n.add_transition(3, 3, 4, last);
    n.set_final_weight(4, Weight::all());
    n.set_final_weight(0, Weight::all());
    n.set_start_states({0});
    return n;
  };
  auto r = determinize_depth2(chain(W(0, {1})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), deep);
  DWA d = ok(determinize_depth2(chain(W(0, {2}))));  // path weight vanishes
  EXPECT_EQ(d.num_states(), 1u);
  EXPECT_TRUE(d.states()[0].final_weight->is_full());

  NWA no_start = chain(W(0, {2}));
  no_start.set_start_states({});
  d = ok(determinize_depth2(no_start));
  EXPECT_EQ(d.num_states(), 1u);
  EXPECT_FALSE(d.states()[0].final_weight.has_value());

  NWA cyclic = chain(W(0, {2}));
  cyclic.add_epsilon(4, 1, Weight::all());
  r = determinize_depth2(cyclic);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Compilation error: depth-2 weighted determinization supports only acyclic NWAs");
}

// True when some state (reachable or not) accepts a word of three or more
// labels with a non-empty weight.
bool has_deep_state(const NWA& nwa) {
  for (StateId s = 0; s < nwa.num_states(); ++s) {
    NWA from = nwa;
    from.set_start_states({s});
    for (const auto& [word, _] : testing::nwa_word_weights(from))
      if (word.size() > 2) return true;
  }
  return false;
}

TEST(DeterminizeDepth2, RandomAgainstWordListing) {
  CleanDeterminizeEnv env;
  int built = 0;
  for (uint32_t seed = 0; seed < 400; ++seed) {
    std::mt19937 rng(7000 + seed);
    testing::RandomAutomatonShape shape;
    shape.states = 3 + seed % 3;
    shape.edge_chance = 0.3;
    shape.epsilon_chance = seed % 2 ? 0.3 : 0.0;
    NWA nwa = testing::random_acyclic_nwa(rng, shape);
    auto r = determinize_depth2(nwa);
    ASSERT_EQ(r.has_value(), !has_deep_state(nwa)) << "seed " << seed;
    if (!r) continue;
    ++built;
    expect_same_words(nwa, *r, "depth-2 seed " + std::to_string(seed));
    // The same language as the subset construction.
    expect_same_words(nwa, ok(determinize(nwa)), "subset seed " + std::to_string(seed));
  }
  EXPECT_GT(built, 100);
}

}  // namespace
}  // namespace zorvane::weighted_automata
