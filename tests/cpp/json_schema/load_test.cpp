#include "zorvane/json_schema/load.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "test_support/scoped_env.hpp"

namespace zorvane::json_schema {
namespace {

using test_support::ScopedEnv;

JsonValue parse(std::string_view text) {
  auto v = parse_schema_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue{};
}

SchemaResult<SchemaDocument> load_text(std::string_view text) { return load_document(parse(text)); }

SchemaDocument load_ok(std::string_view text) {
  auto d = load_text(text);
  EXPECT_TRUE(d.has_value()) << text << " -> " << (d ? "" : d.error().text);
  return d ? std::move(*d) : SchemaDocument{Schema::make_false("<failed>"), {}, {}};
}

// Loaded roots stay alive for the whole test program, so tests may hold
// references into them.
const Schema& node(std::string_view text) {
  static std::deque<Schema> keep;
  return keep.emplace_back(load_ok(text).root);
}

std::string fmt_branch(int i) {
  return R"({"type":"string","minLength":)" + std::to_string(i) + "}";
}

const SchemaAssertions& kw(const Schema& s) {
  static const SchemaAssertions kNone;
  const SchemaAssertions* a = s.as_assertions();
  EXPECT_NE(a, nullptr) << s.location;
  return a ? *a : kNone;
}

TEST(SchemaLoader, MalformedSchemasGiveLocatedErrors) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {"3", "#: schema must be a boolean or object"},
      {R"({"properties":{"a/b":{"type":7}}})",
       "#/properties/a~1b: type must be a string or string array"},
      {R"({"properties":{"x~y":{"type":["string",3]}}})", "#/properties/x~0y: type[1] must be a string"},
      {R"({"type":"strin\"g"})", "#: unsupported JSON Schema type \"strin\\\"g\""},
      {R"({"items":{"enum":1}})", "#/items: enum must be an array"},
      {R"({"anyOf":[true,{"allOf":{}}]})", "#/anyOf/1: allOf must be an array"},
      {R"({"oneOf":[true,"x"]})", "#/oneOf/1: schema must be a boolean or object"},
      {R"({"contains":{},"x":1,"minContains":1})",
       "#: Unimplemented keys: [\"contains\", \"minContains\"]"},
      {R"({"$defs":{"a":{"unevaluatedProperties":false}}})",
       "#/$defs/a: Unimplemented keys: [\"unevaluatedProperties\"]"},
      {R"({"properties":[]})", "#: properties must be an object"},
      {R"({"required":"a"})", "#: required must be an array"},
      {R"({"required":["a",1]})", "#: required[1] must be a string"},
      {R"({"type":"object","dependencies":[]})", "#: dependencies must be an object"},
      {R"({"required":[],"dependencies":{"a/b":{}}})",
       "#/dependencies/a~1b: schema dependencies are not supported"},
      {R"({"required":[],"dependencies":{"a":true}})",
       "#/dependencies/a: schema dependencies are not supported"},
      {R"({"required":[],"dependencies":{"a":3}})",
       "#/dependencies/a: dependencies entries must be arrays or schemas"},
      {R"({"required":[],"dependencies":{"a":["b",2]}})",
       "#/dependencies/a: property dependency[1] must be a string"},
      {R"({"required":[],"dependentRequired":{"a":"b"}})",
       "#/dependentRequired/a: property dependency must be an array"},
      {R"({"required":[],"dependentRequired":1})", "#: dependentRequired must be an object"},
      {R"({"patternProperties":1})", "#: patternProperties must be an object"},
      {R"({"additionalProperties":1})", "#/additionalProperties: schema must be a boolean or object"},
      {R"({"minProperties":-1})", "#: minProperties must be a non-negative integer"},
      {R"({"type":"object","maxProperties":1.5})", "#: maxProperties must be a non-negative integer"},
      {R"({"minItems":2.0})", "#: minItems must be a non-negative integer"},
      {R"({"minItems":-1})", "#: minItems must be a non-negative integer"},
      {R"({"maxItems":1e2})", "#: maxItems must be a non-negative integer"},
      {R"({"items":[true],"prefixItems":[]})",
       "#: cannot use tuple-form items together with prefixItems"},
      {R"({"prefixItems":{}})", "#: prefixItems must be an array"},
      {R"({"maxLength":"3"})", "#: maxLength must be a non-negative integer"},
      {R"({"pattern":1})", "#: pattern must be a string"},
      {R"({"format":null})", "#: format must be a string"},
      {R"({"minimum":"0"})", "#: minimum must be a number"},
      {R"({"type":"number","format":1})", "#: format must be a string"},
      {R"({"exclusiveMinimum":"x"})", "#: exclusiveMinimum must be a bool or number"},
      {R"({"exclusiveMaximum":null})", "#: exclusiveMaximum must be a bool or number"},
      {R"({"multipleOf":0})", "#: multipleOf must be positive"},
      {R"({"multipleOf":-2})", "#: multipleOf must be positive"},
      {R"({"not":{"not":{"properties":{"p":1}}}})", "#/not/not/properties/p: schema must be a boolean or object"},
      {R"({"oneOf":[{"$ref":"other.json"},{"properties":{}}]})",
       "#: oneOf constraints with mixed $ref and inline branches are not supported"},
      {R"({"oneOf":[{"$ref":"#/a"},true]})",
       "#: oneOf constraints with mixed $ref and inline branches are not supported"},
      // Malformed values are schema errors, never "no constraint".
      {R"({"$ref":7})", "#: $ref must be a string"},
      {R"({"properties":{"a":{"$ref":null,"type":"null"}}})", "#/properties/a: $ref must be a string"},
      {R"({"type":[]})", "#: type must not be an empty array"},
      {R"({"anyOf":[]})", "#: anyOf must not be empty"},
      {R"({"oneOf":[]})", "#: oneOf must not be empty"},
      {R"({"allOf":[],"type":"string"})", "#: allOf must not be empty"},
      {R"({"uniqueItems":1})", "#: uniqueItems must be a boolean"},
      {R"({"if":1})", "#/if: schema must be a boolean or object"},
      {R"({"then":"x","if":true})", "#/then: schema must be a boolean or object"},
      {R"({"else":[]})", "#/else: schema must be a boolean or object"},
      {R"({"additionalItems":3})", "#/additionalItems: schema must be a boolean or object"},
      // Keywords that would change the language are refused by name.
      {R"({"$dynamicRef":"#node"})", "#: Unimplemented keys: [\"$dynamicRef\"]"},
      {R"({"items":{"$recursiveRef":"#"}})", "#/items: Unimplemented keys: [\"$recursiveRef\"]"},
  };
  for (const Case& c : cases) {
    auto d = load_text(c.doc);
    ASSERT_FALSE(d.has_value()) << c.doc;
    EXPECT_EQ(d.error().text, c.error) << c.doc;
  }
}

TEST(SchemaLoader, BooleanRootAndTypes) {
  SchemaDocument d = load_ok("true");
  EXPECT_TRUE(d.root.is_true());
  EXPECT_EQ(d.root.location, "#");
  EXPECT_TRUE(d.definitions.empty());
  EXPECT_TRUE(d.ref_targets.empty());

  EXPECT_EQ(kw(node(R"({"type":["string","null","string"]})")).types,
            (std::vector<SchemaType>{SchemaType::String, SchemaType::Null}));
  const SchemaAssertions& c = kw(node(R"({"const":null})"));
  ASSERT_TRUE(c.const_value.has_value());
  EXPECT_TRUE(c.const_value->is_null());
  EXPECT_FALSE(kw(node(R"({"title":"t","enum":[]})")).enum_values->size());
}

TEST(SchemaLoader, FamiliesLoadByTypeOrTriggerKeyword) {
  // Every object keyword loads the object family: dropping a lone
  // maxProperties or dependentRequired would accept objects they forbid.
  EXPECT_EQ(kw(node(R"({"maxProperties":3,"title":"x"})")).object->max_properties, 3u);
  EXPECT_EQ(kw(node(R"({"type":"object","maxProperties":3})")).object->max_properties, 3u);
  EXPECT_FALSE(kw(node(R"({"additionalItems":false,"title":"x"})")).array.has_value());
  EXPECT_TRUE(kw(node(R"({"dependentRequired":{"a":["b"]},"title":"x"})")).object.has_value());
  // Declared types never remove keywords.
  const SchemaAssertions& both = kw(node(R"({"type":"string","minimum":1})"));
  EXPECT_TRUE(both.string.has_value());
  EXPECT_EQ(both.number->minimum, 1.0);
}

TEST(SchemaLoader, NumberKeywords) {
  struct Case {
    const char* doc;
    std::optional<double> minimum;
    bool exclusive_minimum;
  };
  const Case cases[] = {{R"({"minimum":5,"exclusiveMinimum":3})", 3.0, true},
                        {R"({"minimum":5,"exclusiveMinimum":true})", 5.0, true},
                        {R"({"minimum":-5,"exclusiveMinimum":false})", -5.0, false},
                        {R"({"exclusiveMinimum":0.5})", 0.5, true},
                        {R"({"type":"integer"})", std::nullopt, false}};
  for (const Case& c : cases) {
    const NumberSchema& n = *kw(node(c.doc)).number;
    EXPECT_EQ(n.minimum, c.minimum) << c.doc;
    EXPECT_EQ(n.exclusive_minimum, c.exclusive_minimum) << c.doc;
    EXPECT_FALSE(n.integer) << c.doc;
  }
  EXPECT_EQ(kw(node(R"({"multipleOf":0.5})")).number->multiple_of, 0.5);
  EXPECT_EQ(kw(node(R"({"maximum":18446744073709551615})")).number->maximum, 18446744073709551615.0);
  EXPECT_EQ(kw(node(R"({"minItems":0})")).array->min_items, 0u);
}

TEST(SchemaLoader, ArrayKeywords) {
  const ArraySchema& tuple = *kw(node(R"({"items":[{"type":"null"},true],"additionalItems":false})")).array;
  ASSERT_EQ(tuple.prefix_items.size(), 2u);
  EXPECT_EQ(tuple.prefix_items[0].location, "#/items/0");
  EXPECT_EQ(tuple.prefix_items[1].location, "#/items/1");
  EXPECT_TRUE(tuple.items->is_false());
  EXPECT_EQ(tuple.items->location, "#/additionalItems");

  const ArraySchema& open_tuple = *kw(node(R"({"items":[true]})")).array;
  EXPECT_EQ(*open_tuple.items, Schema::make_true("<implicit-array-items>"));

  const ArraySchema& ignored = *kw(node(R"({"items":false,"additionalItems":true})")).array;
  EXPECT_TRUE(ignored.items->is_false());

  const ArraySchema& prefix = *kw(node(R"({"items":{"type":"string"},"prefixItems":[false]})")).array;
  ASSERT_EQ(prefix.prefix_items.size(), 1u);
  EXPECT_EQ(prefix.prefix_items[0].location, "#/prefixItems/0");
  EXPECT_EQ(prefix.items->location, "#/items");

  // The two-member shortcut equals the general path.
  Schema shortcut = node(R"({"type":"array","items":{"type":"string"}})");
  Schema general = node(R"({"type":"array","items":{"type":"string"},"minItems":0})");
  EXPECT_EQ(shortcut, general);
  EXPECT_EQ(node(R"({"type":"object"})"), node(R"({"type":"object","title":"x"})"));
  EXPECT_EQ(node(R"({"type":"integer"})"), node(R"({"type":"integer","$comment":"x"})"));
}

TEST(SchemaLoader, ObjectKeywords) {
  const ObjectSchema& o = *kw(node(R"({
      "properties":{"b":{"type":"string"},"a/x":true},
      "required":["a/x","b","a/x"],
      "dependencies":{"a":["b","c"]},
      "dependentRequired":{"a":["d"],"e":[]},
      "patternProperties":{"^p~":false},
      "propertyNames":{"maxLength":3},
      "additionalProperties":false,
      "minProperties":1})")).object;
  ASSERT_EQ(o.properties.size(), 2u);
  EXPECT_EQ(o.properties[0].name, "b");  // document order
  EXPECT_EQ(o.properties[1].name, "a/x");
  EXPECT_EQ(o.properties[1].schema.location, "#/properties/a~1x");
  EXPECT_EQ(o.required, (std::set<std::string>{"a/x", "b"}));
  EXPECT_EQ(o.required_order, (std::vector<std::string>{"a/x", "b", "a/x"}));
  EXPECT_EQ(o.dependent_required,
            (std::map<std::string, std::set<std::string>>{{"a", {"b", "c", "d"}}}));
  ASSERT_EQ(o.pattern_properties.size(), 1u);
  EXPECT_EQ(o.pattern_properties[0].pattern, "^p~");
  EXPECT_EQ(o.pattern_properties[0].schema.location, "#/patternProperties/^p~0");
  EXPECT_EQ(o.property_names->location, "#/propertyNames");
  EXPECT_EQ(o.additional_properties.index(), 1u);  // Forbidden
  EXPECT_EQ(o.min_properties, 1u);

  const ObjectSchema& ap = *kw(node(R"({"additionalProperties":{"type":"null"}})")).object;
  EXPECT_EQ((*std::get<Box<Schema>>(ap.additional_properties)).location, "#/additionalProperties");
  EXPECT_EQ(kw(node(R"({"additionalProperties":true})")).object->additional_properties.index(), 0u);
}

// Lifting reads the object keywords from "items" when the object has
// "required" but no "properties". The lifted property schemas are NOT
// loaded: each is an unconstrained true node, so the lowered grammar accepts
// any value for them (over-acceptance; an invalid schema there is not even
// reported).
TEST(SchemaLoader, LiftingFromItems) {
  Schema s = node(R"({"type":"object","required":["b"],
      "items":{"properties":{"a":{"type":"string"},"b":{"type":"integer"},"c":{"type":"boolean"}},
               "additionalProperties":false}})");
  const SchemaAssertions& a = kw(s);
  const ObjectSchema& o = *a.object;
  ASSERT_EQ(o.properties.size(), 3u);
  EXPECT_EQ(o.properties[0].name, "b");  // required first, then document order
  EXPECT_EQ(o.properties[1].name, "a");
  EXPECT_EQ(o.properties[2].name, "c");
  EXPECT_EQ(o.properties[0].schema, Schema::make_true("#/items/properties/b"));
  EXPECT_EQ(o.properties[1].schema, Schema::make_true("#/items/properties/a"));
  EXPECT_EQ(o.properties[2].schema, Schema::make_true("#/items/properties/c"));
  EXPECT_EQ(o.required, std::set<std::string>{"b"});
  EXPECT_EQ(o.additional_properties.index(), 1u);  // taken from "items" too
  // "items" is loaded as the array keywords as well, where its errors surface.
  auto bad = load_text(R"({"type":"object","required":["b"],"items":{"properties":{"b":{"type":7}}}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "#/items/properties/b: type must be a string or string array");

  struct NoLift {
    const char* doc;
  };
  const NoLift cases[] = {
      {R"({"properties":{},"required":["b"],"items":{"properties":{"b":{}}}})"},
      {R"({"required":[],"items":{"properties":{"b":{}}}})"},
      {R"({"required":[1],"items":{"properties":{"b":{}}}})"},
      {R"({"required":["b"],"items":{"type":"object"}})"},
      {R"({"required":["b"],"items":[{"properties":{"b":{}}}]})"},
  };
  for (const NoLift& c : cases) {
    auto d = load_text(c.doc);
    if (!d) continue;  // required[0] not a string fails; nothing lifted either way
    const ObjectSchema& obj = *kw(d->root).object;
    for (const auto& p : obj.properties) EXPECT_FALSE(p.schema.location.starts_with("#/items")) << c.doc;
  }
}

TEST(SchemaLoader, ReferencesAndDefinitions) {
  SchemaDocument d = load_ok(R"({"$ref":"#/$defs/A","$defs":{"A":{"type":"string"}}})");
  EXPECT_EQ(d.root, Schema::ref("#", "#/$defs/A"));
  ASSERT_EQ(d.definitions.size(), 1u);
  EXPECT_EQ(d.definitions[0].pointer, "#/$defs/A");
  EXPECT_EQ(d.definitions[0].schema.location, "#/$defs/A");
  EXPECT_TRUE(d.ref_targets.empty());

  SchemaDocument t = load_ok(R"({"properties":{"a":{"type":"null"},"b":{"$ref":"#/properties/a"},
      "c":{"$ref":"#/properties/zz"},"d":{"$ref":"#"},"e":{"$ref":"#/properties/a~1b"}}})");
  ASSERT_EQ(t.ref_targets.size(), 1u);
  EXPECT_EQ(t.ref_targets[0].pointer, "#/properties/a");
  EXPECT_EQ(t.ref_targets[0].schema.location, "#/properties/a");

