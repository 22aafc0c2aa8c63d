// The schema tests behind the variant automata (structural equality without
// locations, value identities, one-string enum tags) and the variant
// position queries.
#include <gtest/gtest.h>

#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/object/object_variants.hpp"

namespace zorvane::json_schema {
namespace {

Schema load_at(std::string_view text, std::string location = "#") {
  auto value = parse_schema_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto schema = load_schema_at(*value, location);
  EXPECT_TRUE(schema.has_value()) << text;
  return schema ? std::move(*schema) : Schema::make_false("#");
}

TEST(VariantSchemaHelpers, TagsAndIdentities) {
  struct Case {
    const char* schema;
    std::optional<std::string> tag;        // singleton_string_enum_value
    std::optional<std::string> plain_tag;  // plain_singleton_string_enum_value
    std::optional<std::string> identity;   // exact_property_value_identity
  };
  const Case cases[] = {
      {R"({"enum": ["a"]})", "a", std::nullopt, "string:\"a\""},
      {R"({"type": "string", "enum": ["a"]})", "a", "a", "string:\"a\""},
      {R"({"type": "string", "enum": ["a"], "minLength": 1})", "a", std::nullopt, std::nullopt},
      {R"({"type": "string", "enum": ["q\"\n"]})", "q\"\n", "q\"\n", "string:\"q\\\"\\n\""},
      {R"({"enum": ["a", "b"]})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"enum": [1]})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"const": "a"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"type": ["string", "null"], "enum": ["a"]})", "a", std::nullopt, std::nullopt},
      {R"({"enum": ["a"], "not": {"type": "null"}})", "a", std::nullopt, std::nullopt},
      {R"({"$ref": "#/$defs/A"})", std::nullopt, std::nullopt, "ref:#/$defs/A"},
      {"true", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    const Schema s = load_at(c.schema);
    EXPECT_EQ(singleton_string_enum_value(s), c.tag);
    EXPECT_EQ(plain_singleton_string_enum_value(s), c.plain_tag);
    EXPECT_EQ(exact_property_value_identity(s), c.identity);
  }
  // A present but empty type list (refused by the loader, made by merges)
  // is no string type: a tag but no plain tag.
  Schema empty_types = load_at(R"({"type": "null", "enum": ["a"]})");
  empty_types.as_assertions()->types->clear();
  EXPECT_EQ(singleton_string_enum_value(empty_types), "a");
  EXPECT_EQ(plain_singleton_string_enum_value(empty_types), std::nullopt);
  EXPECT_EQ(exact_property_value_identity(empty_types), "string:\"a\"");
}

TEST(VariantSchemaHelpers, StructuralEqualityIgnoresLocationsOnly) {
  const char* object = R"({"type": "object", "properties": {"a": {"type": "integer", "minimum": 1},
      "b": {"items": {"pattern": "x"}}}, "required": ["a", "b"], "additionalProperties": {"type": "null"},
      "anyOf": [{"required": ["a"]}], "not": {"const": 1}})";
  EXPECT_TRUE(schemas_structurally_equal(load_at(object, "#/$defs/A"), load_at(object, "#/properties/p")));
  // Required names compare as a set.
  EXPECT_TRUE(schemas_structurally_equal(load_at(R"({"required": ["a", "b"]})"),
                                         load_at(R"({"required": ["b", "a"]})")));
  const std::pair<const char*, const char*> different[] = {
      {R"({"enum": ["a"]})", R"({"type": "string", "enum": ["a"]})"},
      {R"({"$ref": "#/$defs/A"})", R"({"$ref": "#/$defs/B"})"},
      {R"({"minimum": 1})", R"({"minimum": 2})"},
      {R"({"properties": {"a": {}, "b": {}}})", R"({"properties": {"b": {}, "a": {}}})"},
      {R"({"additionalProperties": false})", R"({"additionalProperties": {}})"},
      {R"({"items": {"type": "string"}})", R"({"items": {"type": "null"}})"},
      {R"({"not": {"pattern": "a"}})", R"({"not": {"pattern": "b"}})"},
      {"true", "false"},
      {"true", "{}"},
  };
  for (const auto& [a, b] : different) {
    SCOPED_TRACE(std::string(a) + " vs " + b);
    EXPECT_FALSE(schemas_structurally_equal(load_at(a), load_at(b)));
  }
}

TEST(VariantRecords, PositionQueries) {
  auto item = [](const char* name, bool required) {
    return AnyOfFixedObjectItem{name, Schema::make_true("#"), std::nullopt, GrammarExpr::epsilon(), required};
  };
  AnyOfObjectVariant v;
  v.items = {item("a", false), item("b", true), item("c", false)};
  EXPECT_EQ(v.legal_next_keys(0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.legal_next_keys(1), (std::vector<std::string>{"b"}));
  EXPECT_EQ(v.legal_next_keys(2), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(v.legal_next_keys(3).empty());
  EXPECT_FALSE(v.close_allowed(0));
  EXPECT_FALSE(v.close_allowed(1));
  EXPECT_TRUE(v.close_allowed(2));
  EXPECT_TRUE(v.close_allowed(3));
  AnyOfFixedObjectVariant optional{{item("x", false), item("y", false)}};
  EXPECT_EQ(optional.legal_next_keys(0), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace zorvane::json_schema
