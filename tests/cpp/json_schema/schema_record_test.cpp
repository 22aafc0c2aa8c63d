#include "zorvane/json_schema/schema_record.hpp"

#include <gtest/gtest.h>

#include "zorvane/json_schema/load.hpp"

namespace zorvane::json_schema {
namespace {

Schema load(std::string_view text) {
  auto v = parse_schema_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto s = load_schema_at(*v, "#");
  EXPECT_TRUE(s.has_value()) << text;
  return s ? std::move(*s) : Schema::make_false("<failed>");
}

std::vector<uint8_t> bytes(const Schema& s) {
  std::vector<uint8_t> out;
  encode_schema(s, out);
  return out;
}

TEST(SchemaRecord, GoldenBytesOfSmallNodes) {
  EXPECT_EQ(bytes(Schema::make_true("#")),
            (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, '#', 0, 0, 0, 0}));
  EXPECT_EQ(bytes(Schema::ref("#", "#/a")),
            (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, '#', 2, 0, 0, 0,  //
                                  3, 0, 0, 0, 0, 0, 0, 0, '#', '/', 'a'}));
  // {"const":null}: location, variant 3, types absent, const present (1)
  // with nothing after it, then nine more absent or empty fields.
  std::vector<uint8_t> null_const = {1, 0, 0, 0, 0, 0, 0, 0, '#', 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  for (int list = 0; list < 3; ++list) null_const.insert(null_const.end(), 8, 0);
  null_const.push_back(0);
  EXPECT_EQ(bytes(load(R"({"const":null})")), null_const);
}

TEST(SchemaRecord, KeyIsNotEquality) {
  // Different nodes with the same bytes: "" and [] both write a zero length.
  Schema empty_string = load(R"({"const":""})");
  Schema empty_array = load(R"({"const":[]})");
  EXPECT_NE(empty_string, empty_array);
  EXPECT_EQ(bytes(empty_string), bytes(empty_array));
  // Equal nodes with different bytes: members are written in order.
  Schema ab = load(R"({"const":{"a":1,"b":2}})");
  Schema ba = load(R"({"const":{"b":2,"a":1}})");
  EXPECT_EQ(ab, ba);
  EXPECT_NE(bytes(ab), bytes(ba));
  EXPECT_NE(bytes(load(R"({"const":null})")), bytes(load(R"({})")));
}

TEST(SchemaRecord, SizeMatchesEncoding) {
  const char* docs[] = {
      "true",
      "false",
      R"({"$ref":"#/$defs/x"})",
      R"({"type":["string","null"],"minLength":1,"maxLength":9,"pattern":"^a","format":"date"})",
      R"({"enum":[1,-1,1.5,"s",null,true,[1,[2]],{"k":{"v":[]}}],"const":{"a":[1,2]}})",
      R"({"minimum":1,"exclusiveMaximum":9.5,"multipleOf":0.5,"type":"integer"})",
      R"({"properties":{"a":{"not":{"additionalProperties":{"items":[true,{"maxItems":2}]}}}},
          "required":["a","a"],"dependentRequired":{"a":["b","c"]},"maxProperties":4,
          "patternProperties":{"^x":{"propertyNames":{"maxLength":2}}},
          "additionalProperties":{"anyOf":[{"oneOf":[true,false]},{"allOf":[{"$ref":"#"},{}]}]}})",
      R"({"$ref":"#/a","type":"object"})",
  };
  for (const char* doc : docs) {
    Schema s = load(doc);
    EXPECT_EQ(encoded_schema_size(s), bytes(s).size()) << doc;
  }
}

}  // namespace
}  // namespace zorvane::json_schema
