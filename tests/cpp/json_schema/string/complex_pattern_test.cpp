#include <gtest/gtest.h>

#include "zorvane/json_schema/string/complex_pattern.hpp"
#include "zorvane/regex/parser.hpp"

namespace zorvane::json_schema {
namespace {

using regex::Hir;

Hir parsed(std::string_view p) { return *regex::parse(p); }

std::optional<ComplexPatternPlan> plan_of(std::string_view p, uint64_t min = 0,
                                          std::optional<uint64_t> max = std::nullopt) {
  auto r = analyze_complex_anchored_pattern(p, min, max);
  EXPECT_TRUE(r.has_value()) << p;
  return r ? *r : std::nullopt;
}

const CountedPatternBranch& counted(const ComplexPatternPlan& plan, size_t i) {
  return std::get<CountedPatternBranch>(plan.branches.at(i));
}

TEST(ComplexPattern, CountsAndChunkSizes) {
  const struct {
    const char* pattern;
    uint64_t count, chunk;  // count 0: no plan
  } cases[] = {
      {"^(?:[a-z]+,){0,64}$", 64, 8},   // 4 nodes x 64 = 256 > 255
      {"^(?:[a-z]+,){0,63}$", 0, 0},    // 252
      {"^(?:[a-z]+,){0,20}$", 0, 0},    // below 24
      {"^(?:[a-z]+,){0,300}$", 300, 10},
      {"^(?:[a-z]{1,2}.){0,24}x?$", 0, 0},
      {"^(?:(?:[a-z]|bc)(?:[a-z]|bc)(?:[a-z]|bc)(?:[a-z]|bc)){0,24}$", 24, 8},
      {"^(?:[a-z]{3}){0,999}$", 0, 0},  // fixed-length unit
      {"^(?:[a-z]+,){1,64}$", 0, 0},    // minimum above 0
      {"^(?:[a-z]+,){0,64}", 0, 0},     // not anchored at the end
  };
  for (const auto& c : cases) {
    auto plan = plan_of(c.pattern);
    ASSERT_EQ(plan.has_value(), c.count != 0) << c.pattern;
    if (!plan) continue;
    ASSERT_EQ(plan->branches.size(), 1u);
    EXPECT_EQ(counted(*plan, 0).count, c.count) << c.pattern;
    EXPECT_EQ(counted(*plan, 0).chunk_size, c.chunk) << c.pattern;
  }
}

TEST(ComplexPattern, PrefixSuffixAndBranches) {
  auto plan = plan_of(R"(^x(?:ab|c)(?:[0-9]+\.){0,80}y$)");
  ASSERT_TRUE(plan.has_value());
  const auto& b = counted(*plan, 0);
  EXPECT_EQ(b.prefix, parsed("x(?:ab|c)"));
  EXPECT_EQ(b.unit, parsed(R"([0-9]+\.)"));
  EXPECT_EQ(b.suffix, parsed("y"));
  EXPECT_EQ(b.count, 80u);
  // Two long repetitions in one branch: ambiguous.
  EXPECT_FALSE(plan_of("^(?:[a-z]+,){0,64}(?:[0-9]+;){0,64}$").has_value());
  // A passthrough branch beside a counted one; the unbounded counted branch
  // refuses any maximum and the empty first branch any minimum.
  const char* two = "^a$|^(?:[a-z]+ ){0,99}$";
  plan = plan_of(two);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(std::get<Hir>(plan->branches[0]), parsed("a"));
  EXPECT_EQ(counted(*plan, 1).count, 99u);
  EXPECT_EQ(counted(*plan, 1).chunk_size, 8u);
  EXPECT_FALSE(plan_of(two, 1).has_value());
  EXPECT_FALSE(plan_of(two, 0, 10000).has_value());
  // Bounded branches pass a maximum that covers them.
  EXPECT_TRUE(plan_of("^(?:[a-z]{1,2},){0,64}$", 0, 192).has_value());
  EXPECT_FALSE(plan_of("^(?:[a-z]{1,2},){0,64}$", 0, 191).has_value());
  EXPECT_FALSE(plan_of("^a$|(?:[a-z]+ ){0,99}$").has_value());
  auto bad = analyze_complex_anchored_pattern("(", 0, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text.starts_with("invalid string pattern \"(\": "));
}

TEST(ComplexPattern, Helpers) {
  EXPECT_EQ(hir_node_count(parsed("(?:[a-z]+,)")), 4u);
  EXPECT_EQ(decoded_char_bounds(parsed("é(?:ab)*")), (CharBounds{1, std::nullopt}));
  EXPECT_EQ(decoded_char_bounds(parsed("(?:a{0}){0,}")), (CharBounds{0, 0}));
  EXPECT_EQ(decoded_char_bounds(parsed("a|bcd")), (CharBounds{1, 3}));
  EXPECT_TRUE(repetition_is_complex(1000000000000ull, parsed("a+")));
  EXPECT_FALSE(repetition_is_complex(1000000000000ull, parsed("ab")));
}

}  // namespace
}  // namespace zorvane::json_schema