  SchemaDocument nested = load_ok(R"({
      "$defs":{"a/b":{"definitions":{"x~y":true}}},
      "properties":{"p":{"$defs":{"q":false}},"definitions":{"type":"null"}},
      "allOf":[{"$defs":{"hidden":true}}]})");
  std::vector<std::string> pointers;
  for (const auto& def : nested.definitions) pointers.push_back(def.pointer);
  EXPECT_EQ(pointers, (std::vector<std::string>{"#/$defs/a~1b", "#/$defs/a~1b/definitions/x~0y",
                                                "#/properties/p/$defs/q"}));

  // A reference into an array is loaded as a target even though arrays are
  // not searched for definitions.
  SchemaDocument into_array = load_ok(R"({"allOf":[{"$defs":{"h":{"type":"null"}}}],
      "properties":{"x":{"$ref":"#/allOf/0/$defs/h"}}})");
  ASSERT_EQ(into_array.ref_targets.size(), 1u);
  EXPECT_EQ(into_array.ref_targets[0].schema.location, "#/allOf/0/$defs/h");
}

TEST(SchemaLoader, ReferenceSiblingsAndSingletonAllOf) {
  Schema with_type = node(R"({"$ref":"#/x","type":"string"})");
  const SchemaAssertions& a = kw(with_type);
  ASSERT_EQ(a.all_of.size(), 2u);
  EXPECT_EQ(a.all_of[0], Schema::ref("#", "#/x"));
  EXPECT_EQ(a.all_of[1].location, "#/<ref-siblings>");
  EXPECT_EQ(kw(a.all_of[1]).types, std::vector<SchemaType>{SchemaType::String});

  EXPECT_EQ(node(R"({"$ref":"#/x","title":"t"})"), Schema::ref("#", "#/x"));
  EXPECT_EQ(node(R"({"allOf":[{"$ref":"#/x"}]})"), Schema::ref("#", "#/x"));
  EXPECT_NE(node(R"({"allOf":[{"$ref":"#/x"}],"type":"string"})").as_assertions(), nullptr);
  EXPECT_NE(node(R"({"allOf":[{"$ref":"#/x"}],"not":true})").as_assertions(), nullptr);
}

TEST(SchemaLoader, LocalIdentifierAliases) {
  SchemaDocument d = load_ok(R"({"$id":"root#","properties":{
      "a":{"$id":"#node","type":"string"},"b":{"$id":"other#"},
      "c":{"$id":5,"id":"#ignored"},"d":{"id":"#old"}}})");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& t : d.ref_targets) got.emplace_back(t.pointer, t.schema.location);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"root#", "#"}, {"#node", "#/properties/a"}, {"#old", "#/properties/d"}}));
}

TEST(SchemaLoader, MixedReferenceOneOf) {
  auto branches = [](const char* doc) { return kw(node(doc)).one_of; };
  auto unchanged = branches(R"({"oneOf":[{"$ref":"#/a"},{"type":"null"}]})");
  EXPECT_EQ(unchanged[0], Schema::ref("#/oneOf/0", "#/a"));

  auto normalised = branches(R"({"oneOf":[{"$ref":"#/a"},{"properties":{}}]})");
  EXPECT_EQ(normalised[0].location, "#/oneOf/0/<mixed-ref-oneof>");
  ASSERT_EQ(kw(normalised[0]).all_of.size(), 1u);
  EXPECT_EQ(kw(normalised[0]).all_of[0], Schema::ref("#/oneOf/0", "#/a"));
  EXPECT_EQ(normalised[1].location, "#/oneOf/1");

  auto deferred = branches(R"({"oneOf":[{"$ref":"#/a"},{"type":"string"}]})");
  EXPECT_EQ(deferred[0], Schema::ref("#/oneOf/0", "#/a"));
  EXPECT_EQ(deferred[1].location, "#/oneOf/1");
}

TEST(SchemaLoader, FeatureScan) {
  DocumentFeatures f = scan_document_features(parse(R"({"$id":"x#","enum":[{"$ref":"#/b"}],
      "items":[{"oneOf":[]},{"$ref":"#/a"},{"$ref":"#/a"},{"definitions":1}]})"));
  EXPECT_EQ(f.ref_texts, (std::set<std::string>{"#/a", "#/b"}));
  EXPECT_TRUE(f.has_one_of);
  EXPECT_TRUE(f.has_definitions);
  EXPECT_TRUE(f.has_local_ids);  // the root's identifier ends with "#"
  EXPECT_FALSE(scan_document_features(parse(R"({"items":{"$id":"x#"}})")).has_local_ids);
}

TEST(SchemaLoader, ProfileLineOnlyForSuccessfulLoads) {
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
  testing::internal::CaptureStderr();
  (void)load_text(R"({"$defs":{"a":true}})");
  std::string ok = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok.starts_with("[zorvane/profile][json_schema_load] definitions=1 ref_targets=0 "
                             "definitions_ms="))
      << ok;
  EXPECT_EQ(std::count(ok.begin(), ok.end(), '\n'), 1);
  testing::internal::CaptureStderr();
  (void)load_text("3");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SchemaLoader, LongListsLoadInParallelInOrder) {
  std::string any_of = R"({"anyOf":[)";
  for (int i = 0; i < 20; ++i) any_of += (i ? "," : "") + fmt_branch(i);
  any_of += "]}";
  const SchemaAssertions& a = kw(node(any_of));
  ASSERT_EQ(a.any_of.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(a.any_of[i].location, "#/anyOf/" + std::to_string(i));
    EXPECT_EQ(kw(a.any_of[i]).string->min_length, i);
  }
  // With several failing elements the lowest index is reported.
  std::string bad = R"({"oneOf":[)";
  for (int i = 0; i < 20; ++i) bad += i ? (i == 5 || i == 17 ? ",1" : ",true") : "true";
  auto failed = load_text(bad + "]}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "#/oneOf/5: schema must be a boolean or object");

  std::string defs = R"({"$defs":{)";
  for (int i = 0; i < 20; ++i) {
    defs += (i ? "," : "") + std::string("\"d") + std::to_string(i) + R"(":{"$defs":{"inner":)" +
            fmt_branch(i) + "}}";
  }
  defs += "}}";
  SchemaDocument parallel = load_ok(defs);
  SchemaDocument sequential;
  {
    ScopedEnv off("ZORVANE_JSON_SCHEMA_PARALLEL_DEFINITIONS", " OFF ");
    sequential = load_ok(defs);
  }
  ASSERT_EQ(parallel.definitions.size(), 40u);
  EXPECT_EQ(parallel.definitions, sequential.definitions);
  EXPECT_EQ(parallel.definitions[0].pointer, "#/$defs/d0");
  EXPECT_EQ(parallel.definitions[1].pointer, "#/$defs/d0/$defs/inner");
  EXPECT_EQ(parallel.definitions[39].pointer, "#/$defs/d19/$defs/inner");
}

TEST(SchemaLoader, DeepSchemasStayWithinTheReaderBound) {
  // The deepest text the reader accepts (127 open objects) loads, copies,
  // compares and encodes; deeper text is refused by the reader with a
  // located error before any loading.
  std::string ok_text;
  for (int i = 0; i < 127; ++i) ok_text += R"({"not":)";
  ok_text += "true" + std::string(127, '}');
  Schema s = node(ok_text);
  EXPECT_EQ(s.as_assertions()->not_->location, "#/not");
  Schema copy = s;
  EXPECT_EQ(copy, s);
  std::string props;
  for (int i = 0; i < 63; ++i) props += R"({"properties":{"p":)";
  props += "false" + std::string(126, '}');
  EXPECT_TRUE(load_text(props).has_value());
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += R"({"anyOf":[)";
  deep += "true";
  for (int i = 0; i < 70; ++i) deep += "]}";
  auto v = parse_schema_json(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().text.starts_with("#: invalid JSON: recursion limit exceeded at line 1"));
}

}  // namespace
}  // namespace zorvane::json_schema
