#include "zorvane/grammar/model/grammar_def.hpp"

#include <gtest/gtest.h>

namespace zorvane::grammar {
namespace {

Rule rule(uint32_t lhs, std::vector<Symbol> rhs) { return Rule{lhs, std::move(rhs)}; }
constexpr Symbol T(uint32_t id) { return Symbol::terminal(id); }
constexpr Symbol N(uint32_t id) { return Symbol::nonterminal(id); }

TEST(GrammarDef, NumNonterminals) {
  GrammarDef g;
  g.start = 5;
  EXPECT_EQ(g.num_nonterminals(), 0u);
  g.rules = {rule(0, {N(7)}), rule(3, {})};
  EXPECT_EQ(g.num_nonterminals(), 8u);
}

TEST(GrammarDef, StartIsNullableThroughRules) {
  struct Case {
    std::vector<Rule> rules;
    std::vector<Terminal> terminals;
    bool nullable;
  };
  std::vector<Case> cases;
  cases.push_back({{rule(0, {T(0)})}, {Terminal::literal(0, {})}, true});
  cases.push_back({{rule(0, {T(0)})}, {Terminal::special_token(0, 7)}, false});
  // A -> B B, B -> eps: both occurrences count down A's counter.
  cases.push_back({{rule(0, {N(1), N(1)}), rule(1, {})}, {}, true});
  cases.push_back({{rule(0, {N(1), T(0)}), rule(1, {})}, {Terminal::literal(0, {'a'})}, false});
  cases.push_back({{rule(0, {T(0)})}, {Terminal::pattern(0, "a*", false)}, true});
  cases.push_back({{rule(0, {T(0)})}, {Terminal::pattern(0, "a+", false)}, false});
  cases.push_back({{rule(0, {T(0)})}, {Terminal::expr(0, lexer::Expr::epsilon())}, true});
  // Only through a chain: 0 -> 1, 1 -> 2 T0, 2 -> eps with T0 nullable.
  cases.push_back(
      {{rule(0, {N(1)}), rule(1, {N(2), T(0)}), rule(2, {})}, {Terminal::literal(0, {})}, true});
  // Recursion without a base case.
  cases.push_back({{rule(0, {N(0)})}, {}, false});
  for (size_t i = 0; i < cases.size(); ++i) {
    GrammarDef g;
    g.rules = cases[i].rules;
    g.terminals = cases[i].terminals;
    EXPECT_EQ(g.start_is_nullable(), cases[i].nullable) << "case " << i;
  }
}

TEST(GrammarDef, StartIsNullableThroughTheAutomaton) {
  GrammarDef g;
  g.start = 5;  // no rules at all
  EXPECT_FALSE(g.start_is_nullable());
  DirectRegularAutomaton a;
  a.states.resize(3);
  a.states[0].transitions[0] = {1};
  a.states[1].epsilons = {9, 2};  // 9 is out of range: skipped
  a.states[2].is_accepting = true;
  a.start_states = {0, 7};
  g.direct_regular_automaton = a;
  g.terminals = {Terminal::literal(0, {'a'})};
  EXPECT_FALSE(g.start_is_nullable());
  g.terminals = {Terminal::literal(0, {})};
  EXPECT_TRUE(g.start_is_nullable());
  // An accepting start state decides regardless of the rules.
  g.terminals.clear();
  g.direct_regular_automaton->states[0].is_accepting = true;
  g.rules = {rule(5, {T(3)})};
  EXPECT_TRUE(g.start_is_nullable());
}

TEST(GrammarDef, TerminalNamesAndDisplayNames) {
  EXPECT_EQ(Terminal::literal(0, {'h', 'i'}).name(), "hi");
  // Each invalid sequence (its longest valid prefix) becomes one U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(Terminal::literal(0, {'a', 0xFF, 0xE2, 0x82}).name(), "a" + r + r);
  EXPECT_EQ(Terminal::literal(0, {0xF0, 0x9F, 0x98, 'x'}).name(), r + "x");
  EXPECT_EQ(Terminal::literal(0, {0xED, 0xA0, 0x80}).name(), r + r + r);
  EXPECT_EQ(Terminal::literal(0, {0xC3, 0xA9}).name(), "\xC3\xA9");
  EXPECT_EQ(Terminal::pattern(0, "[a-z]+", true).name(), "[a-z]+");
  EXPECT_EQ(Terminal::special_token(0, 42).name(), "@token(42)");
  EXPECT_EQ(Terminal::expr(0, lexer::Expr::u8seq("hi")).name(), "U8Seq([104, 105])");

  GrammarDef g;
  g.terminals = {Terminal::literal(1, {'x'}), Terminal::literal(1, {'y'}),
                 Terminal::special_token(2, 9)};
  g.terminal_names[2] = "EOS";
  EXPECT_EQ(g.terminal_display_name(1), "x");
  EXPECT_EQ(g.terminal_display_name(2), "EOS");
  EXPECT_EQ(g.terminal_display_name(77), "T77");
}

TEST(GrammarDef, DebugForms) {
  EXPECT_EQ(T(3).debug(), "Terminal(3)");
  EXPECT_EQ(N(5).debug(), "Nonterminal(5)");
  DirectRegularAutomaton a;
  a.states.resize(1);
  a.states[0].is_accepting = true;
  a.states[0].transitions[0] = {0};
  a.start_states = {0};
  EXPECT_EQ(a.debug(),
            "DirectRegularAutomaton { states: [DirectRegularState { is_accepting: true, "
            "transitions: {0: [0]}, epsilons: [] }], start_states: [0] }");
}

}  // namespace
}  // namespace zorvane::grammar
