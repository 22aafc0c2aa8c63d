#include "zorvane/json_schema/ast.hpp"

#include <gtest/gtest.h>

#include "zorvane/json_schema/load.hpp"

namespace zorvane::json_schema {
namespace {

Schema load(std::string_view text, const std::string& location = "#") {
  auto v = parse_schema_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto s = load_schema_at(*v, location);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
  return s ? std::move(*s) : Schema::make_false("<failed>");
}

TEST(SchemaTree, IsEmpty) {
  SchemaAssertions a;
  EXPECT_TRUE(a.is_empty());
  a.any_of = {};
  EXPECT_TRUE(a.is_empty());
  a.not_ = Schema::make_true("#/not");
  EXPECT_FALSE(a.is_empty());
  SchemaAssertions b;
  b.types = std::vector<SchemaType>{};  // present though empty
  EXPECT_FALSE(b.is_empty());
  SchemaAssertions c;
  c.all_of.push_back(Schema::make_false("#/allOf/0"));
  EXPECT_FALSE(c.is_empty());
}

TEST(SchemaTree, CloneWithoutCombinatorsDropsBranches) {
  Schema s = load(R"({"type":"string","minLength":2,"anyOf":[true],"not":false})");
  SchemaAssertions copy = s.as_assertions()->clone_without_combinators();
  EXPECT_TRUE(copy.any_of.empty());
  EXPECT_FALSE(copy.not_.has_value());
  ASSERT_TRUE(copy.string.has_value());
  EXPECT_EQ(copy.string->min_length, 2u);
  EXPECT_EQ(copy.types, s.as_assertions()->types);
}

TEST(SchemaTree, Relocation) {
  Schema s = load(
      R"({"$ref":"#/$defs/a/x","not":{"type":"null"},"properties":{"b":{"items":true}},
          "additionalProperties":{"minimum":1}})",
      "#/$defs/a");
  s.normalize_locations_relative_to("#/$defs/a");
  // A "$ref" with siblings is an allOf of the reference and the siblings.
  const SchemaAssertions* a = s.as_assertions();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(s.location, "#");
  EXPECT_EQ(a->all_of[0].location, "#");
  EXPECT_EQ(a->all_of[0].as_ref()->reference, "#/$defs/a/x");  // reference text untouched
  const SchemaAssertions* sib = a->all_of[1].as_assertions();
  EXPECT_EQ(a->all_of[1].location, "#/<ref-siblings>");
  EXPECT_EQ(sib->not_->location, "#/not");
  EXPECT_EQ(sib->object->properties[0].schema.location, "#/properties/b");
  EXPECT_EQ(sib->object->properties[0].schema.as_assertions()->array->items->location,
            "#/properties/b/items");
  EXPECT_EQ((*std::get<Box<Schema>>(sib->object->additional_properties)).location,
            "#/additionalProperties");

  Schema prefix_only = Schema::make_true("#/$defs/ab");
  prefix_only.normalize_locations_relative_to("#/$defs/a");
  EXPECT_EQ(prefix_only.location, "#/$defs/ab");
  Schema synthetic = Schema::make_true(std::string(kImplicitArrayItems));
  synthetic.normalize_locations_relative_to("#/$defs/a");
  EXPECT_EQ(synthetic.location, kImplicitArrayItems);
}

TEST(SchemaTree, EqualityIncludesLocationsAndComparesJsonValues) {
  Schema x = load(R"({"type":"string"})", "#/$defs/x");
  Schema y = load(R"({"type":"string"})", "#/$defs/y");
  EXPECT_NE(x, y);
  x.normalize_locations_relative_to("#/$defs/x");
  y.normalize_locations_relative_to("#/$defs/y");
  EXPECT_EQ(x, y);

  EXPECT_NE(load(R"({"const":1})"), load(R"({"const":1.0})"));
  EXPECT_EQ(load(R"({"const":{"a":1,"b":2}})"), load(R"({"const":{"b":2,"a":1}})"));
  EXPECT_NE(load(R"({"enum":[1,2]})"), load(R"({"enum":[2,1]})"));
  EXPECT_NE(load(R"({"const":null})"), load(R"({})"));
  EXPECT_EQ(load(R"({"minimum":0.0})"), load(R"({"minimum":-0.0})"));
  EXPECT_NE(load(R"({"$ref":"#/a"})"), load(R"({"$ref":"#/b"})"));
}

TEST(SchemaTree, DeepCopyIsIndependent) {
  Schema original = load(R"({"items":{"type":"string"},"not":{"const":[1]}})");
  Schema copy = original;
  EXPECT_EQ(copy, original);
  copy.as_assertions()->array->items->location = "#/changed";
  copy.as_assertions()->not_->location = "#/changed";
  EXPECT_EQ(original.as_assertions()->array->items->location, "#/items");
  EXPECT_EQ(original.as_assertions()->not_->location, "#/not");
  EXPECT_NE(copy, original);
}

TEST(SchemaTree, DefaultArrayAndErrorText) {
  ArraySchema a;
  EXPECT_TRUE(a.items->is_true());
  EXPECT_EQ(a.items->location, "<implicit-array-items>");
  EXPECT_EQ(a, ArraySchema{});
  EXPECT_EQ(SchemaImportError::at("#/items", "enum must be an array").text,
            "#/items: enum must be an array");
}

TEST(SchemaTree, PropertySchemasAtPosition) {
  Schema a = load(R"({"properties":{"p":{"type":"null"},"q":true}})");
  Schema b = load(R"({"properties":{"r":false}})");
  std::vector<const ObjectSchema*> objects = {&*a.as_assertions()->object,
                                              &*b.as_assertions()->object};
  auto first = property_schemas_at(objects, 0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->location, "#/properties/p");
  EXPECT_TRUE(first[1]->is_false());
  EXPECT_ANY_THROW((void)property_schemas_at(objects, 1));
}

}  // namespace
}  // namespace zorvane::json_schema
