#include "zorvane/grammar/lower/choice_factoring.hpp"

#include <gtest/gtest.h>

#include <random>

#include "grammar/lower/grammar_builders.hpp"
#include "grammar/lower/language_enumerator.hpp"
#include "grammar/lower/random_grammar.hpp"
#include "zorvane/grammar/lower/lower.hpp"

namespace zorvane::grammar {
namespace {

using namespace testing;

std::string names(const NamedGrammar& g) {
  std::string out;
  for (const auto& r : g.rules) out += (out.empty() ? "" : " ") + r.name;
  return out;
}

TEST(ChoiceFactoring, FastPathReturnsTheGrammarUnchanged) {
  NamedGrammar g = grammar({nt("a", alt({lit("x"), lit("y"), lit("z")})), term("_t", alt({lit("x"), lit("y")})),
                            nt("_r", alt({GE::regex("x"), lit("y")}))},
                           "a");
  EXPECT_TRUE(factoring_is_provably_noop(g.rules));
  EXPECT_EQ(factor_named_grammar(g), g);
  EXPECT_EQ(factor_named_grammar(NamedGrammar{}), NamedGrammar{});
}

TEST(ChoiceFactoring, DuplicateDefinitionsBecomeOneChoice) {
  NamedGrammar g = grammar({nt("a", lit("x")), nt("b", lit("q")), nt("a", alt({lit("y"), lit("z")})), nt("a", lit("w"))}, "a");
  NamedGrammar f = factor_named_grammar(g);
  EXPECT_EQ(names(f), "a b");
  EXPECT_EQ(f.rules[0].expr, alt({lit("x"), alt({lit("y"), lit("z")}), lit("w")}));
}

TEST(ChoiceFactoring, SafeAlternativesMoveIntoOneSharedHelper) {
  NamedGrammar g = grammar({nt("_x", alt({lit("a"), lit("b"), ref("c")})), nt("c", lit("c")),
                            nt("_y", alt({lit("a"), lit("b"), ref("c")})), nt("___x_safe", lit("taken"))},
                           "_x");
  NamedGrammar f = factor_named_grammar(g);
  EXPECT_EQ(names(f), "___x_safe_1 _x c _y ___x_safe");
  EXPECT_EQ(f.rules[0].expr, alt({lit("a"), lit("b"), ref("c")}));
  EXPECT_EQ(f.rules[1].expr, ref("___x_safe_1"));
  EXPECT_EQ(f.rules[3].expr, ref("___x_safe_1"));
}

TEST(ChoiceFactoring, HeadsSharingATailShareAHelper) {
  // V and W are recursive; a, b, c are literal heads.
  NamedGrammar g = grammar({nt("_o", alt({seq({lit("a"), lit(":"), ref("V")}), seq({lit("b"), lit(":"), ref("V")}),
                                          seq({lit("c"), lit(":"), ref("W")}),
                                          seq({ref("V"), lit(":"), ref("W")}),
                                          seq({alt({lit("d"), lit("e")}), lit(":"), ref("W2")})})),
                            nt("V", alt({lit("v"), seq({lit("["), ref("V"), lit("]")})})),
                            nt("W", alt({lit("w"), seq({lit("("), ref("W"), lit(")")})})),
                            nt("W2", alt({lit("w"), seq({lit("("), ref("W2"), lit(")")})}))},
                           "_o");
  NamedGrammar f = factor_named_grammar(g);
  EXPECT_EQ(names(f), "___o_keys ___o_key _o V W W2");
  EXPECT_EQ(f.rules[0].expr, alt({lit("a"), lit("b")}));
  EXPECT_EQ(f.rules[1].expr, alt({lit("d"), lit("e")}));
  EXPECT_EQ(f.rules[2].expr, alt({seq({ref("___o_keys"), lit(":"), ref("V")}), seq({lit("c"), lit(":"), ref("W")}),
                                  seq({ref("___o_key"), lit(":"), ref("W2")}), seq({ref("V"), lit(":"), ref("W")})}));
}

TEST(ChoiceFactoring, MutualRecursionMakesAnAlternativeUnsafe) {
  NamedGrammar g = grammar({nt("_p", alt({lit("a"), ref("X"), ref("Z"), ref("W")})), nt("X", ref("Y")),
                            nt("Y", alt({ref("X"), lit("y")})), nt("Z", lit("z")), nt("W", ref("Z"))},
                           "_p");
  NamedGrammar f = factor_named_grammar(g);
  EXPECT_EQ(names(f), "___p_safe _p X Y Z W");
  EXPECT_EQ(f.rules[0].expr, alt({lit("a"), ref("Z"), ref("W")}));
  EXPECT_EQ(f.rules[1].expr, alt({ref("___p_safe"), ref("X")}));
}

TEST(ChoiceFactoring, RandomGrammarsKeepEveryRulesLanguage) {
  std::mt19937 rng(77);
  const std::vector<std::string> names_ = {"_a", "_b", "c", "_d"};
  for (int round = 0; round < 250; ++round) {
    RandomGrammar gen(rng, names_, {"t0"});
    NamedGrammar g;
    g.start = "_a";
    g.rules.push_back(term("t0", alt({lit("a"), lit("b")})));
    for (const auto& n : names_) g.rules.push_back(nt(n, gen.expr(3)));
    for (int k = gen.pick(0, 2); k > 0; --k) {
      g.rules.push_back(nt(names_[static_cast<size_t>(gen.pick(0, 3))], gen.expr(2)));
    }
    NamedGrammar f = factor_named_grammar(g);
    Enumerator e("ab,:", 4);
    auto before = e.named(g);
    auto after = e.named(f);
    for (const auto& [name, lang] : before) {
      EXPECT_EQ(after[name], lang) << "round " << round << " rule " << name << "\n" << grammar_text(g)
                                   << "--\n" << grammar_text(f);
    }
    // And the factored grammar lowers to the same language.
    auto def = lower(f);
    ASSERT_TRUE(def) << def.error().message();
    auto flat = e.flat(*def);
    for (const auto& [id, name] : def->nonterminal_names) {
      EXPECT_EQ(flat[id], before[name]) << "round " << round << " rule " << name;
    }
  }
}

}  // namespace
}  // namespace zorvane::grammar
