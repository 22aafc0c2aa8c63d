#include "zorvane/glr/analysis/null_inlining.hpp"

#include <gtest/gtest.h>

#include "glr/analysis/grammar_text.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/analysis/grammar_sets.hpp"
#include "zorvane/glr/analysis/rule_dedup.hpp"

namespace zorvane::glr {
namespace {

using testing::parse_rules;
using testing::show;

std::vector<Rule> inline_ok(const std::vector<Rule>& rules) {
  auto out = inline_null_productions(rules, nonterminal_bound(rules));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? *out : std::vector<Rule>{};
}

TEST(NullInliningTest, WorkedExamples) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // A run B C becomes the optional 6 over the tree 5 of B+ = 3 and C+ = 4.
      {"A -> B C d; B -> b | ; C -> c | ",
       "N3 -> b; N4 -> c; N5 -> N3 | N4 | N3 N4; N6 -> N5; A -> d | N6 d; B -> b; C -> c"},
      // A single nullable position goes to the power set directly.
      {"A -> x B y; B -> b | ", "A -> x y | x B y; B -> b"},
      // Nothing nullable: unchanged.
      {"A -> a B; B -> b", "A -> a B; B -> b"},
      // A run of nonterminals that derive only the empty string disappears.
      {"A -> B C a; B -> ; C -> ", "A -> a"},
      // Two productions that agree once nullable positions are dropped.
      {"A -> B a | a; B -> b | ", "A -> a | B a; B -> b"},
      // The start's own empty rule goes too.
      {"A -> a | ", "A -> a"},
  };
  for (const Case& c : cases) {
    auto out = inline_ok(parse_rules(c.input, "ABC"));
    EXPECT_EQ(show(out), show(parse_rules(c.expected, "ABC"))) << c.input;
    EXPECT_TRUE(compute_nullable(out, nonterminal_bound(out)).empty()) << c.input;
  }
}

TEST(NullInliningTest, LongRunsStayLinear) {
  // S -> A1 .. A30 with every Ai -> ai | ε: one run, 4k - 3 tree rules.
  std::vector<Rule> rules{Rule{0, {}}};
  for (uint32_t i = 1; i <= 30; ++i) {
    rules[0].rhs.push_back(nonterminal_symbol(i));
    rules.push_back(Rule{i, {terminal_symbol(i)}});
    rules.push_back(Rule{i, {}});
  }
  auto out = inline_ok(rules);
  EXPECT_LT(out.size(), 250u);
  // Strings up to length 3 agree (the empty string is gone).
  auto before = testing::enumerate_strings(rules, 0, 3);
  before.erase("");
  EXPECT_EQ(testing::enumerate_strings(out, 0, 3), before);
}

TEST(NullInliningTest, RefusesMoreThanTwentyNullablePositions) {
  std::vector<Rule> rules;
  Rule big{0, {}};
  for (int i = 0; i < 21; ++i) {
    big.rhs.push_back(nonterminal_symbol(1));
    big.rhs.push_back(terminal_symbol(0));
  }
  rules.push_back(big);
  rules.push_back(Rule{1, {terminal_symbol(1)}});
  rules.push_back(Rule{1, {}});
  auto out = inline_null_productions(rules, 2);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), Error::compilation(
                             "production for NT 0 has 21 nullable positions; refusing power-set"));
  // normalize_dynamic_glr_grammar passes the refusal on and leaves the rules.
  auto copy = rules;
  auto dyn = normalize_dynamic_glr_grammar(copy, 0);
  ASSERT_FALSE(dyn.has_value());
  EXPECT_EQ(dyn.error(), out.error());
  EXPECT_EQ(copy, rules);
}

TEST(NullInliningTest, PowerSetTotalIsBounded) {
  // 8 productions with 20 isolated nullable positions each: 8 * 2^20 variants.
  std::vector<Rule> rules;
  for (uint32_t a = 0; a < 8; ++a) {
    Rule r{a, {}};
    for (int i = 0; i < 20; ++i) {
      r.rhs.push_back(nonterminal_symbol(8));
      r.rhs.push_back(terminal_symbol(0));
    }
    rules.push_back(r);
  }
  rules.push_back(Rule{8, {terminal_symbol(1)}});
  rules.push_back(Rule{8, {}});
  try {
    (void)inline_null_productions(rules, 9);
    ADD_FAILURE() << "expected a resource limit";
  } catch (const invariant::CompilationResourceLimit& e) {
    EXPECT_NE(e.message.find("rule variants"), std::string::npos) << e.message;
  }
}

