#include "zorvane/weighted_automata/nwa_minimize.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_weights.hpp"
#include "zorvane/weighted_automata/epsilon_elimination.hpp"
#include "word_weights.hpp"

namespace zorvane::weighted_automata {
namespace {

using testing::W;
using Ids = std::vector<StateId>;

Weight T(std::initializer_list<uint32_t> tokens) { return W(0, tokens); }

NWA with_states(size_t n) {
  NWA nwa;
  for (size_t i = 0; i < n; ++i) nwa.add_state();
  return nwa;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(TokenNwaMinimize, RefusesEpsilonsCyclesAndBadTargets) {
  const std::string message =
      "token-deterministic NWA minimization requires an acyclic epsilon-free automaton";
  NWA epsilon = with_states(2);
  epsilon.add_epsilon(0, 1, T({1}));
  NWA cycle = with_states(2);
  cycle.add_transition(0, 1, 1, T({1}));
  cycle.add_transition(1, 1, 0, T({1}));
  NWA bad_target = with_states(1);
  bad_target.add_transition(0, 1, 1, T({1}));
  for (NWA* n : {&epsilon, &cycle, &bad_target}) {
    auto r = minimize_token_deterministic_nwa_owned(*n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), message);
    EXPECT_FALSE(token_nwa::topo_order(*n).has_value());
  }
  auto empty = minimize_token_deterministic_nwa_owned(NWA{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->num_states(), 0u);
  EXPECT_TRUE(empty->start_states().empty());
}

// Two sinks with disjoint domains merge into one state; the start state's two
// labels then lead to that one state. A duplicated start stays duplicated.
TEST(TokenNwaMinimize, MergesDisjointDomainsOfOneHeight) {
  NWA n = with_states(3);
  n.add_transition(0, 1, 1, T({1, 2}));
  n.add_transition(0, 2, 2, T({2, 3}));
  n.set_final_weight(1, T({1}));
  n.set_final_weight(2, T({3}));
  n.set_start_states({0, 0});
  auto r = minimize_token_deterministic_nwa_owned(std::move(n));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->num_states(), 2u);
  EXPECT_EQ(r->states()[0].final_weight, T({1, 3}));  // sinks first (height 0)
  const auto& start = r->states()[1];
  ASSERT_EQ(start.transitions.size(), 2u);
  // The push cut each edge to what its target accepts.
  EXPECT_EQ(start.transitions.at(1)[0].weight, T({1}));
  EXPECT_EQ(start.transitions.at(2)[0].weight, T({3}));
  EXPECT_EQ(start.transitions.at(1)[0].target, 0u);
  EXPECT_EQ(r->start_states(), (Ids{1, 1}));
}

// States a and b of height 1 share the sink s; they overlap on token 2 only.
// They merge exactly when their final weights and their per-(label, target
// class) weights agree on that overlap.
TEST(TokenNwaMinimize, ColouringComparesBehaviourOnTheOverlap) {
  // a: final {1}, label 1 to the sink with {2}; b: as below.
  struct Case {
    const char* name;
    Label label_b;
    std::vector<uint32_t> edge_b, final_b;
    size_t expected_states;
  };
  const std::vector<Case> cases = {
      {"agree on the overlap", 1, {2}, {3}, 3},
      {"finals differ on the overlap", 3, {9}, {2}, 4},
      {"label on one side only", 2, {2}, {3}, 4},
      {"disjoint domains", 2, {4}, {3}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StateId start = 0, a = 1, b = 2, sink = 3;
    NWA n = with_states(4);
    n.add_transition(start, 1, a, Weight::all());
    n.add_transition(start, 2, b, Weight::all());
    n.set_final_weight(a, T({1}));
    n.add_transition(a, 1, sink, T({2}));
    n.set_final_weight(b, weight::Weight::from_token_set_for_tsid(
                              0, weight::RangeSet::from_values(c.final_b)));
    n.add_transition(b, c.label_b, sink,
                     weight::Weight::from_token_set_for_tsid(
                         0, weight::RangeSet::from_values(c.edge_b)));
    n.set_final_weight(sink, T({2, 4, 9}));
    n.set_start_states({start});
    auto r = minimize_token_deterministic_nwa_owned(std::move(n));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->num_states(), c.expected_states);
  }
}

TEST(TokenNwaMinimize, PushDropsDeadStatesAndKeepsReachabilityFromBefore) {
  // 0 -1-> 1 (weight misses 1's final weight): the edge is emptied, so 0 is
  // dead, yet 1 was reachable before the push and keeps a state. 2 is dead
  // (no final weight); 3 is unreachable. A full weight becomes the target's
  // domain.
  NWA n = with_states(6);
  n.add_transition(0, 1, 1, T({1}));
  n.set_final_weight(1, T({2}));
  n.add_transition(4, 1, 2, T({1}));
  n.add_transition(4, 2, 5, Weight::all());
  n.set_final_weight(5, T({4, 5}));
  n.set_final_weight(3, T({7}));
  n.set_start_states({0, 4, 9});
  auto r = minimize_token_deterministic_nwa_owned(std::move(n));
  ASSERT_TRUE(r.has_value());
  // Height 0: states 1 and 5 (2 is dead, 3 unreachable) merge: disjoint.
  // Height 1: state 4 only (0 is dead).
  ASSERT_EQ(r->num_states(), 2u);
  EXPECT_EQ(r->states()[0].final_weight, T({2, 4, 5}));
  const auto& s4 = r->states()[1];
  ASSERT_EQ(s4.transitions.size(), 1u);
  EXPECT_EQ(s4.transitions.at(2)[0].weight, T({4, 5}));
  EXPECT_EQ(r->start_states(), (Ids{1}));
}

TEST(TokenNwaMinimize, TrimmedModeSkipsThePush) {
  ScopedEnv trimmed("ZORVANE_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED", "");
  ScopedEnv profile("ZORVANE_PROFILE_TOKEN_NWA_MINIMIZE", "");
  NWA n = with_states(3);
  n.add_transition(0, 1, 1, Weight::all());
  n.add_transition(0, 2, 2, T({2}));
  n.set_final_weight(1, T({1}));
  n.set_final_weight(2, T({2}));
  n.set_start_states({0});
  ::testing::internal::CaptureStderr();
  auto r = minimize_token_deterministic_nwa_owned(std::move(n));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->num_states(), 2u);
  EXPECT_TRUE(r->states()[1].transitions.at(1)[0].weight.is_full());  // not pushed
  EXPECT_NE(err.find("[zorvane/profile][token_deterministic_nwa_minimize] input_states=3 "
                     "input_transitions=2 push_skipped=true "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("push_branch_intersections=0 push_noop_hits=0 push_subset_checks=0 "
                     "push_subset_hits=0 "),
            std::string::npos);
  // The colouring of the two sinks unioned their domains: two parts.
  EXPECT_NE(err.find("push_reachable_parts=2 push_unique_reachable_parts=2 "),
            std::string::npos);
  EXPECT_NE(err.find("output_states=2 output_transitions=2 total_ms="), std::string::npos);
}

TEST(TokenNwaQuotient, GroupsStatesOfDifferentSources) {
  using Sources = std::vector<std::optional<size_t>>;
  auto sinks = [](size_t k) {
    NWA n = with_states(k + 1);
    for (size_t i = 1; i <= k; ++i) {
      n.add_transition(0, static_cast<Label>(i), static_cast<StateId>(i), T({uint32_t(i)}));
      n.set_final_weight(static_cast<StateId>(i), T({uint32_t(i)}));
    }
    n.set_start_states({0});
    return n;
  };
  struct Case {
    const char* name;
    size_t sinks;
    Sources sources;  // for states 1..k; the start has none
    size_t expected_states;
  };
  const Case cases[] = {
      {"different sources", 2, {1, 2}, 2},
      {"same source", 2, {1, 1}, 3},
      {"a state without a source", 2, {std::nullopt, 2}, 3},
      {"1, 1, 2 makes two groups", 3, {1, 1, 2}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sources sources = {std::nullopt};
    sources.insert(sources.end(), c.sources.begin(), c.sources.end());
    auto r = quotient_disjoint_source_nwa_owned(sinks(c.sinks), sources);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->num_states(), c.expected_states);
  }
  // 1, 1, 2: the first group holds the first and third sinks.
  auto r = quotient_disjoint_source_nwa_owned(sinks(3), {std::nullopt, 1, 1, 2});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->states()[0].final_weight, T({1, 3}));
  EXPECT_EQ(r->states()[1].final_weight, T({2}));

