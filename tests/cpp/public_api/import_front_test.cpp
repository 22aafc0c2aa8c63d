// The import front: the end-token start rule, placeholder ids, parse-step
// error kinds and the single-alternative dynamic import.
#include "zorvane/public_api/import_front.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/scoped_env.hpp"

namespace zorvane::public_api {
namespace {

using grammar::GrammarExpr;
using grammar::NamedGrammar;
using grammar::NamedRule;

NamedGrammar two_rule_grammar() {
  NamedGrammar g;
  g.rules.push_back(NamedRule{"s", GrammarExpr::ref("A"), false, false});
  g.rules.push_back(NamedRule{"A", GrammarExpr::literal(std::string_view("a")), true, false});
  g.start = "s";
  return g;
}

vocab::Vocab vocab_with_ids(std::vector<uint32_t> ids, std::vector<uint32_t> exact = {}) {
  std::vector<vocab::TokenBytes> pairs;
  for (uint32_t id : ids) pairs.emplace_back(id, std::vector<uint8_t>{'x'});
  return vocab::Vocab::new_with_exact_token_ids(std::move(pairs), exact);
}

TEST(EndTokenChoice, StartRuleNamesAndTokens) {
  NamedGrammar g = two_rule_grammar();
  append_end_token_choice(g, {});
  EXPECT_EQ(g, two_rule_grammar());

  const std::vector<uint32_t> repeated{7, 3, 7};
  append_end_token_choice(g, repeated);
  ASSERT_EQ(g.rules.size(), 3u);
  EXPECT_EQ(g.start, "__zorvane_start_with_end_token");
  std::vector<GrammarExpr> body;
  body.push_back(GrammarExpr::ref("s"));
  body.push_back(GrammarExpr::choice({GrammarExpr::special_token(3), GrammarExpr::special_token(7)}));
  EXPECT_EQ(g.rules.back(), (NamedRule{g.start, GrammarExpr::sequence(std::move(body)), false, false}));

  // Taken names move the counter on; a single token stands alone.
  NamedGrammar h = two_rule_grammar();
  h.rules.push_back(NamedRule{"__zorvane_start_with_end_token", GrammarExpr::epsilon(), false, false});
  h.rules.push_back(NamedRule{"__zorvane_start_with_end_token_2", GrammarExpr::epsilon(), true, false});
  const std::vector<uint32_t> one{9};
  append_end_token_choice(h, one);
  EXPECT_EQ(h.start, "__zorvane_start_with_end_token_3");
  const auto* seq = h.rules.back().expr.as<GrammarExpr::SequenceNode>();
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(seq->items.at(1), GrammarExpr::special_token(9));
}

TEST(PlaceholderIds, BaseRuleAndAvoiding) {
  EXPECT_EQ(first_external_placeholder_token_id(vocab_with_ids({})).value(), 0u);
  EXPECT_EQ(first_external_placeholder_token_id(vocab_with_ids({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})).value(),
            10u);
  EXPECT_EQ(first_external_placeholder_token_id(vocab_with_ids({0, 1, 2, 3, 4, 6, UINT32_MAX})).value(),
            5u);
  const std::vector<uint32_t> avoid{10, 11};
  EXPECT_EQ(external_placeholder_token_id_avoiding(vocab_with_ids({0, 9}, {12}), avoid).value(), 13u);
}

TEST(ParseSteps, ErrorsAreGrammarParse) {
  auto bad = parse_zorv_to_named("start s; nt s ::= ;;");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::GrammarParse);
  EXPECT_EQ(parse_lark_to_named("start: (").error().kind(), ErrorKind::GrammarParse);
  auto lowered = lower_factored_named_grammar("start s; nt s ::= 'a' 'b';", &parse_zorv_to_named,
                                              nullptr, {});
  ASSERT_TRUE(lowered) << lowered.error();
}

TEST(ImportPhases, FailedStepPrintsNoEndLine) {
  test_support::ScopedEnv on("ZORVANE_PROFILE_COMPILE_SUMMARY", "1");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(lower_factored_named_grammar("start s; nt s ::=", &parse_zorv_to_named, nullptr, {}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zorvane/profile][import-phase-start] name=lower_factored_named_grammar\n"
            "[zorvane/profile][import-phase-start] name=parse_named\n");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(lower_factored_named_grammar("start s; nt s ::= 'a';", &parse_zorv_to_named, nullptr, {}));
  const std::string lines = testing::internal::GetCapturedStderr();
  // Lowering's own profile lines may sit between; the phases end in order.
  const auto lower_end = lines.find("[import-phase-end] name=ast_lower elapsed_ms=");
  const auto outer_end = lines.find("[import-phase-end] name=lower_factored_named_grammar elapsed_ms=");
  ASSERT_NE(lower_end, std::string::npos) << lines;
  ASSERT_NE(outer_end, std::string::npos) << lines;
  EXPECT_LT(lower_end, outer_end);
}

TEST(DynamicAlternatives, OneGrammarWithEndTokens) {
  const std::vector<uint32_t> end{4};
  auto alts = dynamic_named_alternatives("start s; nt s ::= 'a' | 'b';", &parse_zorv_to_named,
                                         nullptr, end);
  ASSERT_TRUE(alts) << alts.error();
  ASSERT_EQ(alts->size(), 1u);
  EXPECT_EQ(alts->front().start, "__zorvane_start_with_end_token");
  EXPECT_FALSE(dynamic_named_alternatives("start s; nt s ::= ", &parse_zorv_to_named, nullptr, end));
}

}  // namespace
}  // namespace zorvane::public_api
