#include "zorvane/glr/analysis/normalizer.hpp"

#include <gtest/gtest.h>

#include "glr/analysis/grammar_text.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/error/catch.hpp"
#include "zorvane/glr/analysis/hidden_left_recursion.hpp"
#include "zorvane/glr/analysis/normalizer_reference.hpp"
#include "zorvane/glr/analysis/right_recursion.hpp"

namespace zorvane::glr::normalization {
namespace {

using testing::enumerate_strings;
using testing::parse_rules;
using testing::show;

TEST(NormalizerTypesTest, ViewNullableAndGraphs) {
  const std::vector<Rule> none;
  EXPECT_EQ(View(none).max_nt(), 0u);
  EXPECT_EQ(Nullable::compute(View(none)).flags.size(), 0u);
  auto g0 = BoundaryGraph::build(View(none), Nullable{}, false);
  EXPECT_EQ(g0.successors.size(), 1u);
  EXPECT_FALSE(g0.has_indirect_cycle());

  auto no_null = parse_rules("A -> a B; B -> b", "AB");
  EXPECT_EQ(Nullable::compute(View(no_null)).flags.size(), 0u);

  auto self = parse_rules("A -> A", "AB");
  EXPECT_FALSE(BoundaryGraph::build(View(self), Nullable{}, false).has_indirect_cycle());
  auto pair = parse_rules("A -> B; B -> A", "AB");
  auto g = BoundaryGraph::build(View(pair), Nullable{}, false);
  EXPECT_TRUE(g.has_indirect_cycle());
  EXPECT_EQ(g.first_indirect_cycle(), (std::vector<uint32_t>{0, 1}));

  // Left graph of A -> N B x: with N nullable both edges, else only A -> N.
  auto nb = parse_rules("A -> N B x; N -> ; N -> n; B -> b", "ABN");
  auto nullable = Nullable::compute(View(nb));
  EXPECT_EQ(nullable.count, 1u);
  auto gl = BoundaryGraph::build(View(nb), nullable, false);
  EXPECT_EQ(gl.successors[0], (std::vector<uint32_t>{2, 1}));
  auto nb2 = parse_rules("A -> N B x; N -> n; B -> b", "ABN");
  EXPECT_EQ(BoundaryGraph::build(View(nb2), Nullable::compute(View(nb2)), false).successors[0],
            (std::vector<uint32_t>{2}));

  // A view over listed positions, and a counter that counts repeats.
  auto bb = parse_rules("A -> B B; B -> ; C -> c", "ABC");
  const std::vector<uint32_t> positions{2, 0, 1};
  const View v(bb, positions);
  EXPECT_EQ(v[0].lhs, 2u);
  EXPECT_TRUE(Nullable::compute(v).contains(0));
}

TEST(NormalizerTypesTest, EditAndUnreachable) {
  auto rules = parse_rules("A -> a; B -> B; B -> b", "AB");
  Edit e(rules);
  e.push(Rule{0, {terminal_symbol(5)}});
  EXPECT_EQ(std::move(e).publish(), rules);  // identity order drops the push

  Edit f(rules);
  f.retain_non_reflexive_units();
  EXPECT_EQ(show(std::move(f).publish()), show(parse_rules("A -> a; B -> b", "AB")));

  auto r = parse_rules("A -> C x; B -> b", "ABC");
  remove_unreachable_owned(r, 0);  // C has no rules, still fine
  EXPECT_EQ(show(r), show(parse_rules("A -> C x", "ABC")));
  auto s = parse_rules("A -> a", "AB");
  remove_unreachable_owned(s, 1);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(has_indirect_left_recursion(parse_rules("A -> B a; B -> A b | c", "AB")));
  EXPECT_FALSE(has_indirect_left_recursion(parse_rules("A -> A a | c", "AB")));
}

TEST(RightRecursionTest, WorkedExamples) {
  struct Case {
    const char* input;
    const char* expected;
    bool clean;
  };
  const Case cases[] = {
      {"A -> a A | b", "A -> b | N7 b; N7 -> a | N7 a", true},
      {"A -> x A | y A", "N7 -> x | y | N7 x | N7 y", true},
      {"A -> A", "N7 -> | N7", true},
      {"A -> a B | c; B -> b A", "B -> b A; A -> c | N7 c; N7 -> a b | N7 a b", true},
      {"A -> a B; B -> b", "A -> a B; B -> b", true},
  };
  for (const Case& c : cases) {
    auto rules = parse_rules(c.input, "AB");
    uint32_t next = 7;
    const bool clean = eliminate_right_recursion(rules, [&] { return next++; });
    EXPECT_EQ(clean, c.clean) << c.input;
    EXPECT_EQ(show(rules), show(parse_rules(c.expected, "AB"))) << c.input;
  }
}

TEST(RightRecursionTest, LooksThroughNullableSuffixesOnly) {
  // A -> a B N with N nullable: B is found behind N. A -> a B c is not
  // looked at past c.
  auto rules = parse_rules("A -> a B N | a B c; B -> b A; N -> | n", "ABN");
  Edit edit(rules);
  const Nullable nullable = Nullable::compute(edit.view());
  inline_right_end(edit, 0, 1, nullable);
  EXPECT_EQ(show(std::move(edit).publish()),
            show(parse_rules("A -> a b A N | a B c; B -> b A; N -> | n", "ABN")));
}

TEST(RightRecursionTest, InliningLimitLeavesTheResultUnclean) {
  // Each inlining of B into A's right end brings B back: A -> a B, B -> b A | b B.
  auto rules = parse_rules("A -> a B | c; B -> b A | d B | e", "AB");
  uint32_t next = 9;
  EXPECT_FALSE(eliminate_right_recursion(rules, [&] { return next++; }));
}

TEST(HiddenLeftRecursionTest, WorkedExample) {
  Edit edit(parse_rules("A -> B x | a; B -> A y | b", "AB"));
  EXPECT_TRUE(eliminate_hidden_left_recursion(edit));
  EXPECT_EQ(show(std::move(edit).publish()),
            show(parse_rules("A -> a; B -> b; A -> b x | A y x; B -> a y | B x y", "AB")));

  Edit direct(parse_rules("A -> A x | a", "AB"));
  EXPECT_FALSE(eliminate_hidden_left_recursion(direct));
}

TEST(HiddenLeftRecursionTest, InnerCycleAvoidingTheRuleKeepsItsStrings) {
  // Expanding A -> B w along B -> D x -> B y meets B again; dropping that
  // path would lose "b y x w".
  const auto input = parse_rules("A -> B w | a; B -> D x | b; D -> B y | A z", "ABD");
  Edit edit(input);
  EXPECT_TRUE(eliminate_hidden_left_recursion(edit));
  auto out = std::move(edit).publish();
  EXPECT_FALSE(has_indirect_left_recursion(out)) << show(out);
  for (uint32_t nt = 0; nt < 3; ++nt) {
    auto before = enumerate_strings(input, nt, 7);
    EXPECT_TRUE(before.contains("byxw") || nt != 0);
    EXPECT_EQ(enumerate_strings(out, nt, 7), before) << "nonterminal " << nt << "\n" << show(out);
  }
}

TEST(HiddenLeftRecursionTest, NullablePrefixKeepsTheRule) {
  // A -> N B x with N nullable: A -> B x and the expansions are added, and
  // the rule stays, since "n b x" needs it.
  const auto input = parse_rules("A -> N B x | a; B -> A y | b; N -> | n", "ABN");
  Edit edit(input);
  EXPECT_TRUE(eliminate_hidden_left_recursion(edit));
  auto out = std::move(edit).publish();
  EXPECT_NE(show(out).find("N0 -> N1 T23\n"), std::string::npos) << show(out);
  EXPECT_EQ(enumerate_strings(out, 0, 6), enumerate_strings(input, 0, 6));
}

TEST(DedupEditTest, Cases) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"A -> B c | d c; B -> d", "A -> B c; B -> d"},
      {"A -> B c | d c; B -> d | e", "A -> B c | d c; B -> d | e"},
      {"A -> x | x; C -> x", "A -> x; C -> x"},
      {"A -> B | C | B; B -> C; C -> B", "A -> B | C; B -> C; C -> B"},
  };
  for (const Case& c : cases) {
    Edit edit(parse_rules(c.input, "ABC"));
    dedup_edit(edit);
    EXPECT_EQ(show(std::move(edit).publish()), show(parse_rules(c.expected, "ABC"))) << c.input;
  }
}

