// oneOf schemas with the coercion to anyOf switched off: tagged unions merge
// into one object, a union is kept only where the branches are proven
// disjoint, and everything else is refused - a grammar cannot reject a value
// that matches two branches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_schema/schema_language_cases.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::json_schema {
namespace {

constexpr const char* kCoerce = "ZORVANE_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF";

const LanguageCase kLanguageCases[] = {
    {"objects told apart by a required string tag merge into one object",
     R"({"oneOf": [
          {"type": "object", "properties": {"kind": {"const": "circle"}, "r": {"type": "number"}}, "required": ["kind"]},
          {"type": "object", "properties": {"kind": {"const": "square"}, "r": {"type": "number"}}, "required": ["kind"]}]})",
     {R"({"kind": "circle"})", R"({"kind": "square", "r": 2})", R"({"kind": "circle", "z": 1})"},
     {R"({"kind": "tri"})", "{}", R"({"r": 1})", R"({"kind": "circle", "r": "x"})", R"("circle")"}},
    // Untyped, a non-object matches both branches, so the oneOf rejects it.
    {"untyped tagged objects",
     R"({"oneOf": [{"properties": {"t": {"const": "a"}}, "required": ["t"]},
                   {"properties": {"t": {"const": "b"}}, "required": ["t"]}]})",
     {R"({"t": "a"})", R"({"t": "b"})"}, {R"({"t": "c"})", "{}", "5", R"("a")"}},
    {"tags on a shared base through allOf",
     R"({"$defs": {"base": {"type": "object", "properties": {"id": {"type": "integer"}}, "required": ["id"]}},
         "oneOf": [{"allOf": [{"$ref": "#/$defs/base"}, {"properties": {"kind": {"const": "a"}}, "required": ["kind"]}]},
                   {"allOf": [{"$ref": "#/$defs/base"}, {"properties": {"kind": {"const": "b"}}, "required": ["kind"]}]}]})",
     {R"({"id": 1, "kind": "a"})", R"({"id": 2, "kind": "b"})"},
     {R"({"id": 1})", R"({"kind": "a"})", R"({"id": 1, "kind": "c"})", R"({"id": "1", "kind": "a"})"}},
    {"tag nested in a required child object",
     R"({"oneOf": [
          {"type": "object", "properties": {"meta": {"type": "object", "properties": {"v": {"const": "1"}}, "required": ["v"]},
                                            "x": {"type": "integer"}}, "required": ["meta"]},
          {"type": "object", "properties": {"meta": {"type": "object", "properties": {"v": {"const": "2"}}, "required": ["v"]},
                                            "x": {"type": "integer"}}, "required": ["meta"]}]})",
     {R"({"meta": {"v": "1"}})", R"({"meta": {"v": "2"}, "x": 3})"},
     {R"({"meta": {"v": "3"}})", R"({"meta": {}})", "{}"}},
    // No merge (the base keeps a property count or pattern members): the
    // branches stay allOf [base, tagged part], proven disjoint by the tag.
    {"tags on a base with a property count",
     R"({"$defs": {"base": {"type": "object", "properties": {"id": {"type": "integer"}}, "minProperties": 2}},
         "oneOf": [{"allOf": [{"$ref": "#/$defs/base"}, {"properties": {"kind": {"const": "a"}}, "required": ["kind"]}]},
                   {"allOf": [{"$ref": "#/$defs/base"}, {"properties": {"kind": {"const": "b"}}, "required": ["kind"]}]}]})",
     {R"({"id": 1, "kind": "a"})", R"({"id": 1, "kind": "b"})"},
     {R"({"kind": "a"})", R"({"id": 1, "kind": "c"})", R"({"id": "1", "kind": "a"})"}},
    {"tags on a base with pattern members",
     R"({"oneOf": [
          {"allOf": [{"type": "object", "patternProperties": {"^x-": {"type": "string"}}},
                     {"properties": {"kind": {"const": "a"}}, "required": ["kind"]}]},
          {"allOf": [{"type": "object", "patternProperties": {"^x-": {"type": "string"}}},
                     {"properties": {"kind": {"const": "b"}}, "required": ["kind"]}]}]})",
     {R"({"kind": "a"})", R"({"kind": "b", "x-y": "s"})"}, {R"({"kind": "c"})", R"({"kind": "a", "x-y": 1})", "{}"}},
    // The "type": "object" part is set aside to find the tagged part; the
    // union still keeps non-objects out.
    {"tags on an untyped base beside a type-only part",
     R"({"oneOf": [
          {"allOf": [{"type": "object"}, {"allOf": [{"patternProperties": {"^x-": {"type": "string"}}},
                                                    {"properties": {"kind": {"const": "a"}}, "required": ["kind"]}]}]},
          {"allOf": [{"type": "object"}, {"allOf": [{"patternProperties": {"^x-": {"type": "string"}}},
                                                    {"properties": {"kind": {"const": "b"}}, "required": ["kind"]}]}]}]})",
     {R"({"kind": "a"})", R"({"kind": "b", "x-y": "s"})"}, {"5", R"("a")", "null", R"({"kind": "c"})", "{}"}},
    {"a referenced object beside a string",
     R"({"$defs": {"o": {"type": "object", "properties": {"a": {"type": "integer"}}}},
         "oneOf": [{"$ref": "#/$defs/o"}, {"type": "string"}]})",
     {"{}", R"({"a": 1})", R"("x")"}, {"1", R"({"a": "x"})", "null"}},
    {"disjoint primitive families",
     R"({"oneOf": [{"type": "string"}, {"type": "integer"}, {"type": "boolean"}, {"type": "null"}]})",
     {R"("x")", "1", "true", "null"}, {"1.5", "{}", "[]"}},
    {"disjoint numeric ranges",
     R"({"oneOf": [{"type": "integer", "maximum": 0}, {"type": "integer", "minimum": 1}]})",
     {"0", "-5", "1", "7"}, {"0.5", R"("1")"}},
    {"literals the other branch rejects",
     R"({"oneOf": [{"enum": ["a", "b"]}, {"type": "string", "minLength": 2}]})",
     {R"("a")", R"("b")", R"("ab")"}, {R"("c")", R"("")", "1"}},
    {"required tags with different payloads",
     R"({"oneOf": [
          {"type": "object", "properties": {"t": {"const": "a"}, "x": {"type": "integer"}}, "required": ["t", "x"]},
          {"type": "object", "properties": {"t": {"const": "b"}, "y": {"type": "string"}}, "required": ["t"]}]})",
     {R"({"t": "a", "x": 1})", R"({"t": "b"})", R"({"t": "b", "y": "s"})"},
     {R"({"t": "a"})", R"({"t": "c"})", R"({"t": "b", "y": 1})"}},
    {"a closed object and an object requiring a name it forbids",
     R"({"oneOf": [{"type": "object", "properties": {"a": {}}, "additionalProperties": false},
                   {"type": "object", "required": ["b"]}]})",
     {"{}", R"({"a": 1})", R"({"b": 1})", R"({"b": 2, "a": 1})"}, {R"({"c": 1})", "1"}},
    {"keywords beside the oneOf hold in every branch",
     R"({"type": "object", "required": ["id"],
         "oneOf": [{"properties": {"t": {"const": "a"}}, "required": ["t"]},
                   {"properties": {"t": {"const": "b"}}, "required": ["t"]}]})",
     {R"({"t": "a", "id": 1})", R"({"t": "b", "id": 1})"}, {R"({"t": "a"})", R"({"id": 1})", R"({"t": "c", "id": 1})"}},
};

