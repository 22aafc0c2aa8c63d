// Empty-language pruning: terminal emptiness, removal of the rules that can
// never be completed, and the empty-language refusal.
#include <gtest/gtest.h>

#include "glr/analysis/grammar_text.hpp"
#include "zorvane/compiler/transforms/empty_language.hpp"

namespace zorvane::compiler {
namespace {

using glr::testing::parse_rules;
using grammar::DirectRegularAutomaton;
using grammar::DirectRegularState;
using grammar::GrammarDef;
using grammar::Terminal;
using lexer::Expr;

Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr nothing() { return Expr::choice({}); }

// 0 -a-> 1 -b-> 2, with state `accepting` accepting when it is a state.
Expr dfa_accepting_at(uint32_t accepting) {
  lexer::DFA dfa = lexer::DFA::new_(3);
  dfa.ensure_group_capacity(1);
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(1, 'b', 2);
  if (accepting < 3) {
    lexer::BitSet finalizers(1);
    finalizers.set(0);
    dfa.overwrite_state_metadata(accepting, finalizers, lexer::BitSet(1));
  }
  return Expr::dfa(std::make_shared<const lexer::DFA>(std::move(dfa)));
}

TEST(EmptyLanguage, ExpressionEmptiness) {
  struct Case {
    const char* name;
    Expr expr;
    bool empty;
  };
  Case cases[] = {
      {"empty choice", nothing(), true},
      {"empty class", Expr::u8class(lexer::U8Set{}), true},
      {"sequence through nothing", Expr::seq([] {
         std::vector<Expr> v;
         v.push_back(lit("a"));
         v.push_back(nothing());
         return v;
       }()), true},
      {"choice with one live arm", Expr::choice([] {
         std::vector<Expr> v;
         v.push_back(nothing());
         v.push_back(lit("a"));
         return v;
       }()), false},
      {"optional nothing is the empty string", Expr::repeat(nothing(), 0, std::nullopt), false},
      {"one or more of nothing", Expr::repeat(nothing(), 1, 5), true},
      {"shared nothing", Expr::shared(nothing()), true},
      {"epsilon", Expr::epsilon(), false},
      {"empty literal", lit(""), false},
      {"disjoint intersection", Expr::intersect(lit("a"), lit("b")), true},
      {"overlapping intersection", Expr::intersect(Expr::repeat(lit("a"), 0, std::nullopt), lit("aa")), false},
      {"self exclusion", Expr::exclude(lit("ab"), lit("ab")), true},
      {"exclusion of nothing", Expr::exclude(lit("ab"), nothing()), false},
      {"exclusion leaving a rest", Expr::exclude(Expr::repeat(lit("a"), 1, 2), lit("a")), false},
      {"automaton reaching acceptance", dfa_accepting_at(2), false},
      {"automaton accepting nothing", dfa_accepting_at(3), true},
      {"automaton accepting nothing, intersected", Expr::intersect(lit("ab"), dfa_accepting_at(3)), true},
      {"automaton intersected with its word", Expr::intersect(lit("ab"), dfa_accepting_at(2)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(expr_language_is_empty(c.expr), c.empty) << c.name;

  // A chain deeper than any call stack is walked without recursion.
  Expr deep = nothing();
  for (int i = 0; i < 200000; ++i) {
    std::vector<Expr> items;
    items.push_back(lit("x"));
    items.push_back(std::move(deep));
    deep = Expr::seq(std::move(items));
  }
  EXPECT_TRUE(expr_language_is_empty(deep));

  EXPECT_FALSE(terminal_language_is_empty(Terminal::literal(0, {})));
  EXPECT_FALSE(terminal_language_is_empty(Terminal::special_token(0, 7)));
  EXPECT_FALSE(terminal_language_is_empty(Terminal::pattern(0, "a|b", false)));
  EXPECT_TRUE(terminal_language_is_empty(Terminal::expr(0, nothing())));
}

// Terminals a, b and d are literals; c (id 2) matches nothing.
GrammarDef grammar_of(std::string_view rules) {
  GrammarDef g;
  g.rules = parse_rules(rules);
  g.terminals = {Terminal::literal(0, {'a'}), Terminal::literal(1, {'b'}), Terminal::expr(2, nothing()),
                 Terminal::literal(3, {'d'})};
  g.nonterminal_names = {{0, "S"}};
  return g;
}

TEST(EmptyLanguage, RulesThatCannotCompleteAreRemoved) {
  struct Case {
    const char* rules;
    const char* kept;
    size_t removed;
  };
  const Case cases[] = {
      // An empty terminal, directly and through a nonterminal.
      {"S -> a c d | b", "S -> b", 1},
      {"S -> A d | b; A -> c | C c; C -> a", "S -> b; C -> a", 3},
      // Recursion without a way out, and a nonterminal without rules.
      {"S -> A b | a; A -> A a | b A", "S -> a", 3},
      {"S -> B a | a B | d", "S -> d", 2},
      // Productive recursion and empty rules stay.
      {"S -> S a | | A; A -> b A | b", "S -> S a | | A; A -> b A | b", 0},
  };
  for (const Case& c : cases) {
    GrammarDef g = grammar_of(c.rules);
    auto pruned = prune_empty_language(g);
    ASSERT_TRUE(pruned.has_value()) << c.rules << ": " << pruned.error().message();
    EXPECT_EQ(glr::debug_rules(g.rules), glr::debug_rules(parse_rules(c.kept))) << c.rules;
    EXPECT_EQ(pruned->removed_rules, c.removed) << c.rules;
    EXPECT_EQ(pruned->empty_terminals, 1u);
    EXPECT_EQ(g.terminals.size(), 4u) << "terminals keep their ids";
  }
}

TEST(EmptyLanguage, WholeEmptyLanguageIsRefused) {
  for (const char* rules : {"S -> a c", "S -> A; A -> A a", "S -> A; A -> c"}) {
    GrammarDef g = grammar_of(rules);
    const GrammarDef before = g;
    auto pruned = prune_empty_language(g);
    ASSERT_FALSE(pruned.has_value()) << rules;
    EXPECT_EQ(pruned.error().kind(), ErrorKind::Compilation);
    EXPECT_EQ(pruned.error().message(), "grammar has an empty language: start rule 'S' derives no sentence");
    EXPECT_EQ(g, before) << "a refused grammar is left as it was";
  }
  GrammarDef unnamed = grammar_of("S -> a");
  unnamed.nonterminal_names.clear();
  unnamed.start = 4;  // no rule defines it
  auto pruned = prune_empty_language(unnamed);
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error().message(), "grammar has an empty language: start rule 'N4' derives no sentence");
}

TEST(EmptyLanguage, DirectRegularAutomatonLosesDeadTransitions) {
  // 0 -c-> 1 (accepting, but c matches nothing), 0 -a-> 2 (a dead end),
  // 0 -b-> 3 (accepting), 0 -eps-> 2.
  auto automaton = [] {
    DirectRegularAutomaton a;
    a.states.resize(4);
    a.start_states = {0};
    a.states[0].transitions = {{0, {2}}, {1, {3}}, {2, {1}}};
    a.states[0].epsilons = {2};
    a.states[1].is_accepting = true;
    a.states[3].is_accepting = true;
    return a;
  };
  GrammarDef g = grammar_of("");
  g.direct_regular_automaton = automaton();
  auto pruned = prune_empty_language(g);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().message();
  EXPECT_EQ(pruned->removed_automaton_transitions, 3u);
  const DirectRegularState& s0 = g.direct_regular_automaton->states[0];
  EXPECT_EQ(s0.transitions, (std::map<uint32_t, std::vector<uint32_t>>{{1, {3}}}));
  EXPECT_TRUE(s0.epsilons.empty());

  // Without the b edge nothing is accepted: no rules either, so refused.
  GrammarDef dead = grammar_of("");
  dead.direct_regular_automaton = automaton();
  dead.direct_regular_automaton->states[0].transitions.erase(1);
  EXPECT_FALSE(prune_empty_language(dead).has_value());
}

}  // namespace
}  // namespace zorvane::compiler
