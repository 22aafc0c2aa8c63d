// Exact rule shapes of repetition, subtraction, non-empty and memoised
// lowering, the environment readers and the profile lines.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "grammar/lower/grammar_builders.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/grammar/lower/choice_factoring.hpp"
#include "zorvane/grammar/lower/expr_nfa_builder.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/lexer/ast/regex.hpp"

namespace zorvane::grammar {
namespace {

using namespace testing;
using test_support::ScopedEnv;

GrammarDef lower_ok(const NamedGrammar& g) {
  auto def = lower(g);
  EXPECT_TRUE(def.has_value()) << (def ? "" : def.error().message());
  return def ? std::move(*def) : GrammarDef{};
}

TEST(LowerParts, RepetitionShapes) {
  struct Case {
    const char* shape;
    const char* back_bucket;
    uint64_t lo, hi;
    std::string rules;
  };
  const std::vector<Case> cases = {
      // M(5) -> M(3) | E(4) M(1); M(3) -> M(1) | E(2) M(1); M(1) -> M(0) | E(1).
      {nullptr, nullptr, 0, 5,
       "4 -> eps; 5 -> T0; 3 -> N4; 3 -> N5; 6 -> N5 N5; 2 -> N3; 2 -> N6 N3; 7 -> N6 N6; 1 -> N2; 1 -> N7 N3; 0 -> N1"},
      {"leftbalanced", nullptr, 0, 1, "2 -> eps; 3 -> T0; 1 -> N2; 1 -> N3; 0 -> N1"},
      // R(2,4) -> x R(1,3); R(1,3) -> x R(0,2); R(0,2) -> eps | x R(0,1); ...
      {"countdown", nullptr, 2, 4, "3 -> eps; 4 -> eps; 5 -> eps; 4 -> T0 N5; 3 -> T0 N4; 2 -> T0 N3; 1 -> T0 N2; 0 -> N1"},
      // Back bucket 2: lengths 2 and 3 listed, R(0,1) for the rest.
      {"left", "2", 0, 3, "3 -> eps; 4 -> T0; 2 -> N3; 2 -> N4; 1 -> N2; 5 -> N4 N4; 1 -> N5; 6 -> N5 N4; 1 -> N6; 0 -> N1"},
      {"left", "0", 1, 2, "2 -> T0; 1 -> N2; 3 -> N2 N2; 1 -> N3; 0 -> N1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape ? c.shape : "unset");
    ScopedEnv shape("ZORVANE_REPEAT_TREE_SHAPE", c.shape);
    ScopedEnv bucket("ZORVANE_LEFT_REPEAT_RANGE_BACK_BUCKET", c.back_bucket);
    EXPECT_EQ(rules_text(lower_ok(grammar({nt("s", range(lit("x"), c.lo, c.hi))}, "s"))), c.rules);
  }
  // Unbounded: S -> eps | S x, then s -> E(1) S.
  EXPECT_EQ(rules_text(lower_ok(grammar({nt("s", range(lit("x"), 1, std::nullopt))}, "s"))),
            "1 -> eps; 1 -> N1 T0; 2 -> T0; 0 -> N2 N1");
}

TEST(LowerParts, ExactSubtraction) {
  auto value = nt("value", alt({lit("a"), lit("b"), lit("c")}));
  struct Case {
    const char* name;
    std::vector<NamedRule> rules;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one alternative removed", {value, nt("s", GE::exclude(ref("value"), lit("b")))},
       "0 -> T0; 0 -> T1; 0 -> T2; 2 -> T0; 2 -> T2; 1 -> N2"},
      {"a single survivor stands alone", {value, nt("s", GE::exclude(ref("value"), grp(alt({lit("a"), lit("c")}))))},
       "0 -> T0; 0 -> T1; 0 -> T2; 2 -> T1; 1 -> N2"},
      {"compared after inlining",
       {nt("value", alt({ref("item"), lit("z")})), nt("item", lit("b")), nt("s", GE::exclude(ref("value"), lit("b")))},
       "0 -> N1; 0 -> T0; 1 -> T1; 3 -> T0; 2 -> N3"},
      {"everything removed", {value, nt("s", GE::exclude(ref("value"), ref("value")))},
       "0 -> T0; 0 -> T1; 0 -> T2; 1 -> N2"},
      {"a grouped terminal reference is not expanded",
       {value, term("T", lit("b")), nt("s", GE::exclude(ref("value"), grp(ref("T"))))},
       "0 -> T0; 0 -> T1; 0 -> T2; 1 -> T3; 3 -> T0; 3 -> T1; 3 -> T2; 2 -> N3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rules_text(lower_ok(grammar(c.rules, "s"))), c.expected);
  }
  // A terminal on the left is no exact subtraction but a lexer-level
  // exclusion, whose operands must then be terminal expressions.
  GrammarDef lexical = lower_ok(grammar({term("T", lit("ab")), nt("s", GE::exclude(ref("T"), lit("a")))}, "s"));
  ASSERT_EQ(lexical.terminals.size(), 2u);
  EXPECT_EQ(lexical.terminals[1].kind(), TerminalKind::Expr);
  auto refused = lower(grammar({value, term("T", lit("ab")), nt("s", GE::exclude(ref("T"), ref("value")))}, "s"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unresolved Ref(value) in terminal body \xE2\x80\x94 not found in terminal rules");
}

TEST(LowerParts, NonEmptyTerminalsAndItems) {
  GrammarDef def = lower_ok(grammar(
      {nt("s", sepseq({{GE::regex("a*"), std::nullopt}, {GE::regex("b+"), std::nullopt}}, lit(","), false))}, "s"));
  // a* loses its empty string under a generated name; b+ is kept as it is.
  EXPECT_EQ(def.terminal_names.at(1), "__nonnullable_terminal_1");
  const auto* b = def.terminals.at(2).as<Terminal::Expr>();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->expr, lexer::parse_regex("b+", true));
  EXPECT_FALSE(def.terminals.at(1).is_nullable());
  // Two optional items of a sequence: one rule per item carrying its
  // non-empty part.
  GrammarDef two = lower_ok(grammar({nt("s", sepseq({{seq({opt(lit("a")), opt(lit("b"))}), std::nullopt}}, lit(","), false))}, "s"));
  EXPECT_EQ(rules_text(two), "3 -> eps; 3 -> T1; 2 -> T0 N3; 4 -> eps; 4 -> T0; 2 -> N4 T1; 1 -> N2; 0 -> N1");
}

TEST(LowerParts, LargeGrammarsReuseEqualSubExpressions) {
  auto body = seq({alt({lit("a"), lit("b")}), alt({lit("a"), lit("b")})});
  GrammarDef small = lower_ok(grammar({nt("s", body)}, "s"));
  EXPECT_NE(small.rules.back().rhs[0], small.rules.back().rhs[1]);
  GrammarDef large = lower_ok(grammar({nt("s", body), nt("filler", seq(std::vector<GE>(2048, lit("f"))))}, "s"));
  const Rule& s = large.rules[2];
  ASSERT_EQ(s.lhs, 0u);
  EXPECT_EQ(s.rhs[0], s.rhs[1]);
}

TEST(LowerParts, EnvironmentReaders) {
  struct Case {
    const char* value;
    uint8_t sep;
    uint8_t repeat;
    uint64_t bucket;
  };
  const std::vector<Case> cases = {
      {nullptr, 1, 0, 128},      {"  LEFT-BALANCED ", 3, 2, 128}, {"left", 1, 1, 128},
      {"balanced", 0, 0, 128},   {"Factored", 2, 2, 128},         {"+5", 1, 2, 5},
      {" 5", 1, 2, 128},         {"", 1, 2, 128},                 {"countdown", 1, 3, 128},
      {"left_balanced", 3, 4, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    ScopedEnv a("ZORVANE_ORDERED_OBJECT_SHAPE", c.value);
    ScopedEnv b("ZORVANE_REPEAT_TREE_SHAPE", c.value);
    ScopedEnv d("ZORVANE_LEFT_REPEAT_RANGE_BACK_BUCKET", c.value);
    ScopedEnv e("ZORVANE_RIGHT_REPEAT_RANGE_FRONT_BUCKET", c.value);
    EXPECT_EQ(comma_sep_shape(), c.sep);
    EXPECT_EQ(repeat_tree_shape_from_env(), c.repeat);
    EXPECT_EQ(left_repeat_range_back_bucket(), c.bucket);
    EXPECT_EQ(right_repeat_range_front_bucket(), c.bucket);
  }
}

TEST(LowerParts, AheadOfTimeAutomataGiveTheSameGrammarInParallel) {
  std::vector<NamedRule> rules;
  std::vector<GE> refs;
  for (int i = 0; i < 3; ++i) {
    ExprNfaBuilder b;
    const uint32_t s1 = b.add_state();
    b.add_transition(0, lit(fmt::format("a{}", i)), s1);
    b.add_transition(s1, alt({lit("b"), seq({lit("c"), lit("d")})}), 0);
    b.add_epsilon(s1, 0);
    b.nfa.states[s1].is_accepting = true;
    rules.push_back(nt(fmt::format("r{}", i), GE::expr_nfa(std::move(b).build())));
    refs.push_back(ref(fmt::format("r{}", i)));
  }
  rules.push_back(nt("s", seq(refs)));
  const NamedGrammar g = grammar(rules, "s");
  GrammarDef sequential = lower_ok(g);
  ScopedEnv many("ZORVANE_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES", " 2 ");
  EXPECT_EQ(lower_ok(g), sequential);
}

TEST(LowerParts, ProfileLines) {
  ScopedEnv factoring("ZORVANE_PROFILE_NAMED_FACTORING", "");
  ::testing::internal::CaptureStderr();
  (void)factor_named_grammar(grammar({nt("a", lit("x"))}, "a"));
  const std::string fast = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fast.starts_with("[zorvane/profile][named_factoring] input_rules=1 output_rules=1 fast_path=true elapsed_ms="))
      << fast;
  ScopedEnv compile("ZORVANE_PROFILE_COMPILE_SUMMARY", "0");
  ::testing::internal::CaptureStderr();
  (void)lower(grammar({term("t", lit("x")), nt("s", ref("t")), nt("s", ref("t"))}, "s"));
  const std::string summary = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(summary.starts_with("[zorvane/profile][grammar_ast_lower] named_rules=3 terminals=1 generated_rules=2 validate_ms="))
      << summary;
}

}  // namespace
}  // namespace zorvane::grammar
