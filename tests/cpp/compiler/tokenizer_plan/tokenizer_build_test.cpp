// Ordinary tokenizer build, lexer partitions, the partitioned build driver's
// decision, shared-factor terminal expressions and the exact runtime build.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "compiler/tokenizer_plan/tokenizer_testing.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/compiler/tokenizer_plan/exact_runtime_tokenizer.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/compiler/tokenizer_plan/partitioned_build_driver.hpp"
#include "zorvane/compiler/tokenizer_plan/shared_factoring.hpp"
#include "zorvane/error/catch.hpp"
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"

namespace zorvane::compiler {
namespace {

using namespace testing;  // NOLINT
using grammar::GrammarDef;
using grammar::Terminal;
using test_support::ScopedEnv;

TEST(LexerPartitions, KeysAndIds) {
  GrammarDef g = literal_grammar({"w", "x", "y", "z"});
  g.lexer_partitions = {{0, "a"}, {2, "a"}, {3, "b"}};
  g.residual_isolation_classes = {{3, 7}, {99, 1}};
  const auto classes = lexer_residual_isolation_classes(g);
  EXPECT_EQ(lexer_partition_ids_with_residual_classes(g, false, classes),
            (std::vector<uint32_t>{0, 1, 0, 2}));
  EXPECT_EQ(lexer_partition_ids_with_residual_classes(g, true, classes),
            (std::vector<uint32_t>{0, 1, 2, 3}));

  GrammarDef same_class = literal_grammar({"x", "y"});
  same_class.lexer_partitions = {{0, "a"}, {1, "b"}};
  same_class.residual_isolation_classes = {{0, 5}, {1, 5}};
  EXPECT_EQ(lexer_partition_ids_with_residual_classes(
                same_class, false, lexer_residual_isolation_classes(same_class)),
            (std::vector<uint32_t>{0, 0}));

  EXPECT_TRUE(lexer_partition_ids_with_residual_classes(GrammarDef{}, false, {}).empty());
  auto wrong = error::catch_internal_invariant(
      [&] { return lexer_partition_ids_with_residual_classes(g, false, {}); });
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "one residual-isolation entry is required per terminal");
}

TEST(LexerPartitions, SwitchReaders) {
  {
    ScopedEnv env("ZORVANE_LEXER_SINGLETONS", " YES ");
    EXPECT_TRUE(lexer_singletons_enabled());
  }
  {
    ScopedEnv env("ZORVANE_LEXER_SINGLETONS", "maybe");
    auto r = error::catch_internal_invariant([] { return lexer_singletons_enabled(); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "invalid ZORVANE_LEXER_SINGLETONS=\"maybe\"; expected one of 1/0, true/false, "
              "yes/no, or on/off");
  }
  {
    ScopedEnv depth("ZORVANE_ADAPTIVE_LEXER_MAX_DEPTH", "");
    EXPECT_TRUE(lexer_adaptive_enabled());
    ScopedEnv off("ZORVANE_LEXER_ADAPTIVE", "off");
    EXPECT_FALSE(lexer_adaptive_enabled());
  }
  EXPECT_FALSE(lexer_adaptive_enabled());
}

TEST(OrdinaryTokenizer, BuildsMatchingLexer) {
  GrammarDef g = literal_grammar({"if", "else"});
  g.terminals.push_back(Terminal::pattern(2, "[a-z]+", false));
  g.terminals.push_back(Terminal::special_token(3, 42));
  g.lexer_partitions = {{0, "kw"}, {1, "kw"}};
  for (auto adaptive : {AdaptiveOverride::Unspecified, AdaptiveOverride::Off}) {
    const lexer::Tokenizer t = build_ordinary_compile_tokenizer(g, adaptive);
    EXPECT_EQ(t.num_terminals(), 4u);
    EXPECT_EQ(matched(t, "if"), (std::set<uint32_t>{0, 2}));
    EXPECT_EQ(matched(t, "iff"), (std::set<uint32_t>{2}));
    EXPECT_EQ(matched(t, "else"), (std::set<uint32_t>{1, 2}));
    EXPECT_EQ(matched(t, ""), (std::set<uint32_t>{}));
  }
  std::vector<Expr> exprs = {lit("ab"), cls("xy")};
  const lexer::Tokenizer plain = build_tokenizer_from_exprs(exprs, std::nullopt);
  EXPECT_EQ(matched(plain, "ab"), (std::set<uint32_t>{0}));
  EXPECT_EQ(matched(plain, "y"), (std::set<uint32_t>{1}));
}

TEST(OrdinaryTokenizer, ProfileLines) {
  GrammarDef g = literal_grammar({"a", "b", "c"});
  g.lexer_partitions = {{0, "g"}, {2, "g"}};
  ScopedEnv detail("ZORVANE_PROFILE_TOKENIZER_DETAIL", "");
  ::testing::internal::CaptureStderr();
  (void)build_tokenizer(g);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zorvane/profile][tokenizer] lexer_partition id=0 names={\"g\"} terminals=2 "
                     "labels=[0:a, 2:c]"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("lexer_partition id=1 names={\"<default>\"} terminals=1 labels=[1:b]"),
            std::string::npos);
  EXPECT_NE(err.find("[zorvane/profile][l1_residual_strategy] partitions=0 singleton_partitions=0 "
                     "product_trace=false direct=false direct_by_partition_topology=false"),
            std::string::npos);
  ::testing::internal::CaptureStderr();
  (void)build_tokenizer_from_exprs(std::vector<Expr>{lit("a")}, std::nullopt);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "combined_build_start terminals=1 labels=0 \n"),
            std::string::npos);
}