TEST(NormalizerTest, EnvEnabledReader) {
  const char* kName = "ZORVANE_TEST_NORMALIZER_SWITCH";
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {"", false},   {"0", false},     {"off", false},
                        {"1", true},      {"on", true},  {" Yes ", true},  {"TRUE", true},
                        {"yess", false}};
  for (const Case& c : cases) {
    test_support::ScopedEnv env(kName, c.value);
    EXPECT_EQ(env_enabled(kName), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(NormalizerTest, FastPathAndEmptyInput) {
  std::vector<Rule> empty;
  ASSERT_TRUE(normalize_grammar(empty, 0).has_value());
  EXPECT_TRUE(empty.empty());
  // Duplicates and A -> A go, unreachable rules go.
  auto rules = parse_rules("S -> a | a | S; A -> b", "SA");
  ASSERT_TRUE(normalize_grammar(rules, 0).has_value());
  EXPECT_EQ(show(rules), show(parse_rules("S -> a", "SA")));
}

TEST(NormalizerTest, ProfileLines) {
  test_support::ScopedEnv env("ZORVANE_PROFILE_COMPILE", "0");
  auto rules = parse_rules("S -> a S | b", "S");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(normalize_grammar(rules, 0).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zorvane-profile] normalize_grammar stage=eliminate_right_recursion "
                     "iteration=1 ms="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("stage=fixed_point_iteration_total iteration=1"), std::string::npos) << err;
}

TEST(NormalizerTest, RefusalIsPassedOn) {
  std::vector<Rule> rules{Rule{0, {}}, Rule{1, {terminal_symbol(1)}}, Rule{1, {}}};
  for (int i = 0; i < 21; ++i) {
    rules[0].rhs.push_back(nonterminal_symbol(1));
    rules[0].rhs.push_back(terminal_symbol(0));
  }
  auto copy = rules;
  auto r = normalize_grammar(copy, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "production for NT 0 has 21 nullable positions; refusing power-set");
  EXPECT_EQ(copy, rules);
}

}  // namespace
}  // namespace zorvane::glr::normalization

