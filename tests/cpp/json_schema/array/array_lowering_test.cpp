// Array lowering: item counts, tuples open and closed, and bounds nothing
// can meet, read as the language of the lowered document.
#include <gtest/gtest.h>

#include "json_schema/grammar_language.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/prepare.hpp"

namespace zorvane::json_schema {
namespace {

// The rule names the lowering made, to tell which array form it chose.
std::string rule_names_;

std::optional<LanguageMatcher> language_of(std::string_view schema) {
  CompatModeScope scope(JsonStringCompatMode::Standard);
  auto named = schema_to_named_grammar_for_runtime_dynamic(*parse_schema_json(schema), false);
  EXPECT_TRUE(named.has_value()) << schema << ": " << named.error().text;
  if (!named) return std::nullopt;
  rule_names_.clear();
  for (const auto& rule : named->rules) rule_names_ += rule.name + " ";
  EXPECT_TRUE(prepare_named_grammar(*named).has_value());
  auto resolved = grammar::resolved_named_terminal_exprs(*named);
  EXPECT_TRUE(resolved.has_value());
  return LanguageMatcher(inline_rule(named->rules, *resolved, GrammarExpr::ref("start"), 8));
}

TEST(ArrayLowering, LanguagesOfItemCountsAndTuples) {
  struct Case {
    const char* schema;
    std::vector<const char*> in, out;
  };
  const Case cases[] = {
      {R"({"type": "array", "items": {"type": "integer"}, "minItems": 2, "maxItems": 3})",
       {"[1, 2]", "[1, 2, 3]"},
       {"[]", "[1]", "[1, 2, 3, 4]", "[1,2]", "[1, \"a\"]"}},
      {R"({"type": "array", "items": {"type": "null"}, "minItems": 2})",
       {"[null, null]", "[null, null, null, null]"},
       {"[null]", "[]"}},
      {R"({"type": "array", "maxItems": 0})", {"[]"}, {"[1]", "[null]"}},
      {R"({"type": "array", "minItems": 3, "maxItems": 2})", {}, {"[]", "[1, 2]", "[1, 2, 3]"}},
      {R"({"type": "array", "prefixItems": [{"type": "integer"}, {"type": "boolean"}],
           "items": false, "minItems": 1})",
       {"[1]", "[1, true]"},
       {"[]", "[true]", "[1, true, 2]"}},
      {R"({"type": "array", "prefixItems": [{"type": "integer"}, {"type": "boolean"}],
           "items": {"type": "null"}})",
       {"[]", "[1]", "[1, true]", "[1, true, null, null]"},
       {"[1, null]", "[1, true, 2]"}},
      {R"({"type": "array", "prefixItems": [{"type": "integer"}, {"type": "boolean"}],
           "maxItems": 1})",
       {"[]", "[1]"},
       {"[1, true]"}},
      {R"({"type": "array", "prefixItems": [{"type": "integer"}], "items": false, "minItems": 2})",
       {},
       {"[]", "[1]", "[1, 2]"}},
      {R"({"type": "array", "prefixItems": [{"type": "integer"}], "minItems": 3, "maxItems": 4,
           "items": {"type": "boolean"}})",
       {"[1, true, false]", "[1, true, false, true]"},
       {"[1, true]", "[1, true, false, true, true]", "[1, 2, true]"}},
      // A large minimum is one counted entry (the same language).
      {R"({"type": "array", "items": {"type": "null"}, "minItems": 70})", {}, {"[null]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto language = language_of(c.schema);
    ASSERT_TRUE(language.has_value());
    for (const char* t : c.in) EXPECT_TRUE((*language)(t)) << t;
    for (const char* t : c.out) EXPECT_FALSE((*language)(t)) << t;
  }
  std::string items = "[null";
  for (int i = 1; i < 69; ++i) items += ", null";
  auto large = language_of(R"({"type": "array", "items": {"type": "null"}, "minItems": 70})");
  EXPECT_FALSE((*large)(items + "]"));  // 69 items
  EXPECT_TRUE((*large)(items + ", null]"));
  EXPECT_TRUE((*large)(items + ", null, null]"));
}

// Arrays of string items lexed as one token (the whole array) or one token
// per item (bracket or separator with the item), chosen by the item's length
// bound times the item count.
TEST(ArrayLowering, StringItemArraysAsTerminals) {
  struct Case {
    const char* schema;
    const char* form;  // a rule-name prefix the lowering must make, or "" for none
    std::vector<const char*> in, out;
  };
  const Case cases[] = {
      {R"({"type": "array", "items": {"type": "string", "pattern": "^[a-z]+$"}})",
       "unbounded_scalar_array", {"[]", "[\"ab\"]", "[\"a\", \"bc\", \"d\"]"},
       {"[\"A\"]", "[\"a\",\"b\"]", "[\"\"]", "[1]"}},
      {R"({"type": "array", "items": {"type": "string", "pattern": "^[a-z]+$"}, "minItems": 2})",
       "unbounded_scalar_array", {"[\"a\", \"b\"]", "[\"a\", \"b\", \"c\"]"}, {"[]", "[\"a\"]"}},
      {R"({"type": "array", "items": {"type": "string", "pattern": "^[a-z]{1,3}$"}, "maxItems": 2})",
       "bounded_scalar_array", {"[]", "[\"abc\"]", "[\"a\", \"b\"]"},
       {"[\"abcd\"]", "[\"a\", \"b\", \"c\"]"}},
      {R"({"type": "array", "items": {"type": "string", "pattern": "^[a-z]+$"}, "maxItems": 0})",
       "", {"[]"}, {"[\"a\"]"}},
      // 100 items of up to 100 characters: too large for one token.
      {R"({"type": "array", "items": {"type": "string", "pattern": "^[a-z]{1,100}$"},
           "maxItems": 100})",
       "contextual_array_first_item", {"[]", "[\"a\"]", "[\"ab\", \"c\"]"}, {"[\"\"]", "[\"a\",\"b\"]"}},
      {R"({"type": "array", "items": {"type": "string", "pattern": "^[a-z]{1,100}$"},
           "minItems": 1, "maxItems": 100})",
       "contextual_array_first_item", {"[\"a\"]"}, {"[]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto language = language_of(c.schema);
    ASSERT_TRUE(language.has_value());
    if (*c.form != 0) { EXPECT_NE(rule_names_.find(c.form), std::string::npos) << rule_names_; }
    for (const char* t : c.in) EXPECT_TRUE((*language)(t)) << t;
    for (const char* t : c.out) EXPECT_FALSE((*language)(t)) << t;
  }
  // Switched off (present with any value, "0" too), the per-item terminals
  // give way to the ordinary sequence of items, with the same language.
  test_support::ScopedEnv off("ZORVANE_DISABLE_CONTEXTUAL_ARRAY_TERMINALS", "0");
  auto language = language_of(cases[4].schema);
  ASSERT_TRUE(language.has_value());
  EXPECT_EQ(rule_names_.find("contextual_array"), std::string::npos) << rule_names_;
  EXPECT_TRUE((*language)("[\"ab\", \"c\"]"));
  EXPECT_FALSE((*language)("[\"a\",\"b\"]"));
}

}  // namespace
}  // namespace zorvane::json_schema