  // Two edges of one label into merged targets become one edge with the union.
  NWA fan = with_states(3);
  fan.add_transition(0, 5, 1, T({1}));
  fan.add_transition(0, 5, 2, T({2}));
  fan.set_final_weight(1, T({1}));
  fan.set_final_weight(2, T({2}));
  fan.set_start_states({0});
  auto q = quotient_disjoint_source_nwa_owned(std::move(fan), {std::nullopt, 1, 2});
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->states()[1].transitions.at(5).size(), 1u);
  EXPECT_EQ(q->states()[1].transitions.at(5)[0].weight, T({1, 2}));
}

TEST(TokenNwaQuotient, Refusals) {
  NWA cyclic = with_states(2);
  cyclic.add_transition(0, 1, 1, T({1}));
  cyclic.add_transition(1, 1, 0, T({1}));
  // The length check comes first, even on a cyclic automaton.
  auto short_list = quotient_disjoint_source_nwa_owned(cyclic, {std::nullopt});
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error().message(), "token-deterministic NWA source metadata length mismatch");
  auto r = quotient_disjoint_source_nwa_owned(cyclic, {std::nullopt, std::nullopt});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "source-domain token NWA quotient requires an acyclic epsilon-free automaton");
}

}  // namespace
}  // namespace zorvane::weighted_automata