TEST(BuildDriver, ResidualStrategy) {
  auto ids = [](size_t singles, size_t pairs) {
    std::vector<uint32_t> out;
    uint32_t next = 0;
    for (size_t i = 0; i < singles; ++i) out.push_back(next++);
    for (size_t i = 0; i < pairs; ++i) {
      out.push_back(next);
      out.push_back(next++);
    }
    return out;
  };
  auto s = choose_residual_strategy(ids(47, 0), true);
  EXPECT_EQ(s.partitions, 0u);
  EXPECT_TRUE(s.product_trace);
  s = choose_residual_strategy(ids(100, 0), true);
  EXPECT_TRUE(s.direct_by_partition_topology && s.direct && !s.product_trace);
  s = choose_residual_strategy(ids(53, 7), true);
  EXPECT_EQ(s.partitions, 60u);
  EXPECT_FALSE(s.direct_by_partition_topology);
  EXPECT_TRUE(s.product_trace);
  s = choose_residual_strategy(ids(54, 6), true);
  EXPECT_TRUE(s.direct_by_partition_topology);
  {
    ScopedEnv direct("ZORVANE_L1_DIRECT_TERMINAL_RESIDUALS", "1");
    s = choose_residual_strategy(ids(10, 0), true);
    EXPECT_TRUE(s.product_trace);
    EXPECT_FALSE(s.direct);
    s = choose_residual_strategy(ids(10, 0), false);
    EXPECT_TRUE(s.direct);
  }
  ScopedEnv off("ZORVANE_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", "0");
  EXPECT_FALSE(choose_residual_strategy(ids(10, 0), true).product_trace);
}

