#include "zorvane/runtime/commit_template/push_programs.hpp"

#include <gtest/gtest.h>

#include <set>

#include "template_fixture.hpp"
#include "zorvane/runtime/commit_template/template_advance.hpp"

namespace zorvane::runtime::commit::template_programs {
namespace {

using testing::make_dfa;
using testing::push_label;

// A push phase whose state 0 has `words` alternative words of `length`
// symbols: `words` edges (symbols 0..words-1) into a chain of `length` - 1
// further pushes (symbol 1000) ending in an accepting state. State 0 is the
// entry, linked from the POP start.
CommitTemplateDfas fan_template(uint32_t words, uint32_t length) {
  CommitTemplateDfas t;
  t.pop = make_dfa(1, {}, {});
  t.pop_to_push = {0u};
  t.push = make_dfa(length + 1, {length}, {});
  for (uint32_t w = 0; w < words; ++w) t.push.states[0].transitions[push_label(w)] = 1;
  for (uint32_t i = 1; i < length; ++i) t.push.states[i].transitions[push_label(1000)] = i + 1;
  return t;
}

TEST(PushPrograms, EntryBoundsSplitSuffixesFromDag) {
  struct Case {
    uint32_t words;
    uint32_t length;
    bool suffixes;
    bool dag;
  };
  const Case cases[] = {
      {3, 1, false, false},   // too few words: pushed directly
      {4, 1, true, false},
      {64, 1, true, false},   // the largest suffix set
      {65, 1, false, true},   // more than 64: the DAG
      {4, 8, true, false},    // the longest word allowed
      {4, 9, false, false},   // 9-symbol words: no suffixes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.words << " words of " << c.length);
    const auto t = fan_template(c.words, c.length);
    const auto suffixes = push_suffixes::prepare(t);
    ASSERT_EQ(suffixes.size(), t.push.states.size());
    EXPECT_EQ(suffixes[0].has_value(), c.suffixes);
    for (size_t i = 1; i < suffixes.size(); ++i) EXPECT_FALSE(suffixes[i]) << "not an entry: " << i;
    const auto dag = PreparedPushDag::prepare(t);
    EXPECT_EQ(dag.has_value(), c.dag);
    if (suffixes[0]) {
      ASSERT_EQ(suffixes[0]->suffixes.size(), c.words);
      for (const auto& w : suffixes[0]->suffixes) {
        ASSERT_EQ(w.size(), c.length);
        EXPECT_LT(w[0], c.words);  // bottom first: the entry's symbol first
        for (size_t k = 1; k < w.size(); ++k) EXPECT_EQ(w[k], 1000u);
      }
      EXPECT_EQ(suffixes[0]->single_symbols, c.length == 1);
      EXPECT_FALSE(suffixes[0]->accepts_empty);
    }
    if (dag) {
      EXPECT_EQ(dag->entries[0], std::optional<uint32_t>(0));
    }
  }
}

TEST(PushPrograms, SuffixWordsInWalkOrderAndEmptyWord) {
  // Entry 0 accepts and pushes 1·2, 1·3, 4, 5; state 6 is dead and dropped.
  CommitTemplateDfas t;
  t.pop = make_dfa(1, {}, {});
  t.read = make_dfa(1, {}, {});
  t.read_to_push = {0u};
  t.push = make_dfa(7, {0, 2, 3}, {{0, push_label(1), 1},
                                    {0, push_label(4), 2},
                                    {0, push_label(5), 3},
                                    {0, push_label(9), 6},
                                    {1, push_label(2), 2},
                                    {1, push_label(3), 3}});
  const auto suffixes = push_suffixes::prepare(t);
  ASSERT_TRUE(suffixes[0]);
  // The explicit stack takes the last-added edge first.
  const std::vector<std::vector<uint32_t>> want = {{5}, {4}, {1, 3}, {1, 2}};
  EXPECT_EQ(suffixes[0]->suffixes, want);
  EXPECT_TRUE(suffixes[0]->accepts_empty);
  EXPECT_FALSE(suffixes[0]->single_symbols);
}

TEST(PushPrograms, SymbolBudgetServesLowerStatesFirst) {
  // Nine entries 0..8, each 64 words of 8 symbols (512 stored symbols), then a
  // light entry 9 with 4 one-symbol words. Eight heavy entries use the whole
  // budget of 4096; entry 8 and the later light entry get nothing.
  CommitTemplateDfas t;
  t.pop = make_dfa(10, {}, {});
  const uint32_t chain = 10;  // states 10..16 push 7 more symbols, 17 accepts
  t.push = make_dfa(chain + 8, {chain + 7}, {});
  for (uint32_t e = 0; e < 9; ++e) {
    for (uint32_t w = 0; w < 64; ++w) t.push.states[e].transitions[push_label(w)] = chain;
  }
  for (uint32_t i = chain; i < chain + 7; ++i) t.push.states[i].transitions[push_label(1000)] = i + 1;
  for (uint32_t w = 0; w < 4; ++w) t.push.states[9].transitions[push_label(w)] = chain + 7;
  for (uint32_t e = 0; e < 10; ++e) t.pop_to_push.push_back(e);
  const auto suffixes = push_suffixes::prepare(t);
  for (uint32_t e = 0; e < 8; ++e) EXPECT_TRUE(suffixes[e]) << e;
  EXPECT_FALSE(suffixes[8]);
  EXPECT_FALSE(suffixes[9]);

  // Without the heavy entries the light one fits.
  t.pop_to_push = {9u};
  EXPECT_TRUE(push_suffixes::prepare(t)[9]);
}

TEST(PushPrograms, MalformedPushPhaseGetsNoProgram) {
  struct Case {
    const char* name;
    CommitTemplateDfas t;
  };
  auto cycle = fan_template(65, 2);
  cycle.push.states[1].transitions[push_label(7)] = 0;
  auto non_push = fan_template(65, 1);
  non_push.push.states[0].transitions[5] = 1;
  auto missing_target = fan_template(65, 1);
  missing_target.push.states[0].transitions[push_label(70)] = 9;
  auto bad_link = fan_template(65, 1);
  bad_link.read_to_push = {7u};
  auto no_entry = fan_template(65, 1);
  no_entry.pop_to_push = {std::nullopt};
  const Case cases[] = {{"cycle", cycle},
                        {"non-push label", non_push},
                        {"missing target", missing_target},
                        {"link to a missing push state", bad_link},
                        {"no entry", no_entry}};
  for (const auto& c : cases) {
    EXPECT_FALSE(PreparedPushDag::prepare(c.t)) << c.name;
    for (const auto& s : push_suffixes::prepare(c.t)) EXPECT_FALSE(s) << c.name;
  }
}

TEST(PushPrograms, DagRanksStatesAndDropsDeadEdges) {
  // State 2 is a root ranked before the entry's targets; state 3 is dead.
  CommitTemplateDfas t = fan_template(65, 1);
  t.push.add_state();
  t.push.add_state();
  t.push.states[2].transitions[push_label(8)] = 1;
  t.push.states[0].transitions[push_label(99)] = 3;
  t.read_to_push = {2u};  // a light entry: no rank
  const auto dag = PreparedPushDag::prepare(t);
  ASSERT_TRUE(dag);
  // Order: 0, 2, 3, 1.
  ASSERT_EQ(dag->states.size(), 4u);
  EXPECT_EQ(dag->entries, (std::vector<std::optional<uint32_t>>{0u, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(dag->states[0].edges.size(), 65u);  // the dead edge is gone
  EXPECT_EQ(dag->states[0].edges.front(), (std::pair<uint32_t, uint32_t>{0, 3}));
  EXPECT_EQ(dag->states[1].edges, (std::vector<std::pair<uint32_t, uint32_t>>{{8, 3}}));
  EXPECT_TRUE(dag->states[3].accepting);

  // A mismatched order from a caller is refused, not read out of range.
  EXPECT_FALSE(PreparedPushDag::from_order(t, {0, 1}));
  EXPECT_FALSE(PreparedPushDag::from_order(t, {0, 0, 1, 2}));
}

TEST(PushPrograms, DagDebugText) {
  CommitTemplateDfas t = fan_template(65, 1);
  auto dag = PreparedPushDag::prepare(t);
  ASSERT_TRUE(dag);
  dag->states[0].edges.resize(2);
  EXPECT_EQ(dag->debug(),
            "PreparedPushDag { states: [State { accepting: false, edges: [(0, 1), (1, 1)] }, "
            "State { accepting: true, edges: [] }], entries: [Some(0), None] }");
}

using G = glr::LeveledGSS<glr::Unit>;
using TD = glr::TerminalsDisallowed;

std::set<std::vector<uint32_t>> stack_set(const G& g) {
  std::set<std::vector<uint32_t>> out;
  const auto all = g.to_stacks(1000);
  for (const auto& [s, acc] : all.value()) out.insert(s);
  return out;
}

// The programs push what the general interpretation pushes.
TEST(PushPrograms, ApplyAgreesWithGeneralInterpretation) {
  // Entry 0 pushes a·b or c·b (both end in state 3) or one of 65 single
  // symbols into 3: heavy, so it has a DAG entry.
  CommitTemplateDfas heavy;
  heavy.pop = make_dfa(1, {}, {});
  heavy.pop_to_push = {0u};
  heavy.push = make_dfa(4, {3}, {{0, push_label(1), 1}, {0, push_label(3), 2}, {1, push_label(2), 3},
                                 {2, push_label(2), 3}});
  for (uint32_t w = 100; w < 165; ++w) heavy.push.states[0].transitions[push_label(w)] = 3;
  CommitTemplateDfas light = fan_template(4, 2);
  light.push.states[0].is_accepting = true;

  const G in = G::from_stacks({{{7, 8}, {}}, {{9}, {}}});
  ASSERT_FALSE(in.root()->is_branch());  // one accumulator: interface form
  const auto dag = PreparedPushDag::prepare(heavy);
  ASSERT_TRUE(dag);
  const auto suffixes = push_suffixes::prepare(light);
  ASSERT_TRUE(suffixes[0]);
  const auto by_dag = dag->apply(0, in);
  const auto by_words = suffixes[0]->apply(in);
  ASSERT_TRUE(by_dag && by_words);
  const auto want_heavy = template_advance::advance_with_template_coordinate(heavy, in, {});
  const auto want_light = template_advance::advance_with_template_coordinate(light, in, {});
  ASSERT_TRUE(want_heavy && want_light);
  EXPECT_EQ(stack_set(*by_dag), stack_set(*want_heavy));
  EXPECT_EQ(stack_set(*by_words), stack_set(*want_light));
  EXPECT_EQ(stack_set(*by_words).size(), 2u * 5);  // the input kept: the entry accepts

  // No rank for a light state; stacks with different accumulators decline;
  // empty stacks give the empty graph.
  EXPECT_FALSE(dag->apply(1, in));
  EXPECT_FALSE(dag->apply(99, in));
  const auto mixed = glr::LeveledGSS<TD>::from_stacks(
      {{{7}, TD::from_inline_pairs({{1, 1}})}, {{9}, TD::from_inline_pairs({{2, 2}})}});
  ASSERT_TRUE(mixed.root()->is_branch());
  EXPECT_FALSE(dag->apply(0, mixed));
  EXPECT_FALSE(suffixes[0]->apply(mixed));
  const auto none = dag->apply(0, G());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_empty());
  EXPECT_TRUE(suffixes[0]->apply(G())->is_empty());
}

}  // namespace
}  // namespace zorvane::runtime::commit::template_programs
