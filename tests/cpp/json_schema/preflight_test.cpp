#include "zorvane/json_schema/preflight.hpp"

#include <gtest/gtest.h>

#include "test_support/scoped_env.hpp"
#include "zorvane/json_schema/config.hpp"

namespace zorvane::json_schema {
namespace {

using test_support::ScopedEnv;

JsonValue parse(std::string_view text) {
  auto v = parse_schema_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue{};
}

// An array of n-1 nulls: n values.
JsonValue values(size_t n) {
  std::string text = "[";
  for (size_t i = 1; i < n; ++i) text += i == 1 ? "null" : ",null";
  return parse(text + "]");
}

TEST(SizePreflight, Counts) {
  struct Case {
    const char* doc;
    SchemaMetrics expected;
  };
  const Case cases[] = {
      {"true", {.nodes = 1}},
      {R"({"a":[]})", {.nodes = 2, .objects = 1, .arrays = 1}},
      {R"({"$ref":5})", {.nodes = 2, .objects = 1, .refs = 1}},
      {R"({"anyOf":{"x":1}})", {.nodes = 3, .objects = 2}},
      {R"({"$defs":{"a":true,"b":true,"c":{}}})", {.nodes = 5, .objects = 3, .definitions = 3}},
      {R"({"definitions":[1]})", {.nodes = 3, .objects = 1, .arrays = 1}},
      {R"({"anyOf":[true,false],"oneOf":[{}],"allOf":[1,2,3],"$ref":"#"})",
       {.nodes = 11, .objects = 2, .arrays = 3, .refs = 1, .any_of_branches = 2,
        .one_of_branches = 1, .all_of_branches = 3}},
  };
  for (const Case& c : cases) {
    SchemaMetrics m;
    collect_metrics(parse(c.doc), m);
    const SchemaMetrics& e = c.expected;
    EXPECT_EQ(m.nodes, e.nodes) << c.doc;
    EXPECT_EQ(m.objects, e.objects) << c.doc;
    EXPECT_EQ(m.arrays, e.arrays) << c.doc;
    EXPECT_EQ(m.refs, e.refs) << c.doc;
    EXPECT_EQ(m.definitions, e.definitions) << c.doc;
    EXPECT_EQ(m.any_of_branches, e.any_of_branches) << c.doc;
    EXPECT_EQ(m.one_of_branches, e.one_of_branches) << c.doc;
    EXPECT_EQ(m.all_of_branches, e.all_of_branches) << c.doc;
  }
}

TEST(SizePreflight, CountersSaturate) {
  SchemaMetrics m;
  m.nodes = SIZE_MAX;
  collect_metrics(parse("[1]"), m);
  EXPECT_EQ(m.nodes, SIZE_MAX);
  EXPECT_EQ(m.arrays, 1u);
}

TEST(SizePreflight, DefaultLimitIsInclusive) {
  ScopedEnv limit("ZORVANE_JSON_SCHEMA_MAX_NODES", nullptr);
  ScopedEnv allow("ZORVANE_JSON_SCHEMA_ALLOW_LARGE", nullptr);
  EXPECT_EQ(check_schema_size(values(100000)), std::nullopt);
  EXPECT_EQ(check_schema_size(values(100001)),
            "schema too large: nodes=100001 limit=100000 objects=0 arrays=1 refs=0 definitions=0 "
            "anyOf_branches=0 oneOf_branches=0 allOf_branches=0. Set "
            "ZORVANE_JSON_SCHEMA_ALLOW_LARGE=1 to bypass or raise ZORVANE_JSON_SCHEMA_MAX_NODES.");
}

TEST(SizePreflight, LimitTexts) {
  struct Case {
    const char* text;
    std::optional<uint64_t> limit;  // nullopt: refused
  };
  const Case cases[] = {{"   ", 100000}, {"", 100000}, {"+50", 50}, {" 7 ", 7},
                        {"18446744073709551615", UINT64_MAX},
                        {"0", std::nullopt},   {"-5", std::nullopt}, {"12abc", std::nullopt},
                        {"+", std::nullopt},   {"1 2", std::nullopt},
                        {"18446744073709551616", std::nullopt}};
  for (const Case& c : cases) {
    auto got = parse_max_nodes_limit(c.text);
    if (c.limit) {
      EXPECT_EQ(got, *c.limit) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), "ZORVANE_JSON_SCHEMA_MAX_NODES must be a positive integer node "
                             "limit, got \"" + std::string(c.text) + "\"");
    }
  }
  EXPECT_EQ(parse_max_nodes_limit(" 0\t").error(),
            "ZORVANE_JSON_SCHEMA_MAX_NODES must be a positive integer node limit, got \" 0\\t\"");
}

