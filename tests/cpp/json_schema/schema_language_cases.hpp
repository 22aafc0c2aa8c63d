// Test helper: schema texts lowered through the whole import, and tables of
// schemas with the instances the lowered grammar must accept and reject.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "json_schema/grammar_matcher.hpp"
#include "zorvane/json_schema/import.hpp"

namespace zorvane::json_schema {

inline std::expected<grammar::NamedGrammar, SchemaImportError> lower_text(std::string_view schema) {
  auto value = parse_schema_json(schema);
  EXPECT_TRUE(value.has_value()) << schema;
  if (!value) return std::unexpected(value.error());
  return schema_to_named_grammar(*value);
}

struct LanguageCase {
  const char* what;
  const char* schema;
  std::vector<const char*> valid;
  std::vector<const char*> invalid;
};

// Every case lowers, and its grammar accepts exactly the listed instances.
inline void expect_languages(std::span<const LanguageCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = lower_text(c.schema);
    ASSERT_TRUE(g.has_value()) << g.error().text;
    testing::GrammarMatcher m(std::move(*g));
    for (const char* t : c.valid) EXPECT_TRUE(m.accepts(t)) << t;
    for (const char* t : c.invalid) EXPECT_FALSE(m.accepts(t)) << t;
  }
}

}  // namespace zorvane::json_schema