namespace zorvane::weighted_automata {
namespace {

// Makes every label's targets disjoint: each later entry loses what the
// earlier ones of its list already hold.
// Full weights are spelled out over the shape's universe first.
NWA make_token_deterministic(NWA nwa, const testing::RandomAutomatonShape& shape) {
  std::map<uint32_t, std::vector<uint32_t>> every;
  for (uint32_t t = 0; t < shape.tsids; ++t) {
    for (uint32_t k = 0; k < shape.tokens; ++k) every[t].push_back(k);
  }
  const Weight universe = Weight::from_per_tsid_token_sets(every);
  for (auto& state : nwa.states_mut()) {
    for (auto& [label, edges] : state.transitions) {
      Weight seen = Weight::empty();
      for (auto& edge : edges) {
        if (edge.weight.is_full()) edge.weight = universe;
        edge.weight = Weight::difference(edge.weight, seen);
        seen = Weight::union_(seen, edge.weight);
      }
    }
  }
  return nwa;
}

TEST(TokenNwaMinimize, RandomDifferentialAgainstEnumeration) {
  std::mt19937 rng(140);
  size_t merged_rounds = 0;
  for (int round = 0; round < 400; ++round) {
    testing::RandomAutomatonShape shape;
    shape.states = 2 + round % 8;
    shape.labels = 1 + round % 3;
    shape.tsids = 1 + round % 3;
    shape.tokens = 2 + round % 3;
    shape.edge_chance = 0.3;
    const NWA input = make_token_deterministic(testing::random_acyclic_nwa(rng, shape), shape);
    ASSERT_TRUE(is_token_deterministic_epsilon_free(input));
    auto out = minimize_token_deterministic_nwa_owned(input);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    merged_rounds += out->num_states() < input.num_states();
    const auto diff = testing::describe_word_weight_difference(testing::nwa_word_weights(input),
                                                               testing::nwa_word_weights(*out));
    ASSERT_FALSE(diff.has_value()) << "round " << round << ": " << *diff;
    ASSERT_TRUE(is_token_deterministic_epsilon_free(*out)) << "round " << round;
  }
  EXPECT_GT(merged_rounds, 100u);  // the fixture really exercises merging
}

// Epsilon elimination followed by minimisation, the road of terminal NWAs
// with epsilon edges, on inputs whose eliminated form is token-deterministic.
TEST(TokenNwaMinimize, AfterEpsilonEliminationKeepsWordWeights) {
  std::mt19937 rng(1400);
  int checked = 0;
  for (int round = 0; round < 600 && checked < 150; ++round) {
    testing::RandomAutomatonShape shape;
    shape.states = 3 + round % 6;
    shape.labels = 2;
    shape.epsilon_chance = 0.3;
    const NWA input = testing::random_acyclic_nwa(rng, shape);
    auto eliminated = eliminate_acyclic_epsilons(input);
    ASSERT_TRUE(eliminated.has_value());
    if (!is_token_deterministic_epsilon_free(*eliminated)) continue;
    ++checked;
    auto out = minimize_token_deterministic_nwa_owned(*eliminated);
    ASSERT_TRUE(out.has_value());
    const auto diff = testing::describe_word_weight_difference(testing::nwa_word_weights(input),
                                                               testing::nwa_word_weights(*out));
    ASSERT_FALSE(diff.has_value()) << "round " << round << ": " << *diff;
  }
  EXPECT_GT(checked, 50);
}

// Sources over disjoint token ranges, joined into one automaton: the quotient
// (and the minimiser after it) keeps every word's weight.
TEST(TokenNwaQuotient, RandomDisjointSourcesKeepWordWeights) {
  std::mt19937 rng(141);
  for (int round = 0; round < 200; ++round) {
    const uint32_t sources = 2 + round % 2;
    NWA joined;
    std::vector<std::optional<size_t>> source_of;
    std::vector<StateId> starts;
    for (uint32_t src = 0; src < sources; ++src) {
      testing::RandomAutomatonShape shape;
      shape.states = 2 + (round + src) % 5;
      shape.labels = 2;
      shape.tokens = 3 * sources;
      NWA part = make_token_deterministic(testing::random_acyclic_nwa(rng, shape), shape);
      // Keep this source's weights inside its own token range.
      std::map<uint32_t, std::vector<uint32_t>> own;
      for (uint32_t t = 0; t < shape.tsids; ++t) own[t] = {3 * src, 3 * src + 1, 3 * src + 2};
      const Weight mask = Weight::from_per_tsid_token_sets(own);
      for (auto& st : part.states_mut()) {
        if (st.final_weight) st.final_weight = Weight::intersection(*st.final_weight, mask);
        for (auto& [label, edges] : st.transitions) {
          for (auto& e : edges) e.weight = Weight::intersection(e.weight, mask);
        }
      }
      const auto shifted = joined.union_in_place(part, starts);
      starts = shifted;
      source_of.resize(joined.num_states(), src);
    }
    joined.set_start_states(starts);
    const auto expected = testing::nwa_word_weights(joined);
    auto quotient = quotient_disjoint_source_nwa_owned(joined, source_of);
    ASSERT_TRUE(quotient.has_value());
    auto diff =
        testing::describe_word_weight_difference(expected, testing::nwa_word_weights(*quotient));
    ASSERT_FALSE(diff.has_value()) << "round " << round << ": " << *diff;
    auto minimal = minimize_token_deterministic_nwa_owned(std::move(*quotient));
    ASSERT_TRUE(minimal.has_value());
    diff = testing::describe_word_weight_difference(expected, testing::nwa_word_weights(*minimal));
    ASSERT_FALSE(diff.has_value()) << "round " << round << ": " << *diff;
  }
}

}  // namespace
}  // namespace zorvane::weighted_automata

