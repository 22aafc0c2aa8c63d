// The conformance table (conformance_*.json): real-world-shaped schemas
// using the keywords lowered so far, with valid, invalid and non-canonical
// instances. Here each schema goes through the dynamic-road entry and the
// preparation, lowers to the flat grammar, and the prepared grammar accepts
// exactly the valid texts.
// check_conformance_verdicts.py confirms the verdicts with a validator.
#include <gtest/gtest.h>

#include "json_schema/conformance_table.hpp"
#include "json_schema/grammar_matcher.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/json_writer.hpp"
#include "zorvane/json_schema/prepare.hpp"

namespace zorvane::json_schema {
namespace {

std::vector<std::string> texts(const JsonValue& c, std::string_view key) {
  std::vector<std::string> out;
  if (const JsonValue* list = c.find(key)) {
    for (const auto& t : list->items()) out.push_back(t.string_value());
  }
  return out;
}

TEST(JsonSchemaConformance, TableAtGrammarLevel) {
  const std::vector<JsonValue> cases = load_conformance_table(ZORVANE_JSON_SCHEMA_CASES_DIR);
  ASSERT_GE(cases.size(), 8u);
  for (auto mode : {JsonStringCompatMode::Standard, JsonStringCompatMode::Compat}) {
    CompatModeScope scope(mode);
    for (const JsonValue& c : cases) {
      const std::string& name = c.find("name")->string_value();
      SCOPED_TRACE(name);
      auto named = schema_to_named_grammar_for_runtime_dynamic(*c.find("schema"), false);
      ASSERT_TRUE(named.has_value()) << named.error().text;
      ASSERT_TRUE(prepare_named_grammar(*named).has_value());
      auto flat = grammar::lower(*named);
      ASSERT_TRUE(flat.has_value()) << flat.error().message();
      testing::GrammarMatcher language(std::move(*named));
      for (const auto& t : texts(c, "valid")) EXPECT_TRUE(language.accepts(t)) << t;
      for (const auto& t : texts(c, "invalid")) EXPECT_FALSE(language.accepts(t)) << t;
      for (const auto& t : texts(c, "noncanonical")) EXPECT_FALSE(language.accepts(t)) << t;
    }
  }
}

}  // namespace
}  // namespace zorvane::json_schema