// With product traces on, the driver's tokenizer carries terminal residual
// coordinates: after any string, a live terminal's coordinate is the state
// its own automaton reached on that string, and both agree on acceptance.
// The tokenizer lexes like the ordinary build. Isolating the start state
// keeps the coordinates in step (clones stand where their originals stood).
// Adaptive determinisation and terminals under a group operation get no
// coordinates.
TEST(BuildDriver, ProductTraceResidualCoordinates) {
  // Terminals 0 and 4 are equal and share one product coordinate; terminal 2
  // is nullable.
  std::vector<Expr> exprs;
  exprs.push_back(lit("ab"));
  exprs.push_back(Expr::repeat(cls("abxyz"), 1, std::nullopt));
  exprs.push_back(Expr::repeat(cls("09"), 0, std::nullopt));
  exprs.push_back(Expr::seq({lit("a"), Expr::repeat(cls("xy"), 0, std::nullopt), lit("z")}));
  exprs.push_back(lit("ab"));
  const std::vector<uint32_t> ids{0, 0, 1, 0, 0};
  auto build = [&](const std::vector<Expr>& e, AdaptiveOverride adaptive) {
    return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(e, std::nullopt, ids, nullptr, adaptive,
                                                                        true, false);
  };
  lexer::Tokenizer t = build(exprs, AdaptiveOverride::Off);
  ASSERT_EQ(t.isolate_start_state_and_drain_nullable_terminals(), std::set<uint32_t>{2});
  const auto& c = lexer::terminal_residual_coordinates(t);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->offsets->size(), t.num_states() + 1u);
  EXPECT_TRUE(c->row(0)->empty());
  const uint32_t root = 0;
  for (uint32_t st : t.epsilon_closure_states(std::span<const uint32_t>(&root, 1))) {
    EXPECT_EQ(c->residual_in_row(st, 2), std::nullopt) << st;  // drained at the start
  }
  const lexer::Tokenizer ordinary = [&] {
    ScopedEnv off("ZORVANE_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", "0");
    lexer::Tokenizer o = build(exprs, AdaptiveOverride::Off);
    (void)o.isolate_start_state_and_drain_nullable_terminals();
    return o;
  }();
  EXPECT_FALSE(lexer::terminal_residual_coordinates(ordinary));
  size_t checked = 0;
  for (const std::string& s : all_strings("abxyz09", 4)) {
    EXPECT_EQ(matched(t, s), matched(ordinary, s)) << s;
    if (s.empty()) continue;
    const uint32_t start = 0;
    lexer::StateIdList states = t.epsilon_closure_states(std::span<const uint32_t>(&start, 1));
    for (char ch : s) states = t.step_all(states, static_cast<uint8_t>(ch));
    for (uint32_t st : states) {
      for (uint32_t term = 0; term < exprs.size(); ++term) {
        const bool final = t.state_finalizers(st).contains(term);
        if (!final && !t.state_futures(st).contains(term)) continue;
        const lexer::DFA& own = *(*c->terminal_dfas)[term];
        std::optional<uint32_t> r = 0;
        for (char ch : s) r = r ? own.step(*r, static_cast<uint8_t>(ch)) : std::nullopt;
        ASSERT_TRUE(r.has_value()) << s << " terminal " << term;
        EXPECT_EQ(c->residual_in_row(st, term), r) << s << " terminal " << term;
        EXPECT_EQ(own.states()[*r].finalizers.contains(0), final) << s << " terminal " << term;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100u);

  std::vector<Expr> with_exclusion;
  for (const Expr& e : exprs) with_exclusion.push_back(e.clone());
  with_exclusion[1] = Expr::exclude(Expr::repeat(cls("abxyz"), 1, std::nullopt), lit("ab"));
  EXPECT_FALSE(lexer::terminal_residual_coordinates(build(with_exclusion, AdaptiveOverride::Off)));
  EXPECT_FALSE(lexer::terminal_residual_coordinates(build(exprs, AdaptiveOverride::On)));
}

// The repeated count of the summary line.
std::string repeated_of(const GrammarDef& g, std::vector<Expr>* out = nullptr) {
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  std::vector<Expr> exprs = prepare_factored_terminal_expressions(g);
  if (out) *out = std::move(exprs);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const size_t at = err.find("repeated=");
  return at == std::string::npos ? err : err.substr(at, err.find(' ', at) - at);
}

GrammarDef expr_grammar(std::vector<Expr> exprs) {
  GrammarDef g;
  for (size_t i = 0; i < exprs.size(); ++i) {
    g.terminals.push_back(Terminal::expr(static_cast<uint32_t>(i), std::move(exprs[i])));
  }
  return g;
}

TEST(SharedFactoring, RepeatedNodes) {
  auto b = std::make_shared<const Expr>(Expr::seq({Expr::epsilon(), lit("b")}));
  auto a = std::make_shared<const Expr>(Expr::seq({lit("a"), Expr::shared(b)}));
  EXPECT_EQ(repeated_of(expr_grammar({lit("x")})), "repeated=0");
  EXPECT_EQ(repeated_of(expr_grammar({Expr::seq({Expr::shared(b), Expr::shared(b)})})),
            "repeated=1");
  std::vector<Expr> out;
  EXPECT_EQ(repeated_of(expr_grammar({Expr::shared(b), Expr::seq({lit("c"), Expr::shared(b)})}),
                        &out),
            "repeated=1");
  // Both terminals hold the one factored node.
  const auto* first = out[0].as<Expr::SharedNode>();
  const auto* second = out[1].as<Expr::SeqNode>()->items[1].as<Expr::SharedNode>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->expr.get(), second->expr.get());
  EXPECT_EQ(*first->expr, lit("b"));
  // Used once in all: inlined.
  EXPECT_EQ(repeated_of(expr_grammar({Expr::shared(b), lit("c")}), &out), "repeated=0");
  EXPECT_EQ(out[0], lit("b"));
  // B only inside the repeated A becomes repeated too.
  EXPECT_EQ(repeated_of(expr_grammar({Expr::shared(a), Expr::shared(a)})), "repeated=2");
  ScopedEnv off("ZORVANE_DISABLE_SHARED_FACTORING", "");
  EXPECT_EQ(repeated_of(expr_grammar({Expr::shared(b), Expr::shared(b)}), &out), "repeated=0");
  EXPECT_EQ(out[0], lit("b"));
}