TEST(SizePreflight, EnvironmentLimitAndBypass) {
  ScopedEnv allow_unset("ZORVANE_JSON_SCHEMA_ALLOW_LARGE", nullptr);
  JsonValue five = values(5);
  {
    ScopedEnv limit("ZORVANE_JSON_SCHEMA_MAX_NODES", "+4");
    EXPECT_NE(check_schema_size(five), std::nullopt);
  }
  {
    ScopedEnv limit("ZORVANE_JSON_SCHEMA_MAX_NODES", "5");
    EXPECT_EQ(check_schema_size(five), std::nullopt);
  }
  {
    // An invalid limit is an error even for a tiny document.
    ScopedEnv limit("ZORVANE_JSON_SCHEMA_MAX_NODES", "-5");
    EXPECT_EQ(check_schema_size(parse("true")),
              "ZORVANE_JSON_SCHEMA_MAX_NODES must be a positive integer node limit, got \"-5\"");
  }
  ScopedEnv limit("ZORVANE_JSON_SCHEMA_MAX_NODES", "abc");
  struct Case {
    const char* allow;
    bool bypass;
  };
  const Case cases[] = {{"1", true},       {"yes", true}, {"whatever", true},
                        {" False ", false}, {"", false},   {"0", false}, {"off", false}};
  for (const Case& c : cases) {
    ScopedEnv allow("ZORVANE_JSON_SCHEMA_ALLOW_LARGE", c.allow);
    EXPECT_EQ(check_schema_size(five) == std::nullopt, c.bypass) << '"' << c.allow << '"';
  }
}

TEST(SizePreflight, ThreadOverridesTakeThePlaceOfTheVariables) {
  ScopedEnv limit("ZORVANE_JSON_SCHEMA_MAX_NODES", "1000");
  ScopedEnv allow("ZORVANE_JSON_SCHEMA_ALLOW_LARGE", "1");
  set_allow_large_override(false);
  set_max_nodes_override("3");
  EXPECT_NE(check_schema_size(values(4)), std::nullopt);
  set_max_nodes_override(std::nullopt);
  EXPECT_EQ(check_schema_size(values(4)), std::nullopt);
  set_allow_large_override(std::nullopt);
}

TEST(PatternPropertiesPreflight, DisjointnessInCompatMode) {
  CompatModeScope compat(JsonStringCompatMode::Compat);
  struct Case {
    const char* doc;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {R"({"patternProperties":{"^a":{},"^b":{}}})", std::nullopt},
      {R"({"patternProperties":{"^a":{},"a":{}}})",
       "patternProperty regexes /^a/ and /a/ are not disjoint"},
      {R"({"patternProperties":{"^[0-9]+$":{},"^\\d$":{}}})",
       "patternProperty regexes /^[0-9]+$/ and /^\\d$/ are not disjoint"},
      {R"({"patternProperties":{"^x_\\w+$":{},"^y":{}}})", std::nullopt},
      {R"({"patternProperties":{"(":{}}})", std::nullopt},  // a single pattern is not compiled
      {R"({"properties":{"p":{"patternProperties":{"^a":{},"^ab":{}}}}})",
       "patternProperty regexes /^a/ and /^ab/ are not disjoint"},
      {R"([{"patternProperties":{"x":{},"y":{},"xy":{}}}])",
       "patternProperty regexes /x/ and /y/ are not disjoint"},  // both match "xy"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_preflight(parse(c.doc)), c.message) << c.doc;
  }
  auto invalid = run_preflight(parse(R"({"patternProperties":{"^a":{},"(":{}}})"));
  ASSERT_TRUE(invalid.has_value());
  EXPECT_TRUE(invalid->starts_with("invalid patternProperties regex \"(\": ")) << *invalid;
}

TEST(PatternPropertiesPreflight, SkippedOutsideCompatModeAndForKubernetesShape) {
  JsonValue overlapping = parse(R"({"patternProperties":{"^a":{},"a":{}}})");
  {
    CompatModeScope standard(JsonStringCompatMode::Standard);
    EXPECT_EQ(run_preflight(overlapping), std::nullopt);
  }
  CompatModeScope compat(JsonStringCompatMode::Compat);
  JsonValue k8s = parse(R"({"properties":{
      "patternProperties":{"additionalProperties":{},"type":"object"},
      "other":{"patternProperties":{"^a":{},"a":{}}}}})");
  EXPECT_TRUE(contains_kubernetes_schema_props_pattern_overlap(k8s));
  EXPECT_FALSE(contains_kubernetes_schema_props_pattern_overlap(overlapping));
  EXPECT_EQ(run_preflight(k8s), std::nullopt);
}

TEST(PatternPropertiesPreflight, AsciiShorthand) {
  EXPECT_EQ(preprocess_ascii_shorthand(R"(^\d+\w$)"), "^[0-9]+[A-Za-z0-9_]$");
  EXPECT_EQ(preprocess_ascii_shorthand(R"([\d_-])"), "[0-9_-]");
  EXPECT_EQ(preprocess_ascii_shorthand(R"([]\w])"), "[]A-Za-z0-9_]");
  EXPECT_EQ(preprocess_ascii_shorthand(R"(\\d\.\s)"), R"(\\d\.\s)");
}

}  // namespace
}  // namespace zorvane::json_schema
