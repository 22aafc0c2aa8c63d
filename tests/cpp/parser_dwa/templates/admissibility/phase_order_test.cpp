// Phase order and template validation: the refusal texts, their precedence,
// the largest symbol and the alphabet check.
#include <gtest/gtest.h>

#include "parser_dwa/templates/admissibility/admissibility_test_support.hpp"
#include "zorvane/parser_dwa/templates/admissibility/validated_template.hpp"

namespace zorvane::parser_dwa::templates::admissibility {
namespace {

using testing::dfa;
using testing::Dfa;
using testing::push;

TEST(PhaseOrderTest, OrdersAndRefusals) {
  struct Case {
    const char* name;
    Dfa d;
    Phase phase;
    std::string error;
    std::vector<uint32_t> order;
    std::optional<uint32_t> max_symbol;
  };
  Dfa empty_nonzero;
  empty_nonzero.start_state = 2;
  Dfa start_outside = dfa(2, {});
  start_outside.start_state = 2;
  const std::vector<Case> cases{
      {"empty", Dfa{}, Phase::Pop, "", {}, std::nullopt},
      {"empty with start", empty_nonzero, Phase::Read, "empty Read DFA has nonzero start 2", {}, std::nullopt},
      {"start outside", start_outside, Phase::Push, "Push start 2 outside 2 states", {}, std::nullopt},
      {"wildcard only", dfa(2, {{0, 2147483646, 1}}), Phase::Pop, "", {0, 1}, std::nullopt},
      {"push symbol", dfa(2, {{0, push(5), 1}}), Phase::Push, "", {0, 1}, 5},
      {"read wildcard", dfa(2, {{0, 2147483646, 1}}), Phase::Read,
       "Read state 0 contains wrong-phase label 2147483646", {}, std::nullopt},
      {"push non-negative", dfa(2, {{0, 3, 1}}), Phase::Push, "Push state 0 contains wrong-phase label 3", {},
       std::nullopt},
      {"pop negative", dfa(2, {{1, push(3), 0}}), Phase::Pop, "Pop state 1 contains wrong-phase label -2147483645",
       {}, std::nullopt},
      {"missing target", dfa(2, {{1, 4, 7}}), Phase::Read, "Read state 1 targets missing state 7", {}, std::nullopt},
      {"cycle", dfa(2, {{0, 1, 1}, {1, 2, 0}}), Phase::Pop, "Pop template is cyclic", {}, std::nullopt},
      // Unreachable states are ordered too; FIFO from the sources in index order.
      {"fifo", dfa(4, {{2, 9, 1}, {0, 3, 1}, {1, 4, 3}}), Phase::Pop, "", {0, 2, 1, 3}, 9},
  };
  for (const Case& c : cases) {
    auto r = topological_order(c.d, c.phase);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->order, c.order) << c.name;
    EXPECT_EQ(r->max_symbol, c.max_symbol) << c.name;
  }
}

TEST(ValidatedTemplateTest, LinksSymbolsAndPrecedence) {
  artifact::CommitTemplateDfas empty;
  auto v = ValidatedTemplate::create(empty);
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(v->pop_order.empty());
  EXPECT_EQ(v->max_symbol, std::nullopt);
  EXPECT_TRUE(v->validate_alphabet(0));

  struct Case {
    const char* name;
    artifact::CommitTemplateDfas t;
    std::string error;
  };
  artifact::CommitTemplateDfas base;
  base.pop = dfa(2, {{0, 12, 1}});
  base.read = dfa(1, {});
  base.push = dfa(4, {{0, push(9), 1}});
  std::vector<Case> cases;
  {
    Case c{"too many links", base, "POP->PUSH has 3 links for 2 source states"};
    c.t.pop_to_push = {0u, std::nullopt, 1u};
    cases.push_back(c);
  }
  {
    Case c{"short table is fine", base, ""};
    c.t.pop_to_push = {1u};
    cases.push_back(c);
  }
  {
    Case c{"missing target", base, "READ->PUSH at state 1 targets missing state 5"};
    c.t.read = dfa(2, {});
    c.t.read_to_push = {std::nullopt, 5u};
    cases.push_back(c);
  }
  {
    Case c{"POP errors first", base, "Pop template is cyclic"};
    c.t.pop = dfa(1, {{0, 1, 0}});
    c.t.push = dfa(1, {{0, 3, 0}});
    c.t.pop_to_read = {4u};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    auto r = ValidatedTemplate::create(c.t);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.name;
  }
  auto ok = ValidatedTemplate::create(base);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->max_symbol, 12u);
  EXPECT_EQ(ok->validate_alphabet(12).error(), "template stack symbol 12 outside alphabet 12");
  EXPECT_TRUE(ok->validate_alphabet(13));
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates::admissibility