TEST(NullInliningTest, NullableRuns) {
  // 'N' a nullable nonterminal (id 1), 'M' a non-nullable one (id 2), 't' a terminal.
  struct Case {
    const char* rhs;
    std::vector<std::pair<size_t, size_t>> runs;
  };
  const Case cases[] = {
      {"", {}},
      {"N", {}},
      {"NtN", {}},
      {"NN", {{0, 1}}},
      {"tNNNt", {{1, 3}}},
      {"NNMNNN", {{0, 1}, {3, 5}}},
      {"tNtNN", {{3, 4}}},
  };
  const std::set<uint32_t> nullable{1};
  for (const Case& c : cases) {
    std::vector<Symbol> rhs;
    for (const char* p = c.rhs; *p != '\0'; ++p) {
      rhs.push_back(*p == 't' ? Symbol::terminal(1) : Symbol::nonterminal(*p == 'N' ? 1 : 2));
    }
    EXPECT_EQ(find_nullable_runs(rhs, nullable), c.runs) << c.rhs;
  }
}

TEST(NullInliningTest, ProfileLinesWhenPresent) {
  test_support::ScopedEnv env("ZORVANE_PROFILE_COMPILE", "0");
  ::testing::internal::CaptureStderr();
  (void)inline_ok(parse_rules("A -> B C d; B -> b | ; C -> c | ", "ABC"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zorvane-profile] inline_null_productions stage=compress_run_scan ms="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("rules_before=5 rules_after=10 preprocessed_rules=12 output_rules=10\n"),
            std::string::npos)
      << err;
}

TEST(RuleDedupTest, Cases) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"A -> x | x", "A -> x"},
      {"A -> B c | d c; B -> d", "A -> B c; B -> d"},
      {"A -> B c | d c; B -> d | e", "A -> B c | d c; B -> d | e"},
      {"A -> x; B -> x", "A -> x; B -> x"},
      {"A -> B | C | B; B -> C; C -> B", "A -> B | C; B -> C; C -> B"},
      // B -> d twice is still a single production, and expands.
      {"A -> B c | d c; B -> d; B -> d", "A -> B c; B -> d"},
  };
  for (const Case& c : cases) {
    auto rules = parse_rules(c.input, "ABC");
    dedup_rules(rules);
    EXPECT_EQ(show(rules), show(parse_rules(c.expected, "ABC"))) << c.input;
  }
}

TEST(RuleDedupTest, LongExpansionsStayUnexpanded) {
  // B expands past 4096 symbols and stays; C still expands beside it.
  std::vector<Rule> rules = parse_rules("A -> B C | B c; C -> c", "ABC");
  rules.push_back(Rule{1, std::vector<Symbol>(5000, terminal_symbol(0))});
  dedup_rules(rules);
  EXPECT_EQ(rules.size(), 3u);
}

TEST(DynamicNormalizationTest, WorkedExample) {
  auto rules = parse_rules("N0 -> N1 x; N1 -> | y; N2 -> z");
  ASSERT_TRUE(normalize_dynamic_glr_grammar(rules, 0).has_value());
  EXPECT_EQ(show(rules), show(parse_rules("N0 -> x | N1 x; N1 -> y")));
  auto far = parse_rules("N0 -> a");
  ASSERT_TRUE(normalize_dynamic_glr_grammar(far, 9).has_value());
  EXPECT_TRUE(far.empty());
}

TEST(DynamicNormalizationTest, FreshIdsNeverTakeAnUnusedStart) {
  // Start 2 has no rules, so the language is empty; the optional run N1 N1
  // gets a fresh nonterminal, which must not be numbered 2.
  auto rules = parse_rules("N0 -> N1 N1 b; N1 -> a | ");
  ASSERT_TRUE(normalize_dynamic_glr_grammar(rules, 2).has_value());
  EXPECT_TRUE(rules.empty()) << show(rules);
}

}  // namespace
}  // namespace zorvane::glr

namespace zorvane::glr {
namespace {

TEST(RuleDedupTest, LongSingleProductionChainsNeedNoDeepStack) {
  // N1 -> N2 -> ... -> N20000 -> a, and N0 -> N1 | a: the chain flattens to
  // 20000 symbols' worth of nothing but "a", past no limit, without recursion.
  constexpr uint32_t kChain = 20000;
  std::vector<Rule> rules{Rule{0, {nonterminal_symbol(1)}}, Rule{0, {terminal_symbol(0)}}};
  for (uint32_t i = 1; i < kChain; ++i) rules.push_back(Rule{i, {nonterminal_symbol(i + 1)}});
  rules.push_back(Rule{kChain, {terminal_symbol(0)}});
  auto deduped = rules;
  dedup_rules(deduped);
  EXPECT_EQ(deduped.size(), rules.size() - 1);
  // A cycle closing the chain makes nothing expandable.
  rules.back() = Rule{kChain, {nonterminal_symbol(1)}};
  deduped = rules;
  dedup_rules(deduped);
  EXPECT_EQ(deduped.size(), rules.size());
}

}  // namespace
}  // namespace zorvane::glr