TEST(SharedFactoring, BudgetAndParallelModeAgree) {
  std::vector<Expr> arms;
  for (int i = 0; i < 250; ++i) arms.push_back(lit(std::string("k") + std::to_string(i)));
  auto big = std::make_shared<const Expr>(Expr::choice(arms));  // 251 nodes
  std::vector<Expr> uses;
  for (int i = 0; i < 261; ++i) uses.push_back(Expr::shared(big));  // 261 * 252 > 65536
  GrammarDef g = expr_grammar({Expr::seq(uses), lit("z")});
  uint64_t remaining = kParallelFactoringNodeBudget;
  EXPECT_TRUE(expression_tree_reaches_budget(g.terminals[0].as<Terminal::Expr>()->expr, remaining));
  uint64_t small = kParallelFactoringNodeBudget;
  EXPECT_FALSE(expression_tree_reaches_budget(lit("z"), small));
  EXPECT_EQ(small, kParallelFactoringNodeBudget - 1);

  const std::vector<Expr> parallel = prepare_factored_terminal_expressions(g);
  tbb::task_arena one(1);
  const std::vector<Expr> sequential =
      one.execute([&] { return prepare_factored_terminal_expressions(g); });
  EXPECT_EQ(parallel, sequential);
}

TEST(SharedFactoring, DeepExpressionsAreAResourceLimit) {
  Expr deep = lit("a");
  for (int i = 0; i < 2100; ++i) deep = Expr::seq({lit("b"), std::move(deep)});
  const GrammarDef g = expr_grammar({std::move(deep)});
  auto r = error::catch_internal_invariant([&] {
    return prepare_factored_terminal_expressions(g).size();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Compilation);
  EXPECT_NE(r.error().message().find("resource limit exceeded"), std::string::npos);
}

TEST(ExactRuntimeTokenizer, SameLanguageAsOrdinaryBuild) {
  // Terminal 1 is an intersection (its own residual class), terminal 2 a
  // nullable terminal that the component start must not match.
  const Expr word = Expr::repeat(cls("abx"), 1, std::nullopt);
  const Expr has_x = Expr::seq({Expr::repeat(cls("abx"), 0, std::nullopt), lit("x"),
                                Expr::repeat(cls("abx"), 0, std::nullopt)});
  std::vector<Expr> exprs = {lit("ab"), Expr::intersect(word, has_x),
                             Expr::repeat(lit("b"), 0, 3)};
  const lexer::ResidualIsolationClasses classes = {std::nullopt, 0u, std::nullopt};
  const std::vector<uint32_t> parts = {0, 1, 0};
  const lexer::Tokenizer exact =
      build_exact_partitioned_runtime_tokenizer(exprs, std::nullopt, parts, classes);
  const lexer::Tokenizer ordinary =
      build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
          exprs, std::nullopt, parts, &classes, AdaptiveOverride::Unspecified, false, true);
  EXPECT_EQ(exact.exprs()->size(), 3u);
  for (const std::string& s : all_strings("abx", 4)) {
    std::set<uint32_t> expected = matched(ordinary, s);
    if (s.empty()) expected.clear();
    EXPECT_EQ(matched(exact, s), expected) << '"' << s << '"';
  }
  auto mixed = error::catch_internal_invariant([&] {
    const lexer::ResidualIsolationClasses bad = {std::nullopt, 0u, std::nullopt};
    return build_exact_partitioned_runtime_tokenizer(exprs, std::nullopt,
                                                     std::vector<uint32_t>{0, 0, 0}, bad)
        .num_states();
  });
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message(),
            "one lexer partition cannot mix protected and unprotected residual coordinates");
}

}  // namespace
}  // namespace zorvane::compiler
