// Every rewriting pass keeps the strings a grammar derives: random small
// grammars (with left, right, hidden-left and mutual recursion and nullable
// rules) are compared, string for string up to a small length, before and
// after each pass. The ordered normaliser runs with validation on, so it is
// also checked rule for rule against the reference normaliser.
#include <random>

#include <gtest/gtest.h>

#include "glr/analysis/grammar_text.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/analysis/merge_nonterminals.hpp"
#include "zorvane/glr/analysis/normalizer.hpp"
#include "zorvane/glr/analysis/null_inlining.hpp"
#include "zorvane/glr/analysis/right_recursion.hpp"
#include "zorvane/glr/analysis/rule_dedup.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::glr {
namespace {

using testing::enumerate_strings;
using testing::show;

constexpr size_t kMaxLen = 5;
constexpr int kGrammars = 150;
// Outputs this large are not enumerated (too slow under the sanitizers).
constexpr size_t kMaxCompared = 200;

std::vector<Rule> random_grammar(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int nts = pick(2, 3);
  std::vector<Rule> rules;
  for (int a = 0; a < nts; ++a) {
    const int count = pick(1, 3);
    for (int i = 0; i < count; ++i) {
      Rule r{static_cast<uint32_t>(a), {}};
      const int len = pick(0, 6) == 0 ? 0 : pick(1, 2 + (pick(0, 3) == 0));
      for (int j = 0; j < len; ++j) {
        if (pick(0, 99) < 45) {
          r.rhs.push_back(nonterminal_symbol(static_cast<uint32_t>(pick(0, nts - 1))));
        } else {
          r.rhs.push_back(terminal_symbol(static_cast<uint32_t>(pick(0, 2))));
        }
      }
      rules.push_back(std::move(r));
    }
  }
  return rules;
}

std::set<std::string> nonempty_strings(const std::vector<Rule>& rules, uint32_t start) {
  auto s = enumerate_strings(rules, start, kMaxLen);
  s.erase("");
  return s;
}

AnalyzedGrammar analyse(const std::vector<Rule>& rules, uint32_t start) {
  grammar::GrammarDef def;
  def.rules = rules;
  def.start = start;
  for (uint32_t t = 0; t < 3; ++t) {
    def.terminals.push_back(grammar::Terminal::literal(t, {static_cast<uint8_t>('a' + t)}));
  }
  return AnalyzedGrammar::from_grammar_def(def);
}

// Hand-picked shapes the random ones may miss.
const char* const kShapes[] = {
    "S -> S a | b",                                      // left
    "S -> a S | b",                                      // right
    "S -> A b | c; A -> S a | d",                        // indirect left
    "S -> a A | c; A -> b S | d",                        // indirect right
    "S -> A S b | c; A -> | a",                          // hidden left behind a nullable
    "S -> B w | a; B -> D x | b; D -> B y | S z",        // inner cycle avoiding S
    "S -> A | S c; A -> B a | b; B -> A c | S d | e",    // mutual with direct
    "S -> A B | ; A -> a | ; B -> b B | ",               // nullable runs
};

TEST(LanguagePropertyTest, EveryPassKeepsTheLanguage) {
  test_support::ScopedEnv validate("ZORVANE_VALIDATE_COMPILER_NORMALIZATION", "1");
  std::mt19937 rng(20261216);
  int normalised = 0;
  int limited = 0;
  const int total = kGrammars + static_cast<int>(std::size(kShapes));
  for (int g = 0; g < total; ++g) {
    const std::vector<Rule> input =
        g < kGrammars ? random_grammar(rng) : testing::parse_rules(kShapes[g - kGrammars]);
    SCOPED_TRACE("grammar " + std::to_string(g) + ":\n" + show(input));
    const auto lang = enumerate_strings(input, 0, kMaxLen);
    const auto nonempty = nonempty_strings(input, 0);

    auto inlined = inline_null_productions(input, nonterminal_bound(input));
    ASSERT_TRUE(inlined.has_value());
    EXPECT_EQ(nonempty_strings(*inlined, 0), nonempty);
    EXPECT_TRUE(compute_nullable(*inlined, nonterminal_bound(*inlined)).empty());

    auto deduped = input;
    dedup_rules(deduped);
    EXPECT_EQ(enumerate_strings(deduped, 0, kMaxLen), lang);

    EXPECT_EQ(enumerate_strings(merge_identical_nonterminals(input, 0), 0, kMaxLen), lang);

    auto dynamic = input;
    ASSERT_TRUE(normalize_dynamic_glr_grammar(dynamic, 0).has_value());
    EXPECT_EQ(nonempty_strings(dynamic, 0), nonempty);
    EXPECT_EQ(analyse(dynamic, 0).check_dynamic_table_build_normal_form(), std::nullopt);


    auto right = input;
    uint32_t next = nonterminal_bound(input);
    try {
      normalization::eliminate_right_recursion(right, [&] { return next++; });
      EXPECT_EQ(enumerate_strings(right, 0, kMaxLen), lang);
    } catch (const invariant::CompilationResourceLimit&) {
      // Growth past the cap is reported, never a hang.
    }

    auto normal = input;
    try {
      ASSERT_TRUE(normalization::normalize_grammar(normal, 0).has_value());
    } catch (const invariant::InternalInvariantViolation& e) {
      FAIL() << e.message;
    } catch (const invariant::CompilationResourceLimit& e) {
      ++limited;
      continue;
    }
    ++normalised;
    if (normal.size() > kMaxCompared) continue;
    EXPECT_EQ(nonempty_strings(normal, 0), nonempty) << show(normal);
    const AnalyzedGrammar analysed = analyse(normal, 0);
    EXPECT_EQ(analysed.check_dynamic_table_build_normal_form(), std::nullopt) << show(normal);
    // An empty result (a language without non-empty strings) analyses to
    // the augmented rule 0 -> 0 alone, which the recursion check reports.
    if (!normal.empty()) {
      EXPECT_EQ(analysed.check_table_build_normal_form(), std::nullopt) << show(normal);
    }
  }
  // A few random grammars make the rewriting grow past its cap; nearly all
  // must normalise.
  EXPECT_LE(limited, total / 20);
  EXPECT_GT(normalised, 0);
}

}  // namespace
}  // namespace zorvane::glr