TEST(OneOfLowering, AcceptsExactlyTheValuesOfOneBranch) {
  test_support::ScopedEnv off(kCoerce, "0");
  expect_languages(kLanguageCases);
}

TEST(OneOfLowering, Refusals) {
  const std::string kOverlap =
      "are not provably disjoint: the grammar could not reject a value that matches both, so this "
      "oneOf is refused (oneOf coerced to anyOf, the default, accepts such values)";
  const std::string kRef =
      "oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline branches";
  const std::string kPairwise =
      "oneOf primitive/ref support requires primitive inline branches to be pairwise disjoint";
  const std::pair<const char*, std::string> cases[] = {
      // Overlapping branches: a union would accept "x" or 3, which match both.
      {R"({"oneOf": [{"type": "string"}, {"type": "string", "minLength": 1}]})",
       "#: oneOf branches 0 and 1 " + kOverlap},
      {R"({"oneOf": [{"type": "number"}, {"type": "integer"}]})", "#: oneOf branches 0 and 1 " + kOverlap},
      {R"({"oneOf": [{"type": "object"}, {"type": "string"}, {"required": ["a"]}]})",
       "#: oneOf branches 0 and 2 " + kOverlap},
      {R"({"oneOf": [{"const": 1.0}, {"type": "integer"}]})", "#: oneOf branches 0 and 1 " + kOverlap},
      // Repeated tags: no merge, and the two branches overlap.
      {R"({"oneOf": [{"type": "object", "properties": {"t": {"const": "a"}}, "required": ["t"]},
                     {"type": "object", "properties": {"t": {"const": "a"}, "x": {}}, "required": ["t"]}]})",
       "#: oneOf branches 0 and 1 " + kOverlap},
      // A `not` inside the other branch: the literal check's "no" is not trusted.
      {R"({"oneOf": [{"const": "a"}, {"type": "string", "not": {"const": "a"}}]})",
       "#: oneOf branches 0 and 1 " + kOverlap},
      // Recursive branches that would need the proof to descend forever (and
      // fan out): bounded, "not proven".
      {R"({"$defs": {"t": {"type": "object", "properties": {"a": {"$ref": "#/$defs/t"}, "b": {"$ref": "#/$defs/t"}},
                           "required": ["a", "b"]}},
           "oneOf": [{"$ref": "#/$defs/t"}, {"$ref": "#/$defs/t"}]})",
       "#: oneOf branches 0 and 1 " + kOverlap},
      {R"({"oneOf": [{"type": "string"}, {"type": "integer"}], "not": {"const": 1}})",
       "#: oneOf beside not on the same schema is not supported"},
      // References beside inline primitive branches.
      {R"({"$defs": {"s": {"anyOf": [{"type": "string"}, {"type": "string", "minLength": 2}]}},
           "oneOf": [{"$ref": "#/$defs/s"}, {"type": "string"}]})",
       "#/oneOf/0: " + kRef},
      {R"({"$defs": {"i": {"type": "integer"}}, "oneOf": [{"type": "number"}, {"$ref": "#/$defs/i"}]})",
       "#/oneOf/1: " + kRef},
      // 1.0 is an integer to JSON Schema, so this const does not keep integers out.
      {R"({"$defs": {"one": {"const": 1.0}}, "oneOf": [{"$ref": "#/$defs/one"}, {"type": "integer"}]})",
       "#/oneOf/0: " + kRef},
      {R"({"$defs": {"o": {"type": "object"}},
           "oneOf": [{"type": "number"}, {"$ref": "#/$defs/o"}, {"type": "integer"}]})",
       "#/oneOf/2: " + kPairwise},
      {R"({"$defs": {"a": {"$ref": "#/$defs/a"}}, "oneOf": [{"$ref": "#/$defs/a"}, {"type": "string"}]})",
       "#/oneOf/0: " + kRef},
  };
  test_support::ScopedEnv off(kCoerce, "0");
  for (const auto& [schema, error] : cases) {
    auto g = lower_text(schema);
    ASSERT_FALSE(g.has_value()) << schema;
    EXPECT_EQ(g.error().text, error) << schema;
  }
}

}  // namespace
}  // namespace zorvane::json_schema
