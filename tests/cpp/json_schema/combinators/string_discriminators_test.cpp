// Singleton-string discriminators on loaded schema nodes: which nodes admit
// exactly one string, which objects carry one required tag, and when tagged
// objects merge into one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "zorvane/json_schema/combinators/string_discriminators.hpp"
#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {
namespace {

using namespace combinators;

SchemaDocument document(std::string_view text) {
  auto value = parse_schema_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto doc = load_document(*value);
  EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().text);
  return std::move(*doc);
}

Schema node(std::string_view text) { return document(text).root; }

std::vector<Schema> branches(std::string_view array_text) {
  return node(fmt::format(R"({{"anyOf": {}}})", array_text)).as_assertions()->any_of;
}

TEST(StringDiscriminators, SingletonLiterals) {
  struct Case {
    const char* schema;
    std::optional<std::string> any, unconstrained;
  };
  const Case cases[] = {
      {R"({"const": "a"})", "a", "a"},
      {R"({"enum": ["a"]})", "a", "a"},
      {R"({"type": "string", "const": "a"})", "a", "a"},
      {R"({"enum": ["a", "b"]})", std::nullopt, std::nullopt},
      {R"({"const": 1})", std::nullopt, std::nullopt},
      {R"({"const": "a", "minLength": 1})", std::nullopt, std::nullopt},
      {R"({"allOf": [{"const": "a"}, {"type": "string"}]})", "a", std::nullopt},
      {R"({"allOf": [{"const": "a"}, {"const": "b"}]})", std::nullopt, std::nullopt},
      // The node admits nothing: no literal (reading the enum alone would
      // admit "a").
      {R"({"const": 5, "enum": ["a"]})", std::nullopt, std::nullopt},
      {R"({"const": "b", "enum": ["a"]})", std::nullopt, std::nullopt},
      // A keyword beside the allOf could reject the literal.
      {R"({"type": "integer", "allOf": [{"const": "a"}]})", std::nullopt, std::nullopt},
      {R"({"const": "a", "not": {"const": "a"}})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    Schema s = node(c.schema);
    EXPECT_EQ(extract_singleton_string_literal(s), c.any);
    EXPECT_EQ(extract_unconstrained_singleton_string_literal(s), c.unconstrained);
  }
}

TEST(StringDiscriminators, RequiredTagOfAnObject) {
  auto tag = [](std::string_view text) {
    return required_singleton_string_discriminator_property(*node(text).as_assertions()->object);
  };
  EXPECT_EQ(tag(R"({"properties": {"k": {"const": "a"}, "x": {}}, "required": ["k"]})"),
            (std::pair<std::string, std::string>{"k", "a"}));
  EXPECT_FALSE(tag(R"({"properties": {"k": {"const": "a"}}})"));  // not required
  EXPECT_FALSE(tag(R"({"properties": {"k": {"const": "a"}, "j": {"const": "b"}}, "required": ["k", "j"]})"));
  EXPECT_FALSE(tag(R"({"properties": {"k": {"const": "a"}}, "required": ["k", "undeclared"]})"));
  EXPECT_FALSE(tag(R"({"properties": {"k": {"const": "a"}}, "required": ["k"], "minProperties": 1})"));
}

std::string tagged(const char* tag, const char* x_schema = R"({"type": "integer"})",
                   const char* extra = "") {
  return fmt::format(R"({{"type": "object", "properties": {{"x": {}, "kind": {{"const": "{}"}}}},
                         "required": ["kind"]{}}})",
                     x_schema, tag, extra);
}

TEST(StringDiscriminators, OneOfObjectMerge) {
  const SchemaDocument doc = document("{}");
  Lowerer lowerer(doc, JsonSchemaConfig{});
  auto merge = [&](const std::vector<std::string>& items) {
    std::string list = "[";
    for (size_t i = 0; i < items.size(); ++i) list += (i ? ", " : "") + items[i];
    auto result = lowerer.try_merge_singleton_string_discriminator_one_of_objects(branches(list + "]"));
    EXPECT_TRUE(result.has_value());
    return result ? *result : std::nullopt;
  };
  auto merged = merge({tagged("a"), tagged("b"), tagged("c")});
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->properties.size(), 2u);
  const SchemaAssertions& kind = *merged->properties[1].schema.as_assertions();
  ASSERT_TRUE(kind.enum_values.has_value());
  std::vector<std::string> literals;
  for (const JsonValue& v : *kind.enum_values) literals.push_back(v.string_value());
  EXPECT_EQ(literals, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(kind.types, std::vector<SchemaType>{SchemaType::String});

  EXPECT_FALSE(merge({tagged("a"), tagged("a")}));                              // repeated tag
  EXPECT_FALSE(merge({tagged("a"), tagged("b", R"({"type": "string"})")}));     // x differs too
  EXPECT_FALSE(merge({tagged("a"), tagged("b", R"({"type": "integer"})", R"(, "additionalProperties": false)")}));
  EXPECT_FALSE(merge({tagged("a")}));                                           // one branch
  // Same properties in another order.
  EXPECT_FALSE(merge({tagged("a"), R"({"type": "object", "properties": {"kind": {"const": "b"}, "x": {"type": "integer"}},
                                       "required": ["kind"]})"}));
  // A `not` on a branch has no place in the merged object.
  EXPECT_FALSE(merge({tagged("a"), tagged("b", R"({"type": "integer"})", R"(, "not": {"required": ["x"]})")}));
  // A tag and a nested object that differs by a tag too: two differences.
  auto nested = [](const char* tag, const char* inner) {
    return fmt::format(R"({{"type": "object", "properties": {{"kind": {{"const": "{}"}},
        "meta": {{"type": "object", "properties": {{"v": {{"const": "{}"}}}}, "required": ["v"]}}}},
        "required": ["kind", "meta"]}})",
                       tag, inner);
  };
  EXPECT_FALSE(merge({nested("a", "1"), nested("b", "2")}));
  EXPECT_TRUE(merge({nested("a", "1"), nested("b", "1")}));
}

TEST(StringDiscriminators, RequiredSingletonPropertyMerge) {
  auto merge = [](std::string_view list) { return try_merge_required_singleton_property_one_of_objects(branches(list)); };
  EXPECT_TRUE(merge(fmt::format("[{}, {}]", tagged("a"), tagged("b"))));
  // Two required literal properties, both distinct: which one tags is unclear.
  EXPECT_FALSE(merge(R"([{"properties": {"k": {"const": "a"}, "j": {"const": "x"}}, "required": ["k", "j"]},
                         {"properties": {"k": {"const": "b"}, "j": {"const": "y"}}, "required": ["k", "j"]}])"));
}

TEST(StringDiscriminators, ObjectChoiceBranches) {
  EXPECT_TRUE(object_choice_branches_have_singleton_discriminator(
      branches(fmt::format("[{}, {}]", tagged("a"), tagged("b")))));
  EXPECT_FALSE(object_choice_branches_have_singleton_discriminator(
      branches(fmt::format("[{}, {}]", tagged("a"), tagged("a")))));
  EXPECT_FALSE(object_choice_branches_have_singleton_discriminator({}));
  EXPECT_TRUE(singleton_string_literals_are_distinct({}));
}

}  // namespace
}  // namespace zorvane::json_schema