namespace zorvane::weighted_automata {
namespace {

// Start 2 accepts the empty word with {5}; state 1, a sink of the same height
// that only 0 reaches (through label 1), accepts with {1}. Merging them would
// hand the empty word {1} as well, since a start is entered without any
// restriction; both the minimiser (disjoint domains) and the quotient
// (different sources) must keep them apart.
TEST(TokenNwaMinimize, StartStatesDoNotMergeWithUnrestrictedBehaviour) {
  NWA n = with_states(3);
  n.add_transition(0, 1, 1, T({1}));
  n.set_final_weight(1, T({1}));
  n.set_final_weight(2, T({5}));
  n.set_start_states({0, 2});
  const auto expected = testing::nwa_word_weights(n);
  ASSERT_EQ(expected.at({}), T({5}));

  auto minimal = minimize_token_deterministic_nwa_owned(n);
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->num_states(), 3u);
  auto diff = testing::describe_word_weight_difference(expected, testing::nwa_word_weights(*minimal));
  EXPECT_FALSE(diff.has_value()) << *diff;

  auto quotient = quotient_disjoint_source_nwa_owned(n, {0, 0, 1});
  ASSERT_TRUE(quotient.has_value());
  EXPECT_EQ(quotient->num_states(), 3u);
  diff = testing::describe_word_weight_difference(expected, testing::nwa_word_weights(*quotient));
  EXPECT_FALSE(diff.has_value()) << *diff;

