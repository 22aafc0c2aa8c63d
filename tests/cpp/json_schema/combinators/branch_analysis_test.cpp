// Branch analyses on loaded schema nodes: vacuity, shape equivalence,
// families, literals, the two anyOf factorings and object coverage, as
// tables of schema texts; then anyOf schemas whose lowered grammar must
// accept and reject the listed instances.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "json_schema/schema_language_cases.hpp"
#include "zorvane/json_schema/combinators/branch_analysis.hpp"
#include "zorvane/json_schema/load.hpp"

namespace zorvane::json_schema {
namespace {

using namespace combinators;

Schema node(std::string_view text) {
  auto value = parse_schema_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (!value) return Schema::make_false("<bad>");
  auto doc = load_document(*value);
  EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().text);
  if (!doc) return Schema::make_false("<bad>");
  return std::move(doc->root);
}

// The members of a JSON array of schemas, loaded one by one at "#/anyOf/i".
std::vector<Schema> nodes(std::string_view array_text) {
  Schema holder = node(fmt::format(R"({{"anyOf": {}}})", array_text));
  const SchemaAssertions* a = holder.as_assertions();
  return a == nullptr ? std::vector<Schema>{} : a->any_of;
}

TEST(BranchAnalysis, Vacuity) {
  struct Case {
    const char* schema;
    bool json_value, object, string;
  };
  const Case cases[] = {
      {"true", true, false, false},
      {"false", false, false, false},
      {R"({"type": ["null", "boolean", "object", "array", "string", "number"]})", true, false, false},
      {R"({"type": ["null", "boolean", "object", "array", "string", "number", "integer"]})", true, false,
       false},
      {R"({"type": ["null", "boolean", "object", "array", "string"]})", false, false, false},
      // No keyword at all: no group is present, so the strict test says no.
      {"{}", false, false, false},
      {R"({"type": "object"})", false, true, false},
      {R"({"properties": {}})", false, false, false},
      {R"({"type": "object", "minProperties": 1})", false, false, false},
      {R"({"type": "object", "propertyNames": {"pattern": "^a"}})", false, false, false},
      // A `not` constrains the value: none of these is vacuous.
      {R"({"type": "object", "not": {"required": ["a"]}})", false, false, false},
      {R"({"type": ["null", "boolean", "object", "array", "string", "number"], "not": {"type": "null"}})",
       false, false, false},
      {R"({"type": "string", "not": {"const": "x"}})", false, false, false},
      {R"({"type": "string"})", false, false, true},
      {R"({"type": "string", "minLength": 0})", false, false, true},
      {R"({"type": "string", "minLength": 1})", false, false, false},
      {R"({"type": "object", "const": {}})", false, false, false},
      {R"({"$ref": "#"})", false, false, false},
  };
  for (const auto& c : cases) {
    Schema s = node(c.schema);
    EXPECT_EQ(is_vacuous_json_value_schema(s.kind), c.json_value) << c.schema;
    EXPECT_EQ(is_vacuous_object_schema(s), c.object) << c.schema;
    EXPECT_EQ(is_vacuous_string_schema(s), c.string) << c.schema;
  }
  // A present but empty type list (which the loader refuses, but merged
  // branches can produce) holds no group either.
  Schema empty_types = node(R"({"type": "null"})");
  empty_types.as_assertions()->types->clear();
  EXPECT_FALSE(is_vacuous_json_value_schema(empty_types.kind));
  EXPECT_TRUE(is_vacuous_object_schema(empty_types));
  EXPECT_TRUE(is_vacuous_string_schema(empty_types));
}

TEST(BranchAnalysis, ShapeEquivalence) {
  struct Case {
    const char* a;
    const char* b;
    bool equivalent;
  };
  const Case cases[] = {
      {R"({"properties": {"a": {"type": "string"}}})", R"({"properties": {"a": {"type": "string"}}})", true},
      {"true", "true", true},
      {"true", "{}", false},
      {R"({"const": 1})", R"({"const": 1.0})", false},
      {R"({"const": {"x": 1, "y": 2}})", R"({"const": {"y": 2, "x": 1}})", true},
      {R"({"enum": [1, 2]})", R"({"enum": [2, 1]})", false},
      {R"({"properties": {"a": {}, "b": {}}})", R"({"properties": {"b": {}, "a": {}}})", false},
      {R"({"required": ["a", "b"]})", R"({"required": ["b", "a"]})", true},
      // propertyNames restricts keys, so it counts.
      {R"({"type": "object", "propertyNames": {"pattern": "^a"}})", R"({"type": "object"})", false},
      {R"({"type": "integer", "format": "int32"})", R"({"type": "integer"})", false},
      {R"({"type": "string", "format": "date"})", R"({"type": "string"})", false},
      {R"({"$ref": "#/$defs/a"})", R"({"$ref": "#/$defs/a"})", true},
      {R"({"$ref": "#/$defs/a"})", R"({"$ref": "#/definitions/a"})", false},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})",
       R"({"anyOf": [{"type": "null"}, {"type": "string"}]})", false},
      {R"({"not": {"type": "string"}})", R"({"not": {"type": "string"}})", true},
      {R"({"not": {"type": "string"}})", "{}", false},
      {R"({"type": "array", "prefixItems": [{}], "items": {"type": "integer"}})",
       R"({"type": "array", "prefixItems": [{}], "items": {"type": "integer"}})", true},
      {R"({"type": "array", "items": {"type": "integer"}})", R"({"type": "array"})", false},
      {R"({"additionalProperties": false})", R"({"additionalProperties": {"type": "string"}})", false},
  };
  for (const auto& c : cases) {
    // Locations differ: b is loaded one level deeper.
    Schema a = node(c.a);
    Schema b = nodes(fmt::format("[{}]", c.b)).at(0);
    EXPECT_EQ(schemas_shape_equivalent(a, b), c.equivalent) << c.a << " vs " << c.b;
    EXPECT_EQ(schemas_shape_equivalent(b, a), c.equivalent) << c.b << " vs " << c.a;
  }
}

// The locations of a branch list, to compare what a pruning kept.
std::vector<std::string> locations(const std::vector<Schema>& list) {
  std::vector<std::string> out;
  for (const Schema& s : list) out.push_back(s.location);
  return out;
}

TEST(BranchAnalysis, AllOfBranchPruning) {
  struct Case {
    const char* branches;
    std::optional<std::vector<std::string>> kept;  // indices into the list, as locations
  };
  auto at = [](std::initializer_list<int> idx) {
    std::vector<std::string> out;
    for (int i : idx) out.push_back(fmt::format("#/anyOf/{}", i));
    return out;
  };
  // drop_vacuous_string_branches
  const Case strings[] = {
      {R"([{"type": "string"}, {"type": "string", "minLength": 1}])", at({1})},
      {R"([{"type": "string"}, {"type": "string"}])", at({0, 1})},
      {R"([{"type": "string"}, {"type": "string", "maxLength": 3}, {"type": "string"}])", at({1})},
      // Without the first branch, 5 or null would pass.
      {R"([{"type": "string"}, {"maxLength": 3}])", at({0, 1})},
      {R"([{"type": "string"}, {"type": ["string", "null"]}])", at({0, 1})},
      {R"([{"type": "string", "not": {"const": ""}}, {"type": "string"}])", at({0})},
  };
  for (const auto& c : strings) {
    EXPECT_EQ(locations(drop_vacuous_string_branches(nodes(c.branches))), *c.kept) << c.branches;
  }
  // drop_vacuous_untyped_family_branches
  const Case families[] = {
      {R"([{"type": "string"}, {"properties": {"a": {}}}])", at({0})},
      {R"([{"type": "string"}, {"type": "number"}])", std::nullopt},
      {R"([{"type": "integer"}, {"minimum": 1}])", at({0, 1})},
      {R"([{"type": "number"}, {"type": "integer"}])", std::nullopt},
      {R"([{"minLength": 1}, {"properties": {"a": {}}}])", at({0, 1})},
      {R"([{"type": ["string", "null"]}, {"minimum": 1}, {"minLength": 2}])", at({0, 2})},
      // The `not` holds for strings too: the branch is not dropped.
      {R"([{"type": "string"}, {"properties": {"a": {}}, "not": {"const": "x"}}])", at({0, 1})},
  };
  for (const auto& c : families) {
    auto got = drop_vacuous_untyped_family_branches(nodes(c.branches));
    ASSERT_EQ(got.has_value(), c.kept.has_value()) << c.branches;
    if (got) {
      EXPECT_EQ(locations(*got), *c.kept) << c.branches;
    }
  }
  using T = SchemaType;
  EXPECT_EQ(explicit_all_of_type_intersection(nodes(R"([{"type": ["string", "null"]}, {}, {"type": ["null", "string", "array"]}])")),
            (std::vector<T>{T::String, T::Null}));
  EXPECT_EQ(explicit_all_of_type_intersection(nodes(R"([{}, {"minimum": 1}])")), std::nullopt);
}

TEST(BranchAnalysis, ValuesLiteralsAndKeys) {
  const std::pair<const char*, std::optional<SchemaType>> values[] = {
      {"2.0", SchemaType::Number}, {"-3", SchemaType::Integer}, {"18446744073709551615", SchemaType::Integer},
      {"18446744073709551616", SchemaType::Integer}, {"1e3", SchemaType::Number},
      {"true", SchemaType::Boolean}, {R"("x")", SchemaType::String}, {"null", std::nullopt},
      {"[]", std::nullopt}, {"{}", std::nullopt},
  };
  for (const auto& [text, want] : values) EXPECT_EQ(value_primitive_type(*parse_schema_json(text)), want) << text;

  struct Literals {
    const char* schema;
    std::optional<std::vector<std::string>> strings;
  };
  const Literals literals[] = {
      {R"({"const": "a"})", std::vector<std::string>{"a"}},
      {R"({"type": "string", "enum": ["a", "b"]})", std::vector<std::string>{"a", "b"}},
      {R"({"enum": []})", std::vector<std::string>{}},
      {R"({"enum": ["a", 1]})", std::nullopt},
      {R"({"const": 1, "enum": ["a"]})", std::nullopt},
      {R"({"type": "string"})", std::nullopt},
      {R"({"const": "a", "not": {"const": "a"}})", std::nullopt},
      {R"({"type": ["string", "null"], "const": "a"})", std::nullopt},
  };
  for (const auto& c : literals) {
    Schema s = node(c.schema);
    auto got = string_literal_values(*s.as_assertions());
    ASSERT_EQ(got.has_value(), c.strings.has_value()) << c.schema;
    if (!got) continue;
    std::vector<std::string> texts;
    for (const JsonValue* v : *got) texts.push_back(v->string_value());
    EXPECT_EQ(texts, *c.strings) << c.schema;
  }

  EXPECT_NE(broad_string_assertions(*node(R"({"type": "string", "minLength": 2})").as_assertions()), nullptr);
  EXPECT_EQ(broad_string_assertions(*node(R"({"minLength": 2})").as_assertions()), nullptr);
  EXPECT_EQ(broad_string_assertions(*node(R"({"type": "string", "const": "ab"})").as_assertions()), nullptr);

  EXPECT_EQ(schema_subsumption_key(Schema::ref("#/anyOf/0", "#/$defs/a")), "ref:#/$defs/a");
  EXPECT_EQ(schema_subsumption_key(nodes(R"([{"type": "string"}])").at(0)), "loc:#/anyOf/0");
  auto bad = schema_subsumption_key(Schema::ref("#/anyOf/0", "other.json#/a"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, R"(only local JSON pointer $ref values are supported, got "other.json#/a")");

  const std::pair<const char*, bool> refs[] = {
      {R"({"$ref": "#/$defs/a"})", true},
      {R"({"anyOf": [{"type": "string"}, {"allOf": [{"$ref": "#/$defs/a"}]}]})", true},
      {R"({"not": {"oneOf": [{"$ref": "#/$defs/a"}]}})", true},
      {R"({"properties": {"a": {"$ref": "#/$defs/a"}}, "items": {"$ref": "#/$defs/a"}})", false},
      {"true", false},
  };
  for (const auto& [schema, want] : refs) EXPECT_EQ(schema_contains_ref(node(schema)), want) << schema;
}

TEST(BranchAnalysis, BranchFamiliesAndObjectShapes) {
  using F = BranchFamily;
  const std::pair<const char*, std::optional<F>> families[] = {
      {R"({"type": "string", "minLength": 1})", F::String},
      {R"({"type": "boolean"})", F::Boolean},
      {R"({"type": "integer", "minimum": 0})", F::Integer},
      {R"({"const": 3})", F::Integer},
      {R"({"const": 3.5})", F::Number},
      {R"({"const": null})", std::nullopt},
      {R"({"type": "object", "properties": {"a": {}}})", F::Object},
      {R"({"type": "array"})", F::Array},
      {R"({"type": "null"})", F::Null},
      {R"({"type": ["string", "null"]})", std::nullopt},
      {R"({"type": "string", "not": {"const": ""}})", std::nullopt},
      {R"({"minLength": 1})", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [schema, want] : families) {
    EXPECT_EQ(supported_inline_branch_family(node(schema)), want) << schema;
  }
  EXPECT_EQ(primitive_family_type(F::Integer), SchemaType::Integer);
  EXPECT_EQ(primitive_family_type(F::Object), std::nullopt);

  const std::pair<const char*, bool> closed[] = {
      {R"({"type": "object", "properties": {"a": {}}, "additionalProperties": false})", true},
      {R"({"properties": {"a": {}}, "additionalProperties": false})", true},
      {R"({"type": "object", "properties": {}, "additionalProperties": false})", false},
      {R"({"properties": {"a": {}}, "required": ["a"], "additionalProperties": false})", false},
      {R"({"properties": {"a": {}}})", false},
      // The variant would lose the `not`.
      {R"({"properties": {"a": {}}, "additionalProperties": false, "not": {"required": ["a"]}})", false},
  };
  for (const auto& [schema, want] : closed) {
    EXPECT_EQ(closed_object_variant_branch(node(schema)) != nullptr, want) << schema;
  }

  Schema with_choice = node(R"({"type": "object", "properties": {"k": {}}, "oneOf": [{"required": ["k"]}, {}]})");
  auto split = object_branch_with_single_choice(with_choice);
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(split->one_of);
  EXPECT_EQ(split->members->size(), 2u);
  EXPECT_EQ(split->sibling.location, "<nested-object-choice-sibling>");
  EXPECT_EQ(split->sibling.as_assertions()->object->properties.at(0).name, "k");
  EXPECT_FALSE(object_branch_with_single_choice(
      node(R"({"type": "object", "anyOf": [{}], "oneOf": [{}]})")).has_value());
  EXPECT_FALSE(object_branch_with_single_choice(
      node(R"({"type": "object", "anyOf": [{}], "not": {"required": ["a"]}})")).has_value());
  EXPECT_FALSE(object_branch_with_single_choice(node(R"({"type": "object"})")).has_value());
}

TEST(BranchAnalysis, RequiredPropertyFactoring) {
  struct Case {
    const char* schema;
    std::optional<std::set<std::string>> names;
  };
  const Case cases[] = {
      {R"({"properties": {"a": {}, "b": {}}, "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
       std::set<std::string>{"a", "b"}},
      {R"({"type": "object", "properties": {"a": {}, "b": {}, "c": {}},
           "anyOf": [{"required": ["c"]}, {"type": "object", "required": ["a"]}]})",
       std::set<std::string>{"a", "c"}},
      {R"({"properties": {"a": {}, "b": {}}, "anyOf": [{"required": ["a"]}, {"required": ["c"]}]})", std::nullopt},
      {R"({"properties": {"a": {}, "b": {}}, "anyOf": [{"required": ["a"]}, {"required": ["a"]}]})", std::nullopt},
      {R"({"properties": {"a": {}, "b": {}}, "anyOf": [{"required": ["a"]}]})", std::nullopt},
      {R"({"properties": {"a": {}, "b": {}}, "anyOf": [{"required": ["a", "b"]}, {"required": ["b"]}]})",
       std::nullopt},
      {R"({"anyOf": [{"required": ["a"]}, {"required": ["b"]}]})", std::nullopt},
      // What the factored object would drop: a `not` or a count beside the
      // requirement, a `not` or a oneOf beside the anyOf.
      {R"({"properties": {"a": {}, "b": {}},
           "anyOf": [{"required": ["a"], "not": {"required": ["b"]}}, {"required": ["b"]}]})",
       std::nullopt},
      {R"({"properties": {"a": {}, "b": {}}, "anyOf": [{"required": ["a"], "minProperties": 2}, {"required": ["b"]}]})",
       std::nullopt},
      {R"({"properties": {"a": {}, "b": {}}, "not": {"required": ["a", "b"]},
           "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
       std::nullopt},
      // An untyped node with a typed member: non-objects pass only through
      // the untyped members.
      {R"({"properties": {"a": {}, "b": {}}, "anyOf": [{"type": "object", "required": ["a"]}, {"required": ["b"]}]})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = try_factor_required_property_any_of(*node(c.schema).as_assertions());
    ASSERT_EQ(got.has_value(), c.names.has_value()) << c.schema;
    if (!got) continue;
    EXPECT_EQ(got->second, *c.names) << c.schema;
    EXPECT_TRUE(got->first.required.empty()) << c.schema;
  }
  EXPECT_EQ(required_property_any_of_names(node(R"({"anyOf": [{"required": ["b"]}, {"required": ["a"]}]})")),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(required_property_any_of_names(node(R"({"type": "object", "anyOf": [{"required": ["b"]}]})")),
            std::nullopt);
}

TEST(BranchAnalysis, MutuallyExclusivePropertyFactoring) {
  const char* kExample =
      R"({"anyOf": [{"properties": {"a": {"type": "string"}}, "not": {"required": ["b"]}},
                    {"properties": {"b": {"type": "integer"}}, "not": {"required": ["a"]}}]})";
  auto got = try_factor_mutually_exclusive_property_not_any_of(*node(kExample).as_assertions());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->first.properties.size(), 2u);
  EXPECT_EQ(got->first.properties[0].name, "a");
  EXPECT_EQ(got->first.properties[1].name, "b");
  EXPECT_TRUE(std::holds_alternative<AdditionalAny>(got->first.additional_properties));
  EXPECT_EQ(got->second.names, (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(got->second.one_required);

  const char* refused[] = {
      // Forbids its own property.
      R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["a"]}},
                    {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
      // "type": "object" loads an object group on the node itself.
      R"({"type": "object", "anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                                      {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
      // Three members; a member that also requires its property.
      R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                    {"properties": {"b": {}}, "not": {"required": ["a"]}}, {}]})",
      R"({"anyOf": [{"properties": {"a": {}}, "required": ["a"], "not": {"required": ["b"]}},
                    {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
      // The result keeps only the properties: a member's count or a `not`
      // that says more than "absent" would be lost.
      R"({"anyOf": [{"properties": {"a": {}}, "maxProperties": 1, "not": {"required": ["b"]}},
                    {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
      R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"], "minProperties": 3}},
                    {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
      // "not {b present and a string}" also allows a b that is not a string.
      R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"], "properties": {"b": {"type": "string"}}}},
                    {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
      // A typed `not` lets non-objects through an untyped member.
      R"({"anyOf": [{"properties": {"a": {}}, "not": {"type": "object", "required": ["b"]}},
                    {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
  };
  for (const char* schema : refused) {
    EXPECT_FALSE(try_factor_mutually_exclusive_property_not_any_of(*node(schema).as_assertions()).has_value())
        << schema;
  }
}

TEST(BranchAnalysis, OpenObjectCoverage) {
  const std::pair<const char*, bool> cases[] = {
      {R"([{"type": "object", "properties": {"a": {}}}, {"type": "object", "properties": {"b": {}}}])", true},
      {R"([{"type": "object"}, {"type": "object", "properties": {"b": {"type": "string"}}}])", true},
      {R"([{"type": "object", "properties": {"a": {}}}, {"type": "object", "properties": {"a": {}}}])", true},
      // Untyped branches also accept every non-object value.
      {R"([{"properties": {"a": {}}}, {"properties": {"b": {}}}])", false},
      {R"([{"type": "object"}, {"properties": {"b": {}}}])", false},
      // {"a": 1, "b": 1} fails both: the property schemas count.
      {R"([{"type": "object", "properties": {"a": {"type": "string"}}},
           {"type": "object", "properties": {"b": {"type": "string"}}}])",
       false},
      {R"([{"type": "object", "properties": {"a": {}, "c": {"type": "null"}}},
           {"type": "object", "properties": {"b": {"type": "null"}}}])",
       false},
      {R"([{"type": "object", "properties": {"a": {}}, "required": ["a"]}, {"type": "object"}])", false},
      {R"([{"type": "object"}])", false},
      {R"([{"type": "object"}, {"type": "string"}])", false},
      {R"([{"type": "object", "not": {"required": ["a"]}}, {"type": "object"}])", false},
      {R"([{"type": "object", "propertyNames": {"maxLength": 1}}, {"type": "object"}])", false},
      {R"([{"type": "object", "additionalProperties": false}, {"type": "object"}])", false},
  };
  for (const auto& [branches, want] : cases) {
    EXPECT_EQ(open_object_any_of_covers_json_object(nodes(branches)), want) << branches;
  }
}

// anyOf schemas whose shortcuts rest on these analyses: the lowered grammar
// must keep every object the schema allows and no other.
const LanguageCase kAnyOfCases[] = {
    {"two open branches with typed properties are not any object",
     R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "string"}}},
                                     {"properties": {"b": {"type": "string"}}}]})",
     {"{}", R"({"a": "x"})", R"({"b": "y"})", R"({"a": "x", "b": 1})"},
     {R"({"a": 1, "b": 1})", R"({"a": 1, "b": "y", "c": 2})", "1"}},
    {"one branch that allows every object makes the union every object",
     R"({"type": "object", "anyOf": [{"properties": {"a": {}}}, {"properties": {"b": {"type": "string"}}}]})",
     {"{}", R"({"a": 1})", R"({"b": 1})", R"({"a": [], "b": 2})"}, {"[]", R"("x")"}},
    {"required-property factoring keeps the branches' other words",
     R"({"type": "object", "properties": {"a": {}, "b": {}},
         "anyOf": [{"required": ["a"], "maxProperties": 1}, {"required": ["b"]}]})",
     {R"({"a": 1})", R"({"b": 1})", R"({"a": 1, "b": 2})"}, {"{}", R"({"x": 1})", R"({"a": 1, "x": 2})"}},
    {"untyped open branches keep every non-object value",
     R"({"anyOf": [{"properties": {"a": {}}}, {"properties": {"b": {}}}]})",
     {"5", R"("s")", "null", R"({"a": 1})", R"({"b": 1, "a": 2})"}, {}},
    {"mutually exclusive properties",
     R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}, "not": {"required": ["b"]}},
                   {"type": "object", "properties": {"b": {"type": "integer"}}, "not": {"required": ["a"]}}]})",
     {"{}", R"({"a": "x"})", R"({"b": 1})", R"({"c": 1})"}, {R"({"a": "x", "b": 1})", R"({"a": 1})", R"({"b": "x"})"}},
};

