#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "grammar/lower/grammar_builders.hpp"
#include "grammar/lower/language_enumerator.hpp"
#include "grammar/lower/random_grammar.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/grammar/rewrite/named_simplify.hpp"
#include "zorvane/grammar/rewrite/right_linear.hpp"

namespace zorvane::grammar {
namespace {

using namespace testing;  // NOLINT: test shorthands
using ::zorvane::test_support::ScopedEnv;

constexpr const char* kAlphabet = "ab,:";
constexpr size_t kMaxLen = 4;

Lang language_of(const NamedGrammar& g, const std::string& name) {
  Enumerator e(kAlphabet, kMaxLen);
  return e.named(g)[name];
}

// A chain c{from}..c{to}: c_i = "a" c_{i+1} | "b", the last = ",".
void add_chain(std::vector<NamedRule>& rules, int from, int to) {
  for (int i = from; i < to; ++i) {
    rules.push_back(nt(fmt::format("c{:02}", i), alt({seq({lit("a"), ref(fmt::format("c{:02}", i + 1))}), lit("b")})));
  }
  rules.push_back(nt(fmt::format("c{:02}", to), lit(",")));
}

TEST(RightLinear, MinimumParserRulesAndEligibility) {
  for (int n : {31, 32}) {
    std::vector<NamedRule> rules;
    add_chain(rules, 0, n - 1);
    NamedGrammar g = grammar(rules, "c00");
    const bool changed = right_linear::compress_right_linear_grammar_impl(g, 32, false);
    EXPECT_EQ(changed, n == 32) << n;
    if (changed) {
      ASSERT_EQ(g.rules.size(), 1u);
      EXPECT_EQ(g.rules[0].name, "c00");
      const auto* nfa = g.rules[0].expr.as<GrammarExpr::ExprNfaNode>();
      ASSERT_NE(nfa, nullptr);
      EXPECT_TRUE(nfa->nfa->direct_emit);
      EXPECT_TRUE(nfa->nfa->direct_regular_parser);
    }
  }
  std::vector<NamedRule> rules;
  add_chain(rules, 0, 40);
  rules.push_back(term("WS", lit(" ")));
  NamedGrammar g = grammar(rules, "c00");
  g.ignore_terminal = "WS";
  const std::string before = grammar_text(g);
  EXPECT_FALSE(right_linear::compress_right_linear_grammar_impl(g, 32, false));
  EXPECT_EQ(grammar_text(g), before);
}

TEST(RightLinear, ShapesThatAreNotRightLinear) {
  // x: y "a" with y recursive (not a macro); a repeated tail; a separated
  // sequence without parser references.
  const std::vector<std::vector<NamedRule>> cases = {
      {nt("x", seq({ref("y"), lit("a")})), nt("y", alt({seq({lit("b"), ref("y")}), lit("b")}))},
      {nt("x", seq({lit("a"), star(ref("y"))})), nt("y", alt({seq({lit("b"), ref("y")}), lit("b")}))},
      {nt("x", sepseq({{lit("a"), std::nullopt}}, lit(","), false)), nt("y", lit("b"))},
  };
  for (const auto& rules : cases) {
    NamedGrammar g = grammar(rules, "x");
    const std::string before = grammar_text(g);
    EXPECT_FALSE(right_linear::compress_right_linear_grammar_impl(g, 1, false)) << before;
    EXPECT_EQ(grammar_text(g), before);
  }
  // An optional tail and a macro used mid-rule are fine.
  NamedGrammar ok = grammar({nt("x", seq({ref("m"), lit("a"), opt(ref("x"))})), nt("m", alt({lit("b"), lit(":")})),
                             term("T", lit(","))},
                            "x");
  const Lang before = language_of(ok, "x");
  ASSERT_TRUE(right_linear::compress_right_linear_grammar_impl(ok, 1, false));
  ASSERT_EQ(ok.rules.size(), 2u);
  EXPECT_EQ(ok.rules[0].name, "T");
  EXPECT_EQ(language_of(ok, "x"), before);
}

TEST(RightLinear, RetainReachableRules) {
  NamedGrammar g = grammar({nt("s", seq({ref("T"), ref("a")})), nt("a", lit("x")), nt("dead", ref("U")),
                            term("T", lit("t")), term("U", lit("u")), nt("a", ref("V")), term("V", lit("v"))},
                           "s");
  right_linear::retain_reachable_rules(g);
  std::vector<std::string> names;
  for (const auto& r : g.rules) names.push_back(r.name);
  EXPECT_EQ(fmt::format("{}", fmt::join(names, " ")), "s a T a V");
  g.start = "missing";
  right_linear::retain_reachable_rules(g);
  EXPECT_TRUE(g.rules.empty());
}

// Random right-linear-ish grammars: either left unchanged or the start
// rule's language is kept. Repeated rule names are included.
TEST(RightLinear, RandomGrammarsKeepTheirLanguage) {
  std::mt19937 rng(20261217);
  int compressed = 0;
  for (int round = 0; round < 150; ++round) {
    RandomGrammar leaf(rng, {"t0"}, {"t1"});
    RandomGrammar mac(rng, {"m0"}, {"t0"});
    RandomGrammar piece(rng, {"m0", "m1"}, {"t0", "t1"});
    std::vector<NamedRule> rules = {term("t0", alt({lit("a"), lit("ab")})), term("t1", lit(":")),
                                    nt("m0", leaf.expr(1)), nt("m1", mac.expr(2))};
    auto body = [&]() {
      std::vector<GrammarExpr> alts;
      for (int a = piece.pick(1, 2); a > 0; --a) {
        std::vector<GrammarExpr> items;
        for (int i = piece.pick(0, 2); i > 0; --i) items.push_back(piece.expr(1));
        const std::string target = fmt::format("r{}", piece.pick(0, 3));
        switch (piece.pick(0, 3)) {
          case 0: break;
          case 1: items.push_back(opt(ref(target))); break;
          default: items.push_back(ref(target)); break;
        }
        alts.push_back(seq(std::move(items)));
      }
      return alts.size() == 1 ? std::move(alts.front()) : alt(std::move(alts));
    };
    for (int i = 0; i < 4; ++i) rules.push_back(nt(fmt::format("r{}", i), body()));
    if (piece.pick(0, 1)) rules.push_back(nt(fmt::format("r{}", piece.pick(0, 3)), body()));
    NamedGrammar g = grammar(rules, "r0");
    const std::string before_text = grammar_text(g);
    const Lang before = language_of(g, "r0");
    if (right_linear::compress_right_linear_grammar_impl(g, 1, false)) {
      ++compressed;
      EXPECT_EQ(language_of(g, "r0"), before) << before_text;
      EXPECT_TRUE(lower(g)) << before_text;
    } else {
      EXPECT_EQ(grammar_text(g), before_text);
    }
  }
  EXPECT_GT(compressed, 20);
}

NamedGrammar partial_grammar() {
  std::vector<NamedRule> rules;
  // Alternative 0 nests (not right-linear); alternative 1 reaches the chain,
  // whose last 16 rules are small enough to be macros.
  rules.push_back(nt("s", alt({seq({lit(":"), ref("s"), lit(":")}), ref("c00"), seq({lit(","), ref("c45")})})));
  add_chain(rules, 0, 50);
  rules.push_back(nt("__zorvane_regular_region_0", lit("a")));
  rules.push_back(nt("__zorvane_regular_region_1", lit("b")));
  return grammar(rules, "s");
}

TEST(RightLinear, PartialCompressionOfOneStartAlternative) {
  NamedGrammar g = partial_grammar();
  const Lang before = language_of(g, "s");
  ASSERT_TRUE(right_linear::compress_large_right_linear_grammar(g));
  const auto* s = g.rules[0].expr.as<GrammarExpr::ChoiceNode>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->alternatives[1], ref("__zorvane_regular_region_2"));
  EXPECT_EQ(s->alternatives[2], seq({lit(","), ref("c45")}));
  const NamedRule& region = g.rules.back();
  EXPECT_EQ(region.name, "__zorvane_regular_region_2");
  EXPECT_TRUE(region.is_internal);
  // c45..c50 stay for the third alternative; the rest of the chain is gone.
  std::vector<std::string> names;
  for (const auto& r : g.rules) names.push_back(r.name);
  EXPECT_EQ(fmt::format("{}", fmt::join(names, " ")), "s c45 c46 c47 c48 c49 c50 __zorvane_regular_region_2");
  EXPECT_EQ(language_of(g, "s"), before);
  EXPECT_TRUE(lower(g));
}

TEST(RightLinear, PartialCompressionKeepsEveryDefinitionOfARepeatedName) {
  NamedGrammar g = partial_grammar();
  // Region rules near the start with a second definition each (short
  // strings reach them).
  g.rules.push_back(nt("c00", seq({lit(":"), ref("c02")})));
  g.rules.push_back(nt("c01", lit(":")));
  const Lang before = language_of(g, "s");
  ASSERT_TRUE(right_linear::compress_large_right_linear_grammar(g));
  EXPECT_EQ(language_of(g, "s"), before);
}

TEST(RightLinear, PartialCompressionSwitches) {
  for (const auto& [name, value, blocks] : std::vector<std::tuple<const char*, const char*, bool>>{
           {"ZORVANE_GLR_TABLE_CONSTRUCTION", " LALR ", true},
           {"ZORVANE_GLR_TABLE_CONSTRUCTION", "other", false},
           {"ZORVANE_DISABLE_RIGHT_LINEAR_COMPRESSION", "YES", true},
           {"ZORVANE_DISABLE_RIGHT_LINEAR_COMPRESSION", "0", false},
           {"ZORVANE_DISABLE_RIGHT_LINEAR_COMPRESSION", "", false}}) {
    ScopedEnv env(name, value);
    NamedGrammar g = partial_grammar();
    EXPECT_EQ(right_linear::compress_large_right_linear_grammar(g), !blocks) << name << "=" << value;
  }
  // A start rule that is not a choice is never compressed partially.
  std::vector<NamedRule> rules{nt("s", seq({lit(":"), ref("c00"), lit(":")}))};
  add_chain(rules, 0, 50);
  NamedGrammar g = grammar(rules, "s");
  EXPECT_FALSE(right_linear::compress_large_right_linear_grammar(g));
}

TEST(NamedSimplify, Table) {
  using G = GrammarExpr;
  const G x = lit("x");
  const G none = alt({});
  const std::vector<std::pair<G, G>> cases = {
      {seq({G::epsilon(), G::epsilon()}), G::epsilon()},
      {seq({x}), x},
      {seq({lit("a"), none, lit("b")}), none},
      {alt({seq({lit("a"), lit("b")})}), seq({lit("a"), lit("b")})},
      {alt({alt({lit("a"), lit("b")}), lit("c")}), alt({lit("a"), lit("b"), lit("c")})},
      {alt({none, none}), none},
      {star(opt(x)), star(x)},
      {plus(plus(x)), plus(x)},
      {opt(plus(x)), star(x)},
      {range(x, 1, 1), x},
      {range(x, 0, 1), opt(x)},
      {range(x, 0, 0), G::epsilon()},
      {range(x, 0, std::nullopt), range(x, 0, std::nullopt)},
      {range(x, 2, 5), range(x, 2, 5)},
      {plus(none), none},
      {star(none), G::epsilon()},
      {opt(none), G::epsilon()},
      {range(none, 2, 3), none},
      {range(none, 0, 3), G::epsilon()},
      {grp(seq({x})), grp(seq({x}))},
      {seq({x, seq({lit("a"), G::epsilon()})}), seq({x, lit("a")})},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(named_simplify::simplify_expr(in), want) << expr_text(in);
  }
  EXPECT_EQ(named_simplify::simplify_optional(plus(x)), star(x));
}

TEST(NamedSimplify, RandomGrammarsKeepTheirLanguageAndReachAFixedPoint) {
  std::mt19937 rng(20261218);
  for (int round = 0; round < 200; ++round) {
    RandomGrammar gen(rng, {"r0", "r1", "r2"}, {"t0"});
    NamedGrammar g = grammar({term("t0", alt({lit("a"), alt({})})), nt("r0", gen.expr(3)), nt("r1", gen.expr(3)),
                              nt("r2", GrammarExpr::expr_nfa(gen.automaton())), nt("r1", gen.expr(2))},
                             "r0");
    Enumerator e(kAlphabet, kMaxLen);
    const auto before = e.named(g);
    NamedGrammar once = g;
    named_simplify::simplify_named_grammar_expressions(once);
    Enumerator e2(kAlphabet, kMaxLen);
    EXPECT_EQ(e2.named(once), before) << grammar_text(g);
    NamedGrammar twice = once;
    named_simplify::simplify_named_grammar_expressions(twice);
    EXPECT_EQ(grammar_text(twice), grammar_text(once));
  }
}

}  // namespace
}  // namespace zorvane::grammar