  // Two starts of one height still merge (their words are united anyway).
  NWA starts = with_states(2);
  starts.set_final_weight(0, T({1}));
  starts.set_final_weight(1, T({2}));
  starts.set_start_states({0, 1});
  auto merged = minimize_token_deterministic_nwa_owned(starts);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->num_states(), 1u);
  EXPECT_EQ(merged->start_states(), (Ids{0, 0}));
  auto grouped = quotient_disjoint_source_nwa_owned(starts, {0, 1});
  ASSERT_TRUE(grouped.has_value());
  EXPECT_EQ(grouped->num_states(), 1u);
}

}  // namespace
}  // namespace zorvane::weighted_automata

namespace zorvane::weighted_automata {
namespace {

using Pair = std::pair<uint32_t, uint32_t>;  // (TSID, token)

// `w` with every (TSID, token) pair sent through `f`; the full weight stays
// full. Only for the small weights of the random fixtures.
template <class F>
Weight map_pairs(const Weight& w, F&& f) {
  if (w.is_full()) return w;
  std::map<uint32_t, std::vector<uint32_t>> items;
  for (const auto& run : w.runs()) {
    for (uint64_t t = run.first; t <= run.last; ++t) {
      for (uint32_t k : run.tokens->values()) {
        const auto [t2, k2] = f(Pair{static_cast<uint32_t>(t), k});
        items[t2].push_back(k2);
      }
    }
  }
  return Weight::from_per_tsid_token_sets(items);
}

template <class F>
NWA map_pairs(NWA nwa, F&& f) {
  for (auto& state : nwa.states_mut()) {
    if (state.final_weight) state.final_weight = map_pairs(*state.final_weight, f);
    for (auto& [label, edges] : state.transitions) {
      for (auto& edge : edges) edge.weight = map_pairs(edge.weight, f);
    }
  }
  return nwa;
}

// Renaming the (TSID, token) pairs one to one changes no answer of the set
// algebra, so the minimiser must give the same classes in the same order
// whatever the layout. Packed onto one TSID and a handful of token ids, every
// state of a height may overlap every other and each one is tested against
// all earlier ones; spread over TSIDs and token ids far apart, most pairs are
// told apart without a test. Both must agree state for state, and keep every
// word's weight.
TEST(TokenNwaMinimize, ClassesDoNotDependOnWhereTheTokensLie) {
  std::mt19937 rng(1402);
  constexpr uint32_t kTokens = 4;
  auto packed = [](Pair p) { return Pair{0, p.first * kTokens + p.second}; };
  auto unpacked = [](Pair p) { return Pair{p.second / kTokens, p.second % kTokens}; };
  auto spread = [](Pair p) { return Pair{p.first * 5 + 1, p.second * 40000 + p.first * 700}; };
  auto unspread = [](Pair p) { return Pair{(p.first - 1) / 5, p.second / 40000}; };
  size_t merged_rounds = 0;
  for (int round = 0; round < 300; ++round) {
    testing::RandomAutomatonShape shape;
    shape.states = 4 + round % 9;
    shape.labels = 1 + round % 3;
    shape.tsids = 1 + round % 3;
    shape.tokens = kTokens;
    shape.edge_chance = 0.3;
    const NWA input = make_token_deterministic(testing::random_acyclic_nwa(rng, shape), shape);
    auto dense = minimize_token_deterministic_nwa_owned(map_pairs(input, packed));
    auto sparse = minimize_token_deterministic_nwa_owned(map_pairs(input, spread));
    ASSERT_TRUE(dense.has_value() && sparse.has_value());
    const NWA a = map_pairs(std::move(*dense), unpacked);
    const NWA b = map_pairs(std::move(*sparse), unspread);
    ASSERT_EQ(a.states(), b.states()) << "round " << round;
    ASSERT_EQ(a.start_states(), b.start_states()) << "round " << round;
    merged_rounds += a.num_states() < input.num_states();
    const auto diff = testing::describe_word_weight_difference(testing::nwa_word_weights(input),
                                                               testing::nwa_word_weights(b));
    ASSERT_FALSE(diff.has_value()) << "round " << round << ": " << *diff;
  }
  EXPECT_GT(merged_rounds, 100u);
}

// States of height 1, each entered from the start under its own label and
// leading to one sink under its own label: two of them may share a class only
// when their domains are disjoint. The overlaps lie where a coarse look would
// miss them: in a far token block, inside a long TSID run, in a full final
// weight; and a state whose only overlap is with the second class still
// joins the first.
TEST(TokenNwaMinimize, FindsOverlapsFarApart) {
  auto tokens = [](uint32_t tsid, std::vector<uint32_t> ks) {
    return Weight::from_per_tsid_token_sets(tsid, weight::RangeSet::from_values(ks));
  };
  const Weight long_run = Weight::from_uniform(0, 1000000, weight::RangeSet::single(7));
  struct Member {
    Weight edge;
    std::optional<Weight> final_weight;
  };
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::vector<StateId> classes;  // expected output class of each member
  };
  const std::vector<Case> cases = {
      {"disjoint far apart", {{tokens(0, {1})}, {tokens(0, {100000})}}, {1, 1}},
      {"overlap in a far block", {{tokens(0, {1, 100000})}, {tokens(0, {100000})}}, {1, 2}},
      {"disjoint TSIDs", {{tokens(3, {5})}, {tokens(4, {5})}}, {1, 1}},
      {"overlap inside a long TSID run", {{long_run}, {tokens(654321, {7})}}, {1, 2}},
      {"the same, long run second", {{tokens(654321, {7})}, {long_run}}, {1, 2}},
      {"long TSID run, disjoint", {{long_run}, {tokens(654321, {8})}}, {1, 1}},
      {"full final weight", {{tokens(0, {1}), Weight::all()}, {tokens(9, {3})}}, {1, 2}},
      {"full final weight second", {{tokens(9, {3})}, {tokens(0, {1}), Weight::all()}}, {1, 2}},
      {"overlap with the second class only",
       {{tokens(0, {1, 2})}, {tokens(0, {2, 100000})}, {tokens(0, {100000})}},
       {1, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t k = c.members.size();
    const StateId start = 0, sink = static_cast<StateId>(k + 1);
    NWA n = with_states(k + 2);
    for (size_t i = 0; i < k; ++i) {
      const auto state = static_cast<StateId>(i + 1);
      const auto label = static_cast<Label>(i + 1);
      n.add_transition(start, label, state, Weight::all());
      n.add_transition(state, label, sink, c.members[i].edge);
      if (c.members[i].final_weight) n.set_final_weight(state, *c.members[i].final_weight);
    }
    n.set_final_weight(sink, Weight::all());
    n.set_start_states({start});
    const auto expected = testing::nwa_word_weights(n);
    auto r = minimize_token_deterministic_nwa_owned(std::move(n));
    ASSERT_TRUE(r.has_value());
    // Output: the sink, then the classes of height 1 in creation order, then
    // the start.
    const auto& out_start = r->states()[r->start_states().at(0)];
    std::vector<StateId> classes;
    for (size_t i = 0; i < k; ++i) {
      classes.push_back(out_start.transitions.at(static_cast<Label>(i + 1)).at(0).target);
    }
    EXPECT_EQ(classes, c.classes);
    const auto diff =
        testing::describe_word_weight_difference(expected, testing::nwa_word_weights(*r));
    EXPECT_FALSE(diff.has_value()) << *diff;
  }
}

// A start is entered without restriction, so it must not merge with a
// non-start of its height even when their domains lie far apart, whichever
// comes first.
TEST(TokenNwaMinimize, StartStaysApartFromFarNonStart) {
  for (const bool start_first : {false, true}) {
    SCOPED_TRACE(start_first ? "start first" : "start second");
    const StateId entry = 0, other = start_first ? 2 : 1, lone_start = start_first ? 1 : 2;
    NWA n = with_states(3);
    n.add_transition(entry, 1, other, T({100000}));
    n.set_final_weight(other, T({100000}));
    n.set_final_weight(lone_start, T({5}));
    n.set_start_states({entry, lone_start});
    const auto expected = testing::nwa_word_weights(n);
    auto r = minimize_token_deterministic_nwa_owned(std::move(n));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->num_states(), 3u);
    const auto diff =
        testing::describe_word_weight_difference(expected, testing::nwa_word_weights(*r));
    EXPECT_FALSE(diff.has_value()) << *diff;
  }
}

}  // namespace
}  // namespace zorvane::weighted_automata
