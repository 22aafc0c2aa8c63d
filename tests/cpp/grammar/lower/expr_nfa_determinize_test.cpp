#include "zorvane/grammar/lower/expr_nfa_determinize.hpp"

#include <gtest/gtest.h>

#include <random>

#include "finite_automata/label_test_support.hpp"
#include "zorvane/finite_automata/minimize_acyclic.hpp"

namespace zorvane::grammar {
namespace {

namespace fa = finite_automata::unweighted_u32;
using fa::testing::language_of;
using fa::testing::nfa_outcomes;

// Random NFA with back edges (cycles), epsilon edges, several starts and the
// odd out-of-range target.
LabelNfa random_cyclic_nfa(std::mt19937& rng, size_t max_states) {
  const size_t n = std::uniform_int_distribution<size_t>(1, max_states)(rng);
  std::uniform_int_distribution<int> pct(0, 99);
  std::uniform_int_distribution<uint32_t> any(0, static_cast<uint32_t>(n - 1));
  LabelNfa out;
  out.states.resize(n);
  for (auto& s : out.states) {
    s.is_accepting = pct(rng) < 30;
    const int edges = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int e = 0; e < edges; ++e) {
      s.transitions[fa::testing::random_label(rng)].push_back(pct(rng) < 5 ? n + 3 : any(rng));
    }
    if (pct(rng) < 20) s.epsilons.push_back(any(rng));
  }
  const int starts = std::uniform_int_distribution<int>(1, 2)(rng);
  for (int k = 0; k < starts; ++k) out.start_states.push_back(any(rng));
  return out;
}

LabelNfa nfa_from(size_t n, std::vector<uint32_t> starts,
                  std::vector<std::tuple<uint32_t, int32_t, uint32_t>> edges,
                  std::vector<uint32_t> accepting, std::vector<std::pair<uint32_t, uint32_t>> eps = {}) {
  LabelNfa nfa;
  nfa.states.resize(n);
  nfa.start_states = std::move(starts);
  for (auto [a, l, b] : edges) nfa.states[a].transitions[l].push_back(b);
  for (auto a : accepting) nfa.states[a].is_accepting = true;
  for (auto [a, b] : eps) nfa.states[a].epsilons.push_back(b);
  return nfa;
}

TEST(ExprNfaDeterminize, DeterministicInputIsCopiedBreadthFirst) {
  // 0 -2-> 3, 0 -1-> 2, 2 -0-> 1; state 4 unreachable.
  LabelNfa nfa = nfa_from(5, {0}, {{0, 2, 3}, {0, 1, 2}, {2, 0, 1}, {4, 0, 0}}, {1, 3});
  LabelDfa d = determinize_label_nfa(nfa);
  ASSERT_EQ(d.states.size(), 4u);
  EXPECT_EQ(d.start_state, 0u);
  // Discovery: NFA 0 -> 0, label 1 first -> NFA 2 = 1, label 2 -> NFA 3 = 2, then NFA 1 = 3.
  EXPECT_EQ(d.states[0].transitions, (std::map<int32_t, uint32_t>{{1, 1}, {2, 2}}));
  EXPECT_EQ(d.states[1].transitions, (std::map<int32_t, uint32_t>{{0, 3}}));
  EXPECT_TRUE(d.states[2].is_accepting);
  EXPECT_TRUE(d.states[3].is_accepting);
  EXPECT_FALSE(d.states[1].is_accepting);
}

TEST(ExprNfaDeterminize, DegenerateInputsGiveOneRejectingState) {
  LabelNfa none;
  LabelNfa no_start = nfa_from(2, {}, {{0, 1, 1}}, {1});
  LabelNfa bad_start = nfa_from(2, {7}, {{0, 1, 1}}, {1});
  LabelNfa fresh = LabelNfa::new_();
  for (const LabelNfa* n : {&none, &no_start, &bad_start, &fresh}) {
    LabelDfa d = determinize_and_minimize_label_nfa(*n, false, std::nullopt);
    ASSERT_EQ(d.states.size(), 1u);
    EXPECT_FALSE(d.states[0].is_accepting);
    EXPECT_TRUE(d.states[0].transitions.empty());
  }
}

TEST(ExprNfaDeterminize, OutOfRangeTargetsAddNoEdge) {
  LabelNfa nfa = nfa_from(2, {0, 1}, {{0, 5, 9}, {1, 5, 9}, {1, 6, 0}}, {0});
  LabelDfa d = determinize_label_nfa(nfa);
  ASSERT_EQ(d.states.size(), 2u);
  EXPECT_EQ(d.states[0].transitions, (std::map<int32_t, uint32_t>{{6, 1}}));
}

TEST(ExprNfaDeterminize, LargeAndNegativeLabelsNumberLikeTheDensePath) {
  // Same reachable automaton; the second has a label above 4095 on an
  // unreachable state, which switches to the ordered map per subset.
  auto edges = std::vector<std::tuple<uint32_t, int32_t, uint32_t>>{
      {0, 3, 1}, {0, 3, 2}, {0, 1, 2}, {1, 0, 0}, {2, 2, 1}};
  LabelNfa dense = nfa_from(4, {0}, edges, {2}, {{1, 2}});
  edges.push_back({3, 5000, 0});
  LabelNfa sparse = nfa_from(4, {0}, edges, {2}, {{1, 2}});
  EXPECT_EQ(determinize_label_nfa(dense), determinize_label_nfa(sparse));

  LabelNfa neg = nfa_from(3, {0, 1}, {{0, 4, 1}, {0, -7, 2}}, {1, 2});
  LabelDfa d = determinize_label_nfa(neg);
  ASSERT_EQ(d.states.size(), 3u);
  EXPECT_EQ(d.states[0].transitions, (std::map<int32_t, uint32_t>{{-7, 1}, {4, 2}}));
}

TEST(ExprNfaDeterminize, RandomAutomataKeepTheirLanguageAndMinimiseCanonically) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    LabelNfa nfa = round % 2 ? random_cyclic_nfa(rng, 7) : fa::testing::random_acyclic_nfa(rng, 7);
    if (nfa.start_states.empty()) nfa.start_states.push_back(0);
    const auto want = language_of(nfa_outcomes(nfa, 5));
    LabelDfa d = determinize_label_nfa(nfa);
    ASSERT_EQ(language_of(fa::testing::dfa_outcomes(d, d.start_state, 5)), want) << round;
    LabelDfa m = determinize_and_minimize_label_nfa(nfa, false, std::nullopt);
    ASSERT_EQ(language_of(fa::testing::dfa_outcomes(m, m.start_state, 5)), want) << round;
    ASSERT_LE(m.states.size(), d.states.size());
    if (m.compute_is_acyclic()) {
      EXPECT_EQ(m.start_state + 1, m.states.size()) << round;
    } else {
      EXPECT_EQ(m.start_state, 0u) << round;
    }
  }
}

TEST(ExprNfaDeterminize, CachedAcyclicDfaIsOnlyRenumbered) {
  // The cached DFA says "label 9 once"; the NFA (deliberately different)
  // is not looked at when the cache is acyclic.
  LabelDfa cached;
  cached.states.resize(2);
  cached.start_state = 0;
  cached.states[0].transitions[9] = 1;
  cached.states[1].is_accepting = true;
  LabelNfa other = nfa_from(1, {0}, {}, {0});
  LabelDfa got = determinize_and_minimize_label_nfa(other, true, cached);
  EXPECT_EQ(got, fa::minimize_acyclic::reindex_minimized_acyclic_dfa(cached));
  EXPECT_EQ(got.start_state, 1u);
  // Without the flag the NFA's own language wins.
  LabelDfa own = determinize_and_minimize_label_nfa(other, false, cached);
  ASSERT_EQ(own.states.size(), 1u);
  EXPECT_TRUE(own.states[0].is_accepting);
}

}  // namespace
}  // namespace zorvane::grammar
