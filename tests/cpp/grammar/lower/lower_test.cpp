#include "zorvane/grammar/lower/lower.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "grammar/lower/grammar_builders.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/grammar/lower/expr_nfa_builder.hpp"

namespace zorvane::grammar {
namespace {

using namespace testing;
using test_support::ScopedEnv;

GrammarDef lower_ok(const NamedGrammar& g) {
  auto def = lower(g);
  EXPECT_TRUE(def.has_value()) << (def ? "" : def.error().message());
  return def ? std::move(*def) : GrammarDef{};
}

struct Golden {
  const char* name;
  NamedGrammar grammar;
  std::string rules;
  std::string terminals;
  std::string terminal_names;
  std::string nonterminal_names;
  uint32_t start;
};

ExprNFA a_then_bs() {
  ExprNfaBuilder b;
  const uint32_t s1 = b.add_state();
  b.add_transition(0, lit("a"), s1);
  b.add_transition(s1, lit("b"), s1);
  b.nfa.states[s1].is_accepting = true;
  return std::move(b).build();
}

TEST(Lower, GoldenGrammars) {
  const std::vector<Golden> cases = {
      {"terminal rule referenced twice",
       grammar({term("a", lit("x")), nt("s", seq({ref("a"), lit("y"), ref("a")}))}, "s"),
       "0 -> T0; 1 -> N0 T1 N0", "0=Expr(U8Seq([120])); 1=Literal(y)", "0:a, 1:y", "0:a, 1:s", 1},
      {"choice with a star and a grouped literal",
       grammar({nt("s", alt({seq({lit("a"), star(ref("b"))}), grp(lit("c"))})), nt("b", lit("b"))}, "s"),
       "3 -> N1; 2 -> eps; 2 -> N2 N3; 0 -> T0 N2; 0 -> T1; 1 -> T2",
       "0=Literal(a); 1=Literal(c); 2=Literal(b)", "0:a, 1:c, 2:b", "0:s, 1:b", 0},
      {"exact count, balanced",
       grammar({nt("s", range(lit("x"), 3, 3))}, "s"),
       "2 -> T0; 3 -> N2 N2; 1 -> N2 N3; 0 -> N1", "0=Literal(x)", "0:x", "0:s", 0},
      {"separated sequence of two optional items",
       grammar({nt("s", sepseq({{lit("a"), Quantifier::optional()}, {lit("b"), Quantifier::optional()}},
                               lit(","), true))},
               "s"),
       "2 -> T1 T0 T2; 2 -> T1; 2 -> T2; 1 -> N2; 1 -> eps; 0 -> N1",
       "0=Literal(,); 1=Literal(a); 2=Literal(b)", "0:,, 1:a, 2:b", "0:s", 0},
      {"generated terminal expression names",
       grammar({nt("s", seq({plus(lit("a")), GE::exclude(lit("ab"), lit("a"))}))}, "s"),
       "2 -> T0; 1 -> N2; 1 -> N1 N2; 0 -> N1 T1",
       "0=Literal(a); 1=Expr(Exclude { expr: U8Seq([97, 98]), exclude: U8Seq([97]) })",
       "0:a, 1:__terminal_expr_2", "0:s", 0},
      {"expression automaton, left-linear from its minimal DFA",
       grammar({nt("s", GE::expr_nfa(a_then_bs()))}, "s"),
       "1 -> eps; 2 -> N1 T0; 2 -> N2 T1; 0 -> N2", "0=Literal(a); 1=Literal(b)", "0:a, 1:b", "0:s", 0},
      {"special token, pattern, any byte and a char class",
       grammar({term("tok", GE::special_token(7)),
                nt("s", seq({ref("tok"), GE::regex("a+"), GE::any_byte(), GE::char_class("ab", true, false),
                             GE::special_token(7)}))},
               "s"),
       "0 -> T0; 1 -> N0 T1 T2 T3 T0",
       "0=Token(7); 1=Pattern(a+, utf8); 2=Pattern(.); 3=Pattern([^ab])",
       "0:tok, 1:a+, 2:., 3:[^ab]", "0:tok, 1:s", 1},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    GrammarDef def = lower_ok(c.grammar);
    EXPECT_EQ(rules_text(def), c.rules);
    EXPECT_EQ(terminals_text(def), c.terminals);
    EXPECT_EQ(map_text(def.terminal_names), c.terminal_names);
    EXPECT_EQ(map_text(def.nonterminal_names), c.nonterminal_names);
    EXPECT_EQ(def.start, c.start);
  }
}

TEST(Lower, TopLevelRepetitionsAndRecursionSide) {
  GrammarDef def = lower_ok(grammar({nt("s", star(lit("a"))), nt("t", plus(lit("b"))), nt("u", opt(lit("c")))}, "s"));
  EXPECT_EQ(rules_text(def), "0 -> eps; 0 -> N0 T0; 1 -> T1; 1 -> N1 T1; 2 -> eps; 2 -> T2");
  auto right = lower_with_resolved_terminal_exprs_impl(grammar({nt("s", star(lit("a")))}, "s"), std::nullopt,
                                                       LoweringOptions{0, 0, 3});
  ASSERT_TRUE(right);
  EXPECT_EQ(rules_text(*right), "0 -> eps; 0 -> T0 N0");
}

TEST(Lower, LargeLiteralChoicesShareOneNonterminal) {
  auto choice_of = [](int n) {
    std::vector<GE> alts;
    for (int i = 0; i < n; ++i) alts.push_back(lit(fmt::format("k{}", i)));
    return alt(std::move(alts));
  };
  // As items of a sequence, choices go through generated nonterminals.
  GrammarDef def16 = lower_ok(grammar({nt("s", seq({choice_of(16), choice_of(16)}))}, "s"));
  // N1 -> N2 (the shared set), 16 rules of N2, then N3 -> N2 for the second.
  ASSERT_EQ(def16.rules.size(), 16u + 3u);
  EXPECT_EQ(rules_text(GrammarDef{{def16.rules[16]}}), "1 -> N2");
  EXPECT_EQ(rules_text(GrammarDef{{def16.rules[17]}}), "3 -> N2");
  EXPECT_EQ(rules_text(GrammarDef{{def16.rules[18]}}), "0 -> N1 N3");
  GrammarDef def15 = lower_ok(grammar({nt("s", seq({choice_of(15)}))}, "s"));
  EXPECT_EQ(def15.rules.size(), 15u + 1u);
  // The whole body of a named rule: one rule per literal, never shared.
  GrammarDef top = lower_ok(grammar({nt("s", choice_of(16))}, "s"));
  EXPECT_EQ(top.rules.size(), 16u);
}

TEST(Lower, TerminalRegistryReusesDefinitions) {
  // Equal terminal bodies share one id; a literal with invalid UTF-8 is a
  // byte pattern; the empty literal is a Literal with no bytes.
  NamedGrammar g = grammar({term("a", lit("xy")), term("b", seq({lit("x"), lit("y")})),
                            nt("s", seq({ref("a"), ref("b"), GE::literal(std::vector<uint8_t>{0xFF}),
                                         lit("a.b"), lit(""), lit("a.b")}))},
                           "s");
  g.rules[1].expr = lit("xy");
  GrammarDef def = lower_ok(g);
  EXPECT_EQ(terminals_text(def),
            "0=Expr(U8Seq([120, 121])); 1=Pattern(\\xff); 2=Literal(a.b); 3=Literal()");
  EXPECT_EQ(rules_text(def), "0 -> T0; 1 -> T0; 2 -> N0 N1 T1 T2 T3 T2");
  EXPECT_EQ(def.terminal_names.at(0), "a");
  EXPECT_EQ(def.terminal_names.at(1), "\xEF\xBF\xBD");
}

TEST(Lower, FinishResolvesNamesIgnoreAndGroups) {
  NamedGrammar g = grammar({term("ws", lit(" ")), term("a", lit("x")), term("b", lit("x")),
                            nt("s", seq({ref("a"), lit("k"), ref("b")}))},
                           "s");
  g.ignore_terminal = "ws";
  g.lexer_partitions = {{"a", "g1"}, {"b", "g1"}};
  g.literal_lexer_partitions = {{{'k'}, "lits"}, {{'q'}, "unused"}};
  g.default_lexer_partition = "rest";
  GrammarDef def = lower_ok(g);
  EXPECT_EQ(def.ignore_terminal, std::optional<TerminalId>(0));
  EXPECT_EQ(map_text(def.lexer_partitions), "0:rest, 1:g1, 2:lits");
  // Named rules starting with "__" get no display name.
  GrammarDef hidden = lower_ok(grammar({nt("__h", lit("a")), nt("s", ref("__h"))}, "s"));
  EXPECT_EQ(map_text(hidden.nonterminal_names), "1:s");
  // An ignore terminal that names no terminal is simply absent.
  NamedGrammar g2 = grammar({nt("s", lit("a"))}, "s");
  g2.ignore_terminal = "nothing";
  EXPECT_FALSE(lower_ok(g2).ignore_terminal.has_value());
}

TEST(Lower, RepeatedRulesAreDroppedAndGlobalObservationFlagged) {
  GrammarDef def = lower_ok(grammar({nt("s", seq({ref("t"), ref("t")})), nt("s", seq({ref("t"), ref("t")})),
                                     term("json_string_complex_pattern_1", lit("q")), nt("t", lit("a"))},
                                    "s"));
  EXPECT_EQ(rules_text(def), "0 -> N2 N2; 1 -> T0; 2 -> T1");
  EXPECT_TRUE(def.requires_global_terminal_observation);
}

struct ErrorCase {
  const char* name;
  NamedGrammar grammar;
  std::string message;
};

NamedGrammar with_ignore(NamedGrammar g, std::string ignore) {
  g.ignore_terminal = std::move(ignore);
  return g;
}
NamedGrammar with_groups(NamedGrammar g, std::map<std::string, std::string> groups) {
  g.lexer_partitions = std::move(groups);
  return g;
}

GE deep_groups(int depth) {
  GE e = lit("a");
  for (int i = 0; i < depth; ++i) e = grp(std::move(e));
  return e;
}

TEST(Lower, ErrorMessages) {
  ExprNFA direct = a_then_bs();
  direct.direct_emit = direct.direct_regular_parser = true;
  // A literal's display name is a terminal name too.
  NamedGrammar literal_clash = grammar({nt("s", lit("k"))}, "s");
  literal_clash.lexer_partitions = {{"k", "g1"}};
  literal_clash.literal_lexer_partitions = {{{'k'}, "g2"}};
  const std::vector<ErrorCase> cases = {
      {"nested automaton", grammar({nt("s", seq({GE::expr_nfa(a_then_bs())}))}, "s"),
       "GrammarExpr::ExprNFA must be the complete expression of a named rule; found nested in s"},
      {"internal special token", grammar({term("t", GE::special_token(3), true), nt("s", lit("a"))}, "s"),
       "internal terminal t cannot be a special LLM token"},
      {"undefined start", grammar({nt("s", lit("a"))}, "nope"), "undefined start rule: nope"},
      {"special token ignored", with_ignore(grammar({term("t", GE::special_token(3)), nt("s", ref("t"))}, "s"), "t"),
       "a special LLM token terminal cannot be the ignore terminal"},
      {"group of internal terminal",
       with_groups(grammar({term("t", lit("x"), true), nt("s", lit("a"))}, "s"), {{"t", "g"}}),
       "lexer group references unknown or non-emitting terminal 't'"},
      {"equal terminals in two groups",
       with_groups(grammar({term("a", lit("x")), term("b", lit("x")), nt("s", ref("a"))}, "s"),
                   {{"a", "g1"}, {"b", "g2"}}),
       "terminal 'b' is assigned to both lexer groups 'g1' and 'g2'"},
      {"literal in two groups", literal_clash, "anonymous literal \"k\" is assigned to both lexer groups 'g1' and 'g2'"},
      {"unknown reference", grammar({nt("s", seq({ref("zz")}))}, "s"),
       "unknown rule referenced from nonterminal context: zz"},
      {"internal terminal from nonterminal", grammar({term("t", lit("x"), true), nt("s", ref("t"))}, "s"),
       "internal-only terminal t referenced from nonterminal context"},
      {"unresolved terminal reference", grammar({term("t", ref("zz")), nt("s", ref("t"))}, "s"),
       "unresolved Ref(zz) in terminal body \xE2\x80\x94 not found in terminal rules"},
      {"terminal cycle", grammar({term("a", ref("b")), term("b", ref("a")), nt("s", ref("a"))}, "s"),
       "cycle detected in terminal rule references: a"},
      {"token inside terminal", grammar({term("t", seq({lit("a"), GE::special_token(7)})), nt("s", ref("t"))}, "s"),
       "@token(7) cannot be composed inside a byte terminal expression"},
      {"separated sequence inside terminal",
       grammar({term("t", sepseq({{lit("a"), std::nullopt}}, lit(","), false)), nt("s", ref("t"))}, "s"),
       "GrammarExpr::SeparatedSequence cannot appear inside a terminal rule"},
      {"subtraction of a terminal",
       grammar({term("T", lit("x")), nt("value", alt({lit("a"), lit("x")})), nt("s", GE::exclude(ref("value"), ref("T")))}, "s"),
       "value - T requires T to name a nonterminal rule"},
      {"reversed repetition range", grammar({nt("s", seq({range(lit("a"), 5, 2)}))}, "s"),
       "repetition range {5,2} has a maximum below its minimum"},
      {"two direct regular automata",
       grammar({nt("s", GE::expr_nfa(direct)), nt("t", GE::expr_nfa(direct))}, "s"),
       "multiple direct regular parser automata in one grammar"},
      {"direct regular edge to a nonterminal",
       grammar({nt("s", GE::expr_nfa([] {
                  ExprNfaBuilder b;
                  b.add_transition(0, ref("s"), 0);
                  b.nfa.states[0].is_accepting = true;
                  ExprNFA a = std::move(b).build();
                  a.direct_emit = a.direct_regular_parser = true;
                  return a;
                }()))},
               "s"),
       "direct regular edge references nonterminal rule s"},
      {"deep nesting", grammar({nt("s", deep_groups(1500))}, "s"),
       "grammar expression nesting is deeper than 1000 levels"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = lower(c.grammar);
    ASSERT_FALSE(def.has_value());
    EXPECT_EQ(def.error().kind(), ErrorKind::GrammarParse);
    EXPECT_EQ(def.error().message(), c.message);
  }
}

TEST(Lower, HostileSizesEndInErrors) {
  // Inlining for exact subtraction doubles at every level here.
  std::vector<NamedRule> rules;
  for (int i = 0; i < 24; ++i) rules.push_back(nt(fmt::format("r{}", i), seq({ref(fmt::format("r{}", i + 1)), ref(fmt::format("r{}", i + 1))})));
  rules.push_back(nt("r24", alt({lit("a"), lit("b")})));
  rules.push_back(nt("value", alt({ref("r0"), lit("z")})));
  rules.push_back(nt("s", GE::exclude(ref("value"), lit("z"))));
  auto wide = lower(grammar(rules, "s"));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(),
            "exact alternative subtraction operand is too large to compare (more than 1048576 nodes)");
  // Chains of references are followed rule by rule: terminal bodies when
  // converting, nullable rules when lowering separated-sequence items.
  std::vector<NamedRule> chain;
  for (int i = 0; i < 20000; ++i) chain.push_back(term(fmt::format("t{}", i), ref(fmt::format("t{}", i + 1))));
  chain.push_back(term("t20000", lit("x")));
  chain.push_back(nt("s", ref("t0")));
  auto terminals = lower(grammar(chain, "s"));
  ASSERT_FALSE(terminals);
  EXPECT_EQ(terminals.error().message(), "grammar expression nesting is too deep to lower");
  std::vector<NamedRule> nullable;
  for (int i = 0; i < 20000; ++i) nullable.push_back(nt(fmt::format("n{}", i), opt(ref(fmt::format("n{}", i + 1)))));
  nullable.push_back(nt("n20000", lit("x")));
  nullable.push_back(nt("s", sepseq({{ref("n0"), std::nullopt}}, lit(","), false)));
  auto items = lower(grammar(nullable, "s"));
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(), "grammar expression nesting is too deep to lower");
  // A long chain of rules that become nullable one after another, last
  // first, settles in linear time (and lowers).
  std::vector<NamedRule> backwards;
  for (int i = 0; i < 20000; ++i) backwards.push_back(nt(fmt::format("b{}", i), ref(fmt::format("b{}", i + 1))));
  backwards.push_back(nt("b20000", GE::epsilon()));
  auto settled = lower(grammar(backwards, "b0"));
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_TRUE(settled->start_is_nullable());
  // The left shape builds one nonterminal per count, recursively.
  ScopedEnv shape("ZORVANE_REPEAT_TREE_SHAPE", "left");
  auto deep = lower(grammar({nt("s", range(lit("x"), 200000, 200000))}, "s"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "grammar expression nesting is too deep to lower");
}

TEST(Lower, EmptySeparatedSequenceTerminates) {
  GrammarDef allow = lower_ok(grammar({nt("s", seq({sepseq({}, lit(","), true), lit("a")}))}, "s"));
  EXPECT_EQ(rules_text(allow), "1 -> eps; 0 -> N1 T0");
  GrammarDef deny = lower_ok(grammar({nt("s", seq({sepseq({}, lit(","), false), lit("a")}))}, "s"));
  EXPECT_EQ(rules_text(deny), "0 -> N1 T0");  // N1 has no rule: nothing derives
}

TEST(Lower, RightFrontBucketOfZeroListsEveryLength) {
  ScopedEnv shape("ZORVANE_REPEAT_TREE_SHAPE", "right");
  ScopedEnv bucket("ZORVANE_RIGHT_REPEAT_RANGE_FRONT_BUCKET", "0");
  GrammarDef def = lower_ok(grammar({nt("s", range(lit("x"), 1, 3))}, "s"));
  for (const Rule& r : def.rules) {
    EXPECT_FALSE(r.rhs.size() == 1 && r.rhs[0] == Symbol::nonterminal(r.lhs)) << rules_text(def);
  }
  // Split like a range within the bucket: R(1,3) -> E(1) | R(2,3), R(2,3) -> E(2) | E(3).
  EXPECT_EQ(rules_text(def), "2 -> T0; 4 -> N2 N2; 5 -> N2 N4; 3 -> N4; 3 -> N5; 1 -> N2; 1 -> N3; 0 -> N1");
}

TEST(Lower, DirectRegularRefIsTheRulesOwnTerminal) {
  // The literal "foo" registers under the display name "foo" after the
  // terminal rule foo did; the direct-regular edge must still read the rule.
  ExprNfaBuilder b;
  const uint32_t s1 = b.add_state();
  b.add_transition(0, ref("foo"), s1);
  b.nfa.states[s1].is_accepting = true;
  ExprNFA a = std::move(b).build();
  a.direct_emit = a.direct_regular_parser = true;
  GrammarDef def = lower_ok(grammar({term("foo", GE::regex("f+")), nt("x", lit("foo")), nt("s", GE::expr_nfa(a))}, "s"));
  ASSERT_TRUE(def.direct_regular_automaton.has_value());
  const auto& dra = *def.direct_regular_automaton;
  EXPECT_EQ(dra.debug(),
            "DirectRegularAutomaton { states: [DirectRegularState { is_accepting: false, transitions: {0: [1]}, "
            "epsilons: [] }, DirectRegularState { is_accepting: true, transitions: {}, epsilons: [] }], "
            "start_states: [0] }");
  EXPECT_TRUE(def.terminals[0].as<Terminal::Expr>() != nullptr);
  EXPECT_TRUE(def.terminals[1].as<Terminal::Literal>() != nullptr);
  // The ignore terminal and lexer groups named by a rule mean the rule too.
  NamedGrammar g = grammar({term("foo", GE::regex("f+")), nt("s", lit("foo"))}, "s");
  g.ignore_terminal = "foo";
  g.lexer_partitions = {{"foo", "g"}};
  GrammarDef d2 = lower_ok(g);
  EXPECT_EQ(d2.ignore_terminal, std::optional<TerminalId>(0));
  EXPECT_EQ(map_text(d2.lexer_partitions), "0:g");
}

TEST(Lower, DirectRegularEdgesExpandLabels) {
  ExprNfaBuilder b;
  const uint32_t s1 = b.add_state();
  b.add_transition(0, seq({lit("a"), lit("b")}), s1);
  b.add_transition(0, range(lit("x"), 2, 3), s1);
  b.add_transition(s1, star(lit("y")), s1);
  b.add_epsilon(s1, s1);
  b.add_epsilon(s1, s1);
  b.nfa.states[s1].is_accepting = true;
  ExprNFA a = std::move(b).build();
  a.direct_emit = a.direct_regular_parser = true;
  GrammarDef def = lower_ok(grammar({nt("s", GE::expr_nfa(a))}, "s"));
  EXPECT_TRUE(def.rules.empty());
  ASSERT_TRUE(def.direct_regular_automaton);
  // a b through one new state (2); x x through 3, epsilon 4 -> 1 and a third
  // copy 4 -> 1; y* as epsilon 1 -> 1, new state 5, y 1 -> 5, epsilon back.
  EXPECT_EQ(def.direct_regular_automaton->debug(),
            "DirectRegularAutomaton { states: [DirectRegularState { is_accepting: false, transitions: {0: [2], 2: [3]}, epsilons: [] }, "
            "DirectRegularState { is_accepting: true, transitions: {3: [5]}, epsilons: [1] }, "
            "DirectRegularState { is_accepting: false, transitions: {1: [1]}, epsilons: [] }, "
            "DirectRegularState { is_accepting: false, transitions: {2: [4]}, epsilons: [] }, "
            "DirectRegularState { is_accepting: false, transitions: {2: [1]}, epsilons: [1] }, "
            "DirectRegularState { is_accepting: false, transitions: {}, epsilons: [1] }], start_states: [0] }");
}

TEST(Lower, ExprNfaRoadsAgreeOnErrorsAndCarriedDfa) {
  // Out-of-range start on the direct road, negative label on the direct road.
  ExprNFA bad = a_then_bs();
  bad.nfa.start_states = {2};
  bad.direct_emit = true;
  auto r1 = lower(grammar({nt("s", GE::expr_nfa(bad))}, "s"));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "ExprNFA start state 2 is out of range for 2 states");
  ExprNFA neg = a_then_bs();
  neg.nfa.states[0].transitions[-4].push_back(1);
  neg.direct_emit = true;
  auto r2 = lower(grammar({nt("s", GE::expr_nfa(neg))}, "s"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "ExprNFA transition label -4 is negative");
  neg.direct_emit = false;
  auto r3 = lower(grammar({nt("s", GE::expr_nfa(neg))}, "s"));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "ExprNFA transition label -4 is not a valid symbol index");
  // A minimised acyclic automaton is emitted from its carried DFA, start last.
  ExprNfaBuilder b;
  const uint32_t s1 = b.add_state();
  b.add_transition(0, lit("a"), s1);
  b.nfa.states[s1].is_accepting = true;
  ExprNFA m = into_determinized_and_minimized(std::move(b).build());
  EXPECT_TRUE(m.is_minimized);
  GrammarDef def = lower_ok(grammar({nt("s", GE::expr_nfa(m))}, "s"));
  EXPECT_EQ(rules_text(def), "2 -> eps; 1 -> N2 T0; 0 -> N1");
}

}  // namespace
}  // namespace zorvane::grammar
