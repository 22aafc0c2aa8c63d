// Expression-labelled NFAs.
#include <gtest/gtest.h>

#include "rewrite_test_util.hpp"
#include "zorvane/lexer/compiler/expression_labeled_nfa.hpp"

namespace zorvane::lexer {
namespace {

using namespace testing;
using finite_automata::unweighted_u32::nfa::NFAState;

LabelNfa graph(size_t n, std::vector<uint32_t> starts) {
  LabelNfa g;
  g.states.resize(n);
  g.start_states = std::move(starts);
  return g;
}

TEST(LabeledNfa, LanguageOfLabelPaths) {
  // 0 -num-> 1 (accepting) -sep-> 0, with an epsilon 1 -> 2 -x-> 2 (accepting).
  std::vector<Expr> symbols{rep(cls("0123"), 1, 2), lit(","), Expr::exclude(rep(cls("xy"), 1, 2), lit("yy"))};
  LabelNfa g = graph(3, {0});
  g.states[0].transitions[0] = {1};
  g.states[1].transitions[1] = {0, 0};  // a duplicate target changes nothing
  g.states[1].is_accepting = true;
  g.states[1].epsilons = {2};
  g.states[2].transitions[2] = {2};
  g.states[2].is_accepting = true;
  auto dfa = compile_expression_labeled_nfa(g, symbols);
  ASSERT_TRUE(dfa.has_value()) << dfa.error();
  Expr num = symbols[0];
  Expr ref = seq({num, rep(seq({lit(","), num}), 0, std::nullopt), rep(symbols[2], 0, std::nullopt)});
  for (const std::string& w : all_strings("03,xy", 5)) {
    ASSERT_EQ(dfa_accepts(*dfa, w), ref_matches(ref, w)) << w;
  }
}

TEST(LabeledNfa, AcceptingStartAcceptsTheEmptyWord) {
  std::vector<Expr> symbols{lit("a")};
  LabelNfa g = graph(1, {0});
  g.states[0].is_accepting = true;
  auto dfa = compile_expression_labeled_nfa(g, symbols);
  ASSERT_TRUE(dfa.has_value());
  EXPECT_TRUE(dfa->states()[0].finalizers.contains(0));
  LabelNfa never = graph(1, {0});
  auto empty = compile_expression_labeled_nfa(never, symbols);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->num_groups(), 1u);
  EXPECT_FALSE(dfa_accepts(*empty, ""));
}

TEST(LabeledNfa, ErrorsNameTheFirstOffendingItem) {
  std::vector<Expr> symbols{lit("a"), lit("b")};
  struct Case {
    LabelNfa g;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({graph(2, {}), "expression-labelled NFA has no start state"});
  cases.push_back({graph(2, {2}), "NFA start state 2 is out of range"});
  {
    LabelNfa g = graph(2, {0});
    g.states[0].transitions[2] = {1};
    cases.push_back({g, "NFA symbol label 2 is out of range for 2 symbols"});
  }
  {
    LabelNfa g = graph(2, {0});
    g.states[0].transitions[-1] = {1};
    g.states[0].transitions[5] = {1};
    cases.push_back({g, "NFA has invalid negative symbol label -1"});
  }
  {
    LabelNfa g = graph(2, {0});
    g.states[0].transitions[0] = {7};
    cases.push_back({g, "NFA target state 7 is out of range"});
  }
  {
    LabelNfa g = graph(2, {0});
    g.states[1].epsilons = {9};
    g.states[0].transitions[0] = {1};
    cases.push_back({g, "NFA epsilon target 9 is out of range"});
  }
  // A large automaton (direct-road size) reports the same errors.
  cases.push_back({graph(200, {}), "expression-labelled NFA has no start state"});
  for (const Case& c : cases) {
    auto r = compile_expression_labeled_nfa(c.g, symbols);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(LabeledNfa, LargeAutomatonTakesTheExpansionRoad) {
  // A chain of 150 states over 2 symbols: 149 edges.
  std::vector<Expr> symbols{lit("a"), cls("bc")};
  LabelNfa g = graph(150, {0});
  for (uint32_t i = 0; i + 1 < 150; ++i) g.states[i].transitions[static_cast<int32_t>(i % 2)] = {i + 1};
  g.states[149].is_accepting = true;
  auto dfa = compile_expression_labeled_nfa(g, symbols);
  ASSERT_TRUE(dfa.has_value());
  std::string w;
  for (int i = 0; i < 149; ++i) w += (i % 2 == 0) ? 'a' : 'c';
  EXPECT_TRUE(dfa_accepts(*dfa, w));
  EXPECT_FALSE(dfa_accepts(*dfa, w.substr(1)));
}

}  // namespace
}  // namespace zorvane::lexer
