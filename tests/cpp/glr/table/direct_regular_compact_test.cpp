// The compact direct-regular table against the row form: same advance sets
// and the same distinct widest frontiers, no action rows; and the cases
// where it must be absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "zorvane/glr/table/direct_regular.hpp"
#include "zorvane/glr/table/direct_regular_compact.hpp"

namespace zorvane::glr {
namespace {

using lexer::BitSet;

AnalyzedGrammar compact_grammar(grammar::DirectRegularAutomaton a, uint32_t terminals) {
  grammar::GrammarDef def;
  for (uint32_t t = 0; t < terminals; ++t) {
    def.terminals.push_back(grammar::Terminal::literal(t, {static_cast<uint8_t>('a' + t)}));
  }
  def.direct_regular_automaton = std::move(a);
  return AnalyzedGrammar::from_grammar_def(def);
}

grammar::DirectRegularState compact_state(bool accepting, std::map<uint32_t, std::vector<uint32_t>> transitions,
                                          std::vector<uint32_t> epsilons = {}) {
  grammar::DirectRegularState s;
  s.is_accepting = accepting;
  s.transitions = std::move(transitions);
  s.epsilons = std::move(epsilons);
  return s;
}

std::set<std::vector<uint32_t>> frontier_sets(const GLRTable& t) {
  std::set<std::vector<uint32_t>> out;
  for (const auto& d : t.direct_regular_wide_frontiers) out.insert(d.target_states);
  return out;
}

TEST(DirectRegularCompactTest, AgreesWithTheRowForm) {
  std::mt19937 rng(5);
  auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  int with_frontiers = 0;
  for (int round = 0; round < 120; ++round) {
    const uint32_t n = 2 + below(round % 3 == 0 ? 150 : 12);
    const uint32_t terminals = 1 + below(4);
    grammar::DirectRegularAutomaton a;
    for (uint32_t s = 0; s < n; ++s) {
      std::map<uint32_t, std::vector<uint32_t>> tr;
      const uint32_t fan = n > 100 && below(4) == 0 ? 70 : 3;
      for (uint32_t t = 0; t < terminals; ++t) {
        if (below(2) == 0) continue;
        std::vector<uint32_t>& targets = tr[t];
        // At least one target: the row form drops a terminal key without
        // targets, the compact form keeps its advance bit.
        for (uint32_t k = 1 + below(fan); k > 0; --k) targets.push_back(below(n));
      }
      std::vector<uint32_t> eps;
      // Epsilon edges only to higher states: no cycle.
      if (s + 1 < n && below(3) == 0) eps.push_back(s + 1 + below(n - s - 1));
      a.states.push_back(compact_state(below(4) == 0, tr, eps));
    }
    a.start_states = {0, below(n)};
    AnalyzedGrammar g = compact_grammar(a, terminals);
    std::optional<GLRTable> rows = try_build_direct_regular_table(g);
    std::optional<GLRTable> compact = try_build_compact_direct_regular_table(g);
    ASSERT_TRUE(rows && compact) << round;
    EXPECT_TRUE(compact->action.empty());
    EXPECT_EQ(compact->num_states, rows->num_states);
    EXPECT_EQ(compact->goto_rows.size(), compact->num_states);
    EXPECT_EQ(compact->advance, rows->advance) << round;
    EXPECT_EQ(frontier_sets(*compact), frontier_sets(*rows)) << round;
    if (!compact->direct_regular_wide_frontiers.empty()) ++with_frontiers;
    const auto& d = compact->direct_regular_wide_frontiers;
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end(), [](const auto& x, const auto& y) {
      return std::make_pair(x.source_state, x.terminal) < std::make_pair(y.source_state, y.terminal);
    }));
  }
  EXPECT_GE(with_frontiers, 3);
}

TEST(DirectRegularCompactTest, ShapesAndAbsentResults) {
  // One accepting state without transitions: two table states, each with
  // only the end-of-input bit.
  auto one = try_build_compact_direct_regular_table(compact_grammar({{compact_state(true, {})}, {0}}, 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->num_states, 2u);
  for (const BitSet& b : one->advance) EXPECT_EQ(b, BitSet::from_sparse_u32(2, std::vector<uint32_t>{1}));
  // A terminal key with no targets still sets its advance bit.
  auto keyed = try_build_compact_direct_regular_table(compact_grammar({{compact_state(false, {{0, {}}})}, {0}}, 1));
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->advance[1].contains(0));
  // Absent: an epsilon cycle, a terminal id equal to the count, targets
  // outside the automaton.
  EXPECT_FALSE(try_build_compact_direct_regular_table(
      compact_grammar({{compact_state(false, {}, {1}), compact_state(true, {}, {0})}, {0}}, 1)));
  EXPECT_FALSE(try_build_compact_direct_regular_table(compact_grammar({{compact_state(true, {{1, {0}}})}, {0}}, 1)));
  EXPECT_FALSE(try_build_compact_direct_regular_table(compact_grammar({{compact_state(true, {}, {5})}, {0}}, 1)));
  EXPECT_FALSE(try_build_compact_direct_regular_table(compact_grammar({{compact_state(true, {})}, {3}}, 1)));
}

TEST(DirectRegularCompactTest, OnlyTheLargestFrontiersOfAtLeast64) {
  // Terminal 0 reaches 64 states from state 0; terminal 1 reaches `width`
  // states from the last state. A later, larger frontier empties the
  // earlier entries; 63 targets are never wide.
  for (uint32_t width : {63u, 64u, 100u}) {
    const uint32_t n = std::max(width, 64u) + 1;
    std::vector<uint32_t> small, wide;
    for (uint32_t i = 1; i <= 64; ++i) small.push_back(i);
    for (uint32_t i = 0; i < width; ++i) wide.push_back(i);
    grammar::DirectRegularAutomaton a;
    a.states.push_back(compact_state(false, {{0, small}}));
    for (uint32_t i = 1; i < n; ++i) a.states.push_back(compact_state(true, {}));
    a.states.back().transitions[1] = wide;
    a.start_states = {0};
    auto t = try_build_compact_direct_regular_table(compact_grammar(a, 2));
    ASSERT_TRUE(t);
    const auto& d = t->direct_regular_wide_frontiers;
    if (width == 63) {
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0].terminal, 0u);
      EXPECT_EQ(d[0].source_state, 1u) << "state 0 records the set before the start does";
    } else if (width == 64) {
      ASSERT_EQ(d.size(), 2u);
      EXPECT_EQ(std::make_pair(d[0].source_state, d[0].terminal), std::make_pair(1u, 0u));
      EXPECT_EQ(std::make_pair(d[1].source_state, d[1].terminal), std::make_pair(n, 1u));
    } else {
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0].terminal, 1u);
      EXPECT_EQ(d[0].target_states.size(), 100u);
      EXPECT_EQ(d[0].target_states.front(), 1u);
    }
  }
}

}  // namespace
}  // namespace zorvane::glr
