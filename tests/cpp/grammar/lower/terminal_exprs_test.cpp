#include "zorvane/grammar/lower/terminal_exprs.hpp"

#include <gtest/gtest.h>

#include "grammar/lower/grammar_builders.hpp"
#include "zorvane/grammar/lower/expr_nfa_builder.hpp"

namespace zorvane::grammar {
namespace {

using namespace testing;

TEST(TerminalExprs, ReferencesShareOneConvertedTree) {
  NamedGrammar g = grammar({term("a", lit("x")), term("b", seq({ref("a"), ref("a")})), term("i", lit("i"), true),
                            term("k", GE::special_token(3)), term("c", seq({ref("i")})), nt("s", ref("b"))},
                           "s");
  auto resolved = resolved_named_terminal_exprs(g);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->size(), 3u);  // a, b, c: internal and token bodies left out
  const auto* b = resolved->at("b").as<lexer::Expr::SeqNode>();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->items.size(), 2u);
  const auto* s0 = b->items[0].as<lexer::Expr::SharedNode>();
  const auto* s1 = b->items[1].as<lexer::Expr::SharedNode>();
  ASSERT_TRUE(s0 && s1);
  EXPECT_EQ(s0->expr.get(), s1->expr.get());
  // A one-item sequence is that item; the internal terminal still converts.
  EXPECT_EQ(resolved->at("c").kind(), lexer::ExprKind::Shared);
  EXPECT_EQ(resolved->at("c").debug(), "Shared(U8Seq([105]))");

  auto list = resolve_terminal_subexpressions(g, {alt({}), ref("a"), GE::any_byte()});
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].debug(), "Choice([])");
  EXPECT_EQ((*list)[2].kind(), lexer::ExprKind::U8Class);
}

TEST(TerminalExprs, SelfReferenceIsACycle) {
  NamedGrammar g = grammar({term("a", seq({lit("x"), ref("a")}))}, "a");
  auto r = resolved_named_terminal_exprs(g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cycle detected in terminal rule references: a");
}

TEST(TerminalExprs, ExpressionAutomataCompileToOneDfa) {
  ExprNfaBuilder b;
  const uint32_t s1 = b.add_state();
  b.add_transition(0, lit("a"), s1);
  b.add_transition(s1, lit("b"), s1);
  b.nfa.states[s1].is_accepting = true;
  TerminalRuleTable rules;
  TerminalExprCache cache;
  std::unordered_set<std::string> visiting;
  auto e = grammar_expr_to_expr(GE::expr_nfa(std::move(b).build()), rules, cache, visiting);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), lexer::ExprKind::Dfa);
  EXPECT_FALSE(e->is_nullable());
}

TEST(TerminalExprs, Nullability) {
  const NullableTable table = {{"n", true}, {"m", false}};
  struct Case {
    GE expr;
    bool nullable;
  };
  const std::vector<Case> cases = {
      {ref("n"), true},
      {ref("missing"), false},
      {GE::exclude(GE::epsilon(), opt(lit("a"))), false},
      {GE::exclude(GE::epsilon(), lit("a")), true},
      {seq({}), true},
      {alt({}), false},
      {range(lit("a"), 0, 3), true},
      {range(ref("n"), 2, std::nullopt), true},
      {plus(lit("a")), false},
      {GE::regex("a*"), true},
      {GE::char_class("a", false, false), false},
      {sepseq({{lit("a"), Quantifier::optional()}, {lit("b"), Quantifier::zero_or_more()}}, lit(","), true), true},
      {sepseq({{lit("a"), Quantifier::optional()}}, lit(","), false), false},
      {sepseq({{ref("n"), std::nullopt}}, lit(","), true), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(grammar_expr_is_nullable(cases[i].expr, table), cases[i].nullable) << i << " " << expr_text(cases[i].expr);
  }
}

TEST(TerminalExprs, CountsRefsAndEscapes) {
  GE e = sepseq({{ref("x"), std::nullopt}, {seq({ref("y"), lit("a")}), std::nullopt}}, ref("z"), true);
  EXPECT_EQ(grammar_expr_node_count(e), 6u);
  std::unordered_set<std::string> refs;
  collect_terminal_rule_refs(e, refs);
  EXPECT_EQ(refs, (std::unordered_set<std::string>{"x", "y", "z"}));
  EXPECT_EQ(regex_escape_byte(0), "\\x00");
  EXPECT_EQ(regex_escape_byte(0x7F), "\\x7f");
  EXPECT_EQ(regex_escape_byte('\t'), "\\t");
  EXPECT_EQ(regex_escape_byte('"'), "\\\"");
  EXPECT_EQ(regex_escape_byte('-'), "-");
  EXPECT_EQ(regex_escape_byte('/'), "/");
  EXPECT_EQ(regex_escape_byte('|'), "\\|");
}

TEST(ExprNfaBuilder, InternsSymbolsAndBuildsPlainAutomata) {
  ExprNfaBuilder b;
  EXPECT_EQ(b.add_symbol(lit("a")), 0);
  EXPECT_EQ(b.add_symbol(lit("b")), 1);
  EXPECT_EQ(b.add_symbol(lit("a")), 0);
  const uint32_t s1 = b.add_state();
  EXPECT_EQ(s1, 1u);
  EXPECT_EQ(b.add_transition(0, lit("b"), s1), 1);
  b.add_labeled_transition(s1, 0, 0);
  b.add_epsilon(s1, 0);
  EXPECT_EQ(b.symbols().size(), 2u);
  ExprNFA a = std::move(b).build();
  EXPECT_FALSE(a.is_minimized || a.direct_emit || a.direct_regular_parser || a.minimized_dfa || a.state_names);
  EXPECT_EQ(a.nfa.start_states, std::vector<uint32_t>{0});

  ExprNFA empty = ExprNfaBuilder().build();
  LabelDfa d = determinize_and_minimize(empty);
  ASSERT_EQ(d.states.size(), 1u);
  EXPECT_FALSE(d.states[0].is_accepting);

  // Re-encoding keeps the language; determinising the result reuses the
  // cached DFA; the re-encoded automaton is a different value.
  ExprNfaBuilder c;
  const uint32_t t1 = c.add_state();
  const uint32_t t2 = c.add_state();
  c.add_transition(0, lit("a"), t1);
  c.add_transition(0, lit("a"), t2);
  c.add_transition(t1, lit("b"), t2);
  c.nfa.states[t2].is_accepting = true;
  ExprNFA original = std::move(c).build();
  ExprNFA m = into_determinized_and_minimized(original);
  EXPECT_TRUE(m.is_minimized);
  ASSERT_TRUE(m.minimized_dfa);
  EXPECT_EQ(determinize_and_minimize(m), determinize_and_minimize(original));
  EXPECT_NE(m, original);
  EXPECT_EQ(m.symbols, original.symbols);
}

}  // namespace
}  // namespace zorvane::grammar