TEST(BranchAnalysis, AnyOfLanguages) { expect_languages(kAnyOfCases); }

// Schemas whose `not` a reading that ignored it would drop: the lowering
// may refuse them, but what it accepts must respect the `not`.
TEST(BranchAnalysis, NotIsNeverDropped) {
  const LanguageCase cases[] = {
      {"a not beside a whole-object anyOf",
       R"({"type": "object", "not": {"required": ["a"]},
           "anyOf": [{"type": "object"}, {"type": "object", "properties": {"b": {"type": "string"}}}]})",
       {"{}", R"({"b": "x"})"}, {R"({"a": 1})"}},
      {"a not on a closed variant",
       R"({"anyOf": [{"type": "object", "properties": {"a": {}}, "additionalProperties": false,
                      "not": {"required": ["a"]}},
                     {"type": "object", "properties": {"b": {}}, "additionalProperties": false}]})",
       {"{}", R"({"b": 1})"}, {R"({"a": 1})", R"({"a": 1, "b": 1})"}},
      {"a not on a required-property member",
       R"({"type": "object", "properties": {"a": {}, "b": {}},
           "anyOf": [{"required": ["a"], "not": {"required": ["b"]}}, {"required": ["b"], "not": {"required": ["a"]}}]})",
       {R"({"a": 1})", R"({"b": 1})"}, {R"({"a": 1, "b": 1})", "{}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = lower_text(c.schema);
    if (!g) {
      EXPECT_FALSE(g.error().text.empty());
      continue;
    }
    testing::GrammarMatcher m(std::move(*g));
    for (const char* t : c.valid) EXPECT_TRUE(m.accepts(t)) << t;
    for (const char* t : c.invalid) EXPECT_FALSE(m.accepts(t)) << t;
  }
}

}  // namespace
}  // namespace zorvane::json_schema
