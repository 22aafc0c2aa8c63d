// Checked split, topological order, fallback comparison and split equality.
#include <gtest/gtest.h>

#include "parser_dwa/templates/compile_dfa/template_test_support.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"
#include "zorvane/parser_dwa/templates/native/program/automaton_checks.hpp"

namespace zorvane::parser_dwa::templates::native::program {
namespace {

using namespace compile_dfa::testing;
using Table = artifact::HandOverTable;

TEST(DenseSplit, EdgeShapes) {
  // No states: one POP state and three empty tables.
  auto empty = dense_split(DFA());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->pop, DFA::new_());
  EXPECT_TRUE(empty->read.states.empty() && empty->push.states.empty());
  EXPECT_TRUE(empty->pop_to_read.empty() && empty->pop_to_push.empty() && empty->read_to_push.empty());

  // One state without edges: one absent entry in each POP table.
  auto single = dense_split(dfa_of(1, {0}, {}));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->pop, dfa_of(1, {0}, {}));
  EXPECT_EQ(single->pop_to_read, Table{std::nullopt});
  EXPECT_EQ(single->pop_to_push, Table{std::nullopt});
  EXPECT_TRUE(single->read_to_push.empty());

  const std::vector<std::pair<DFA, std::string>> failures = {
      {dfa_of(3, {}, {}, 5), "native split input has invalid state references"},
      {dfa_of(2, {}, {{0, 1, 2}}), "native split input has invalid state references"},
      {dfa_of(3, {2}, {{0, P(1), 1}, {1, 4, 2}}), "template violates POP/READ/PUSH phase discipline"},
  };
  for (const auto& [input, message] : failures) EXPECT_EQ(dense_split(input).error(), message) << message;
  EXPECT_TRUE(dense_split(dfa_of(3, {2}, {{0, 4, 1}, {1, P(4), 2}})).has_value());  // a READ
}

// On valid inputs the checked split equals the established one field by field.
TEST(DenseSplit, EqualsTheEstablishedSplit) {
  std::mt19937 rng(5);
  const std::vector<Label> alphabet{P(0), P(1), 0, 1, D};
  for (int round = 0; round < 500; ++round) {
    const DFA t = random_acyclic_dfa(rng, 1 + rng() % 6, alphabet, 0.4);
    const auto established = compile_dfa::try_split_commit_template_dfas(t);
    const auto dense = dense_split(t);
    ASSERT_EQ(established.has_value(), dense.has_value()) << round;
    if (dense) assert_same_split(*dense, *established);
  }
}

TEST(Topological, OrdersAndRefuses) {
  EXPECT_EQ(topological(dfa_of(2, {}, {})).value(), (std::vector<StateId>{0, 1}));
  EXPECT_EQ(topological(dfa_of(3, {}, {{2, 1, 0}, {0, 1, 1}})).value(), (std::vector<StateId>{2, 0, 1}));
  EXPECT_EQ(topological(DFA()).value(), std::vector<StateId>{});
  const std::vector<std::pair<DFA, std::string>> failures = {
      {dfa_of(0, {}, {}, 1), "empty native DFA has nonzero start"},
      {dfa_of(3, {}, {}, 5), "native DFA start lies outside its graph"},
      {dfa_of(2, {}, {{1, 3, 2}}), "native DFA edge lies outside its graph"},
      {dfa_of(2, {}, {{1, 3, 1}}), "native template DFA is cyclic"},
      {dfa_of(3, {}, {{0, 3, 1}, {1, 3, 2}, {2, 3, 1}}), "native template DFA is cyclic"},
  };
  for (const auto& [input, message] : failures) EXPECT_EQ(topological(input).error(), message) << message;
}

TEST(FallbackMismatch, FreshSymbolAndSelf) {
  const DFA with_default = dfa_of(2, {1}, {{0, D, 1}});
  const DFA explicit_zero = dfa_of(2, {1}, {{0, 0, 1}});
  EXPECT_EQ(fallback_mismatch(with_default, explicit_zero), (std::vector<Label>{1}));
  EXPECT_EQ(fallback_mismatch(with_default, with_default), std::nullopt);
  // An explicit edge overrides DEFAULT: pop 0 dies in the first automaton.
  const DFA overridden = dfa_of(3, {1}, {{0, D, 1}, {0, 0, 2}});
  EXPECT_EQ(fallback_mismatch(overridden, with_default), (std::vector<Label>{0}));
  // Pushes never take DEFAULT.
  EXPECT_EQ(fallback_mismatch(with_default, dfa_of(2, {1}, {{0, D, 1}, {0, P(0), 1}})),
            (std::vector<Label>{P(0)}));
}

TEST(AssertSameSplit, NamesTheDifference) {
  const auto a = dense_split(dfa_of(3, {2}, {{0, 3, 1}, {1, P(3), 2}})).value();
  auto b = a;
  EXPECT_EQ(invariant_message([&] { assert_same_split(a, b); }), "<no failure>");
  b.read_to_push[1] = std::nullopt;
  EXPECT_EQ(invariant_message([&] { assert_same_split(a, b); }),
            "assertion `left == right` failed: read_to_push\n  left: [None, Some(0)]\n right: [None, None]");
  b = a;
  b.push.states[0].is_accepting = false;
  EXPECT_NE(invariant_message([&] { assert_same_split(a, b); }).find("push state 0"), std::string::npos);
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates::native::program
