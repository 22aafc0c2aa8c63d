// Array lowering: item counts, tuples open and closed, and bounds nothing
// can meet, read as the language of the lowered document.
#include <gtest/gtest.h>

#include "json_schema/grammar_language.hpp"
#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/prepare.hpp"

namespace zorvane::json_schema {
namespace {

std::optional<LanguageMatcher> language_of(std::string_view schema) {
  CompatModeScope scope(JsonStringCompatMode::Standard);
  auto named = schema_to_named_grammar_for_runtime_dynamic(*parse_schema_json(schema), false);
  EXPECT_TRUE(named.has_value()) << schema << ": " << named.error().text;
  if (!named) return std::nullopt;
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

}  // namespace
}  // namespace zorvane::json_schema