namespace zorvane::glr::normalization {
namespace {

TEST(NormalizerTest, RunawayGrowthEndsInTheResourceLimitError) {
  // Right-end inlining keeps finding new cycles here; the rules grow until
  // the cap, which the compile entry reports as an error instead of hanging
  // or exhausting memory.
  auto rules = parse_rules("S -> B | ; A -> c | a A | B; B -> B b | B c A", "SAB");
  auto result = error::catch_internal_invariant([&] { return normalize_grammar(rules, 0); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Compilation);
  EXPECT_TRUE(result.error().message().starts_with("resource limit exceeded: grammar normalisation"))
      << result.error().message();
}

}  // namespace
}  // namespace zorvane::glr::normalization

namespace zorvane::glr::normalization_reference {
namespace {

TEST(ReferenceNormalizerTest, ProfileOfAGrammarInNormalForm) {
  test_support::ScopedEnv env("ZORVANE_PROFILE_COMPILE_SUMMARY", "");
  auto rules = testing::parse_rules("S -> S a | b | A c; A -> d", "SA");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(normalize_grammar(rules, 0).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("stage=clone_snapshot iteration=1 "), std::string::npos) << err;
  EXPECT_EQ(err.find("iteration=2"), std::string::npos) << err;
  EXPECT_NE(err.find(" phase=post_loop skipped=nullable_eliminated\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" phase=final skipped=post_inline_unchanged\n"), std::string::npos) << err;
  EXPECT_EQ(testing::show(rules),
            testing::show(testing::parse_rules("S -> S a | b | A c; A -> d", "SA")));

  // Indirect left recursion: one helper-counter line per sweep.
  auto indirect = testing::parse_rules("S -> A a | b; A -> S c | d", "SA");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(normalize_grammar(indirect, 0).has_value());
  const std::string sweeps = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(sweeps.find("stage=hidden_left_recursion_helper_counters iteration=1 "),
            std::string::npos)
      << sweeps;
  EXPECT_NE(sweeps.find(" rhs_lhs_bucket_count=2 rhs_total_entries=4 "), std::string::npos)
      << sweeps;
}

}  // namespace
}  // namespace zorvane::glr::normalization_reference
