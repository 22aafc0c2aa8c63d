// Language preservation: for random small grammars, the flat grammar that
// lowering makes derives, from every named rule's nonterminal, exactly the
// strings (up to a small length) that the named rule derives. The shapes
// chosen by the environment vary between grammars; all must agree.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "grammar/lower/language_enumerator.hpp"
#include "grammar/lower/random_grammar.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/grammar/lower/lower.hpp"

namespace zorvane::grammar {
namespace {

using namespace testing;
using test_support::ScopedEnv;

constexpr size_t kMaxLen = 4;
const char* kAlphabet = "ab,:";

void expect_same_language(const NamedGrammar& g, const GrammarDef& def, const std::string& context) {
  Enumerator e(kAlphabet, kMaxLen);
  auto named = e.named(g);
  auto flat = e.flat(def);
  for (const auto& [id, name] : def.nonterminal_names) {
    if (name.starts_with("zz")) continue;  // filler
    EXPECT_EQ(flat[id], named[name]) << context << " rule " << name;
  }
}

TEST(LowerLanguage, RandomGrammarsKeepTheirLanguage) {
  std::mt19937 rng(20261216);
  const char* repeat_shapes[] = {nullptr, "left", "right", "countdown", "leftbalanced", "balanced"};
  const char* buckets[] = {nullptr, "0", "1", "2"};
  const char* sep_shapes[] = {nullptr, "balanced", "right", "left-balanced"};
  for (int round = 0; round < 300; ++round) {
    RandomGrammar gen(rng, {"r0", "r1", "r2", "r3"}, {"t0", "t1"});
    NamedGrammar g;
    g.start = "r0";
    g.rules.push_back(term("t0", alt({lit("a"), lit("ab")})));
    g.rules.push_back(term("t1", gen.pick(0, 1) ? GE::regex("b+") : seq({ref("t0"), lit(",")})));
    for (int i = 0; i < 3; ++i) g.rules.push_back(nt(fmt::format("r{}", i), gen.expr(3)));
    g.rules.push_back(nt("r3", gen.pick(0, 2) == 0 ? GE::expr_nfa(gen.automaton()) : gen.expr(2)));
    if (gen.pick(0, 3) == 0) g.rules.push_back(nt("r1", gen.expr(2)));  // a second definition
    if (round % 4 == 3) {
      // Enough nodes to switch on the reuse of equal sub-expressions.
      std::vector<GE> filler(2100, lit("a"));
      g.rules.push_back(nt("zz_filler", seq(std::move(filler))));
    }
    ScopedEnv e1("ZORVANE_REPEAT_TREE_SHAPE", repeat_shapes[gen.pick(0, 5)]);
    ScopedEnv e2("ZORVANE_LEFT_REPEAT_RANGE_BACK_BUCKET", buckets[gen.pick(0, 3)]);
    ScopedEnv e3("ZORVANE_RIGHT_REPEAT_RANGE_FRONT_BUCKET", buckets[gen.pick(0, 3)]);
    ScopedEnv e4("ZORVANE_ORDERED_OBJECT_SHAPE", sep_shapes[gen.pick(0, 3)]);
    auto def = lower(g);
    ASSERT_TRUE(def.has_value()) << round << ": " << def.error().message();
    expect_same_language(g, *def, fmt::format("round {}\n{}", round, grammar_text(g)));
  }
}

TEST(LowerLanguage, ExactSubtractionAndNonEmptyForms) {
  // Exact subtraction and the non-empty lowering of every kind of item,
  // checked against the enumerator (no recursion through the subtraction).
  NamedGrammar g = grammar(
      {nt("value", alt({lit("a"), lit("b"), ref("item"), lit("")})), nt("item", lit("ab")),
       nt("s1", GE::exclude(ref("value"), alt({lit("b"), lit("ab")}))),
       nt("s2", sepseq({{ref("value"), std::nullopt},
                        {GE::regex("a*"), Quantifier::range(0, 2)},
                        {opt(lit("b")), Quantifier::one_or_more()},
                        {GE::exclude(ref("value"), lit("a")), std::nullopt}},
                       lit(","), true)),
       nt("s3", sepseq({{seq({opt(lit("a")), opt(lit("b"))}), Quantifier::range(2, std::nullopt)}}, lit(":"), false)),
       nt("auto", GE::expr_nfa([] {
            ExprNfaBuilder b;
            const uint32_t s1 = b.add_state();
            b.add_transition(0, opt(lit("a")), s1);
            b.add_transition(s1, lit("b"), 0);
            b.nfa.states[s1].is_accepting = true;
            return std::move(b).build();
          }())),
       nt("s4", sepseq({{ref("auto"), std::nullopt}, {GE::char_class("ab", false, false), Quantifier::zero_or_more()}},
                       lit(","), false)),
       nt("s5", sepseq({{GE::epsilon(), std::nullopt}, {lit("a"), std::nullopt}, {alt({}), Quantifier::optional()}},
                       lit(","), false))},
      "s1");
  for (const char* shape : {"balanced", "right", "left-balanced", "left"}) {
    ScopedEnv env("ZORVANE_ORDERED_OBJECT_SHAPE", shape);
    auto def = lower(g);
    ASSERT_TRUE(def) << def.error().message();
    expect_same_language(g, *def, shape);
  }
}

}  // namespace
}  // namespace zorvane::grammar
