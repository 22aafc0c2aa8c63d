#include "zorvane/json_schema/json_value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::json_schema {
namespace {

JsonValue parse(std::string_view text) {
  auto v = parse_schema_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue{};
}

TEST(JsonValueModel, EqualityCases) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},  // integer and float kinds differ
      {"-1", "-1.0", false},
      {"1.0", "1e0", true},
      {"0.0", "-0.0", true},  // floats compare as doubles
      {"-5", "-5", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"null", "false", false},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"b\"", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},  // arrays keep order
      {"[]", "{}", false},
      {R"({"a":1,"b":[true]})", R"({"b":[true],"a":1})", true},  // member order ignored
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":{"x":[1,{"y":null}]}})", R"({"a":{"x":[1,{"y":null}]}})", true},
      {R"({"a":1,"a":1})", R"({"a":1,"b":2})", false},  // duplicate keys: symmetric
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_equal(parse(c.a), parse(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_equal(parse(c.b), parse(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(JsonValueModel, ObjectsKeepMemberOrder) {
  JsonValue v = parse(R"({"z":1,"a":2,"m":3})");
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].key, "z");
  EXPECT_EQ(v.members()[1].key, "a");
  EXPECT_EQ(v.members()[2].key, "m");
}

TEST(JsonValueModel, PointerEscaping) {
  EXPECT_EQ(escape_pointer_segment("a/b"), "a~1b");
  EXPECT_EQ(escape_pointer_segment("x~y"), "x~0y");
  EXPECT_EQ(escape_pointer_segment("~/"), "~0~1");  // "~" first, so "~1" is not re-escaped
  EXPECT_EQ(escape_pointer_segment("plain"), "plain");
}

TEST(JsonValueModel, PointerResolution) {
  JsonValue doc = parse(R"({"a/b":{"x~y":[10,20,{"":"empty"}]},"list":[0],"n":null})");
  struct Case {
    const char* pointer;
    const char* expected;  // nullptr: nothing there
  };
  const Case cases[] = {
      {"", R"({"a/b":{"x~y":[10,20,{"":"empty"}]},"list":[0],"n":null})"},
      {"/a~1b/x~0y/1", "20"},
      {"/a~1b/x~0y/2/", "\"empty\""},
      {"/n", "null"},
      {"/list/0", "0"},
      {"/list/1", nullptr},
      {"/list/01", nullptr},  // no leading zeros
      {"/list/-", nullptr},
      {"/a/b", nullptr},      // "/" inside a name must be escaped
      {"/n/x", nullptr},      // cannot descend into a scalar
      {"a", nullptr},         // must start with "/"
      {"/missing", nullptr},
  };
  for (const Case& c : cases) {
    const JsonValue* got = resolve_json_pointer(doc, c.pointer);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << c.pointer;
    } else {
      ASSERT_NE(got, nullptr) << c.pointer;
      EXPECT_TRUE(json_equal(*got, parse(c.expected))) << c.pointer;
    }
  }
}

TEST(JsonValueModel, QuoteEscapes) {
  EXPECT_EQ(json_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(json_quote("é"), "\"é\"");
}

TEST(JsonValueModel, DeepNestingIsALocatedErrorNotACrash) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto v = parse_schema_json(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text, "#: invalid JSON: recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 5000; ++i) objects += R"({"not":)";
  objects += "true" + std::string(5000, '}');
  EXPECT_FALSE(parse_schema_json(objects).has_value());
  auto bad = parse_schema_json("{\"type\": }");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text.starts_with("#: invalid JSON: expected value at line 1")) << bad.error().text;
}

}  // namespace
}  // namespace zorvane::json_schema
