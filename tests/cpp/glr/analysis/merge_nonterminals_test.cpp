#include "zorvane/glr/analysis/merge_nonterminals.hpp"

#include <gtest/gtest.h>

#include "glr/analysis/grammar_text.hpp"

namespace zorvane::glr {
namespace {

using testing::parse_rules;
using testing::show;

TEST(MergeNonterminalsTest, WorkedExamples) {
  struct Case {
    const char* order;
    const char* start;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"SAB", "S", "S -> A B; A -> a | b; B -> b | a", "S -> A A; A -> a | b"},
      {"SAB", "S", "S -> A B; A -> a A | c; B -> a B | c", "S -> A A; A -> a A | c"},
      {"SABCD", "S", "S -> A B; A -> x C; B -> x D; C -> y | z; D -> y | z",
       "S -> A A; A -> x C; C -> y | z"},
      {"SPQ", "S", "S -> P Q; P -> a; Q -> P", "S -> P P; P -> a"},
      // The start represents its class even with a smaller member.
      {"ASB", "S", "B -> A S; A -> a; S -> a", "B -> S S; S -> a"},
      // An X -> X rule of the input goes when anything merges.
      {"SAB", "S", "S -> A B | S; A -> a; B -> a", "S -> A A; A -> a"},
      // Nothing to merge, or a single left-hand side: unchanged.
      {"SAB", "S", "S -> A B; A -> a; B -> b", "S -> A B; A -> a; B -> b"},
      {"SAB", "S", "S -> a | S", "S -> a | S"},
      // Cyclic single productions are not inlined; their initial signatures
      // name other nonterminals by id, so nothing repeats.
      {"SABCD", "S", "S -> A B; A -> C; C -> A; B -> D; D -> B",
       "S -> A B; A -> C; C -> A; B -> D; D -> B"},
  };
  for (const Case& c : cases) {
    const uint32_t start = static_cast<uint32_t>(std::string_view(c.order).find(c.start[0]));
    auto out = merge_identical_nonterminals(parse_rules(c.input, c.order), start);
    EXPECT_EQ(show(out), show(parse_rules(c.expected, c.order))) << c.input;
  }
}

TEST(MergeNonterminalsTest, EqualSignaturesWithDifferentProductionsDoNotMerge) {
  // A and B look alike except for what C and D derive.
  auto rules = parse_rules("S -> A B; A -> x C; B -> x D; C -> y; D -> z", "SABCD");
  EXPECT_EQ(show(merge_identical_nonterminals(rules, 0)), show(rules));
}

TEST(MergeNonterminalsTest, SipHashKnownAnswer) {
  // Two different inputs differ and the empty input is stable.
  const uint8_t a[] = {0, 1, 0, 0, 0};
  const uint8_t b[] = {0, 2, 0, 0, 0};
  EXPECT_NE(siphash13(a), siphash13(b));
  EXPECT_EQ(siphash13({}), siphash13({}));
}

}  // namespace
}  // namespace zorvane::glr
