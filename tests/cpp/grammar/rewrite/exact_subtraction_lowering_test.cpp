#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "grammar/lower/grammar_builders.hpp"
#include "grammar/lower/language_enumerator.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/grammar/rewrite/exact_subtraction_lowering.hpp"

namespace zorvane::grammar {
namespace {

using namespace testing;  // NOLINT: test shorthands
using G = GrammarExpr;

G minus(G l, G r) { return G::exclude(std::move(l), std::move(r)); }

TEST(ExactSubtraction, PartsTreesAndResults) {
  NamedGrammar g = grammar({nt("s", minus(ref("expr"), alt({lit("b"), lit("d")}))),
                            nt("expr", alt({lit("a"), lit("b"), lit("c"), lit("d")}))},
                           "s");
  ASSERT_TRUE(exact_subtraction_lowering::lower_exact_subtractions(g));
  ASSERT_EQ(g.rules.size(), 5u);
  EXPECT_EQ(g.rules[0].expr, ref("__exact_sub_expr_result"));
  EXPECT_EQ(g.rules[2].name, "__exact_sub_expr_part");
  EXPECT_EQ(g.rules[2].expr, alt({lit("a"), lit("c")}));
  EXPECT_EQ(g.rules[3].name, "__exact_sub_expr_part_1");
  EXPECT_EQ(g.rules[4].expr, ref("__exact_sub_expr_part"));
  EXPECT_TRUE(g.rules[4].is_internal);

  // Everything removed, nothing removed, equal subtractions shared, a name
  // in use skipped.
  NamedGrammar h = grammar({nt("s", alt({minus(ref("e"), ref("e")), minus(ref("e"), lit("zz")),
                                         minus(grp(ref("e")), lit("x"))})),
                            nt("e", alt({lit("x"), lit("y"), lit("z")})), nt("__exact_sub_e_part", lit("q")),
                            term("T", minus(ref("e"), lit("x")))},
                           "s");
  ASSERT_TRUE(exact_subtraction_lowering::lower_exact_subtractions(h));
  EXPECT_EQ(h.rules[0].expr, alt({ref("__exact_sub_e_result"), ref("__exact_sub_e_result_1"), ref("__exact_sub_e_result_2")}));
  EXPECT_EQ(h.rules[3].expr, minus(ref("e"), lit("x")));  // terminal rules keep their sites
  const NamedRule* all = nullptr;
  const NamedRule* none = nullptr;
  for (const auto& r : h.rules) {
    if (r.name == "__exact_sub_e_result") all = &r;
    if (r.name == "__exact_sub_e_result_1") none = &r;
  }
  ASSERT_TRUE(all && none);
  EXPECT_EQ(all->expr, alt({}));
  EXPECT_EQ(none->expr.kind(), GrammarExprKind::Ref);  // the root of the tree
}

TEST(ExactSubtraction, NamesAndErrors) {
  EXPECT_EQ(exact_subtraction_lowering::sanitize_name_component("a-b"), "a_b");
  EXPECT_EQ(exact_subtraction_lowering::sanitize_name_component(""), "rule");
  NamedGrammar g = grammar({nt("s", alt({minus(ref("a-b"), lit("x")), minus(ref("a_b"), lit("x"))})),
                            nt("a-b", alt({lit("x"), lit("y")})), nt("a_b", alt({lit("x"), lit("z")}))},
                           "s");
  ASSERT_TRUE(exact_subtraction_lowering::lower_exact_subtractions(g));
  std::vector<std::string> names;
  for (size_t i = 3; i < g.rules.size(); ++i) names.push_back(g.rules[i].name);
  EXPECT_EQ(fmt::format("{}", fmt::join(names, " ")),
            "__exact_sub_a_b_part __exact_sub_a_b_part_1 __exact_sub_a_b_result "
            "__exact_sub_a_b_part_2 __exact_sub_a_b_part_3 __exact_sub_a_b_result_1");

  NamedGrammar bad = grammar({nt("s", minus(ref("e"), ref("nope"))), nt("e", lit("x"))}, "s");
  const std::string before = grammar_text(bad);
  auto r = exact_subtraction_lowering::lower_exact_subtractions(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown rule referenced in exact alternative subtraction: nope");
  EXPECT_EQ(grammar_text(bad), before);
}

// The rewritten grammar derives what lowering makes of the subtractions.
TEST(ExactSubtraction, RandomGrammarsKeepTheirLanguage) {
  std::mt19937 rng(20261219);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* words[] = {"a", "b", "ab", ",", "ba", ":"};
  for (int round = 0; round < 100; ++round) {
    std::vector<G> alts;
    for (int i = pick(1, 6); i > 0; --i) {
      alts.push_back(pick(0, 3) == 0 ? ref("w") : lit(words[pick(0, 5)]));
    }
    std::vector<NamedRule> rules;
    std::vector<G> uses;
    for (int i = pick(1, 4); i > 0; --i) {
      std::vector<G> subs;
      for (int k = pick(0, 3); k > 0; --k) subs.push_back(pick(0, 4) == 0 ? lit("ab") : alts[static_cast<size_t>(pick(0, static_cast<int>(alts.size()) - 1))]);
      uses.push_back(seq({lit(words[pick(0, 5)]), minus(ref("n"), alt(std::move(subs)))}));
    }
    rules.push_back(nt("s", alt(std::move(uses))));
    rules.push_back(nt("n", alt(std::move(alts))));
    rules.push_back(nt("w", alt({lit("a"), lit("b")})));
    NamedGrammar g = grammar(rules, "s");
    auto def = lower(g);
    ASSERT_TRUE(def) << def.error();
    Enumerator e("ab,:", 4);
    auto flat = e.flat(*def);
    NamedGrammar rewritten = g;
    ASSERT_TRUE(exact_subtraction_lowering::lower_exact_subtractions(rewritten));
    Enumerator e2("ab,:", 4);
    EXPECT_EQ(e2.named(rewritten)["s"], flat[def->start]) << grammar_text(g);
  }
}

}  // namespace
}  // namespace zorvane::grammar
