#include "zorvane/util/json_reader.hpp"

#include <gtest/gtest.h>

namespace zorvane::util {
namespace {

TEST(JsonReaderTest, SyntaxErrors) {
  struct Case {
    const char* text;
    const char* message;
    uint32_t line, column;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"x", "expected value", 1, 1},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1", "EOF while parsing a list", 1, 2},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\":1 \"b\"}", "expected `,` or `}`", 1, 8},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"\\q\"", "invalid escape", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\\uDE00\"", "lone leading surrogate in hex escape", 1, 7},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1e400", "number out of range", 1, 5},
      {"1 2", "trailing characters", 1, 3},
      {"[\n  1,\n  x]", "expected value", 3, 3},
      {"\"\xFF\"", "invalid unicode code point", 1, 2},
  };
  for (const Case& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().pos.line, c.line) << c.text;
    EXPECT_EQ(r.error().pos.column, c.column) << c.text;
  }
  EXPECT_EQ(parse_json("[1,]").error().display(), "trailing comma at line 1 column 4");
}

TEST(JsonReaderTest, ValuesAndNumbers) {
  auto v = parse_json(R"( {"s": "a\u00e9\ud83d\ude00\n", "n": [0, -0, -5, 18446744073709551615,
      18446744073709551616, 1.5e2, -9223372036854775808], "b": [true, false, null]} )");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v->find("s")->string_value(), "a\xC3\xA9\xF0\x9F\x98\x80\n");
  const auto& n = v->find("n")->items();
  EXPECT_EQ(n[0].kind(), JsonKind::UInt);
  EXPECT_EQ(n[1].kind(), JsonKind::UInt);
  EXPECT_EQ(n[2].int_value(), -5);
  EXPECT_EQ(n[3].uint_value(), ~uint64_t{0});
  EXPECT_EQ(n[4].kind(), JsonKind::Float);
  EXPECT_TRUE(n[4].has_big_uint());
  EXPECT_EQ(json_u128_value(n[4]), json_u128{1} << 64);
  EXPECT_EQ(n[5].float_value(), 150.0);
  EXPECT_EQ(n[6].int_value(), INT64_MIN);
  EXPECT_EQ(v->find("missing"), nullptr);

  struct Case {
    const char* text;
    const char* message;
  };
  auto u32_err = [](const char* text) {
    return read_json(text, [](const JsonValue& x) { return json_u32(x); }).error().message;
  };
  const Case u32_cases[] = {
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"1e20", "invalid type: floating point `100000000000000000000.0`, expected u32"},
      {"\"7\"", "invalid type: string \"7\", expected u32"},
      {"[]", "invalid type: sequence, expected u32"},
      {"null", "invalid type: null, expected u32"},
  };
  for (const Case& c : u32_cases) EXPECT_EQ(u32_err(c.text), c.message) << c.text;
  EXPECT_EQ(*read_json("4294967295", [](const JsonValue& x) { return json_u32(x); }), 4294967295u);
}

TEST(JsonReaderTest, RecordsAndUnions) {
  static constexpr std::string_view kFields[] = {"a", "b", "c"};
  auto read = [](const char* text) {
    return read_json(text, [](const JsonValue& v) {
      JsonStruct s(v, "struct T", kFields);
      uint32_t a = json_u32(s.required(0));
      const JsonValue* b = s.option(1);
      const JsonValue* c = s.defaulted(2);
      return std::make_tuple(a, b ? json_u32(*b) : 99u, c ? json_u32(*c) : 77u);
    });
  };
  EXPECT_EQ(*read(R"({"a": 1})"), std::make_tuple(1u, 99u, 77u));
  EXPECT_EQ(*read(R"({"z": {"deep": [1]}, "c": 3, "a": 1, "b": null})"), std::make_tuple(1u, 99u, 3u));
  EXPECT_EQ(*read(R"([1, 2])"), std::make_tuple(1u, 2u, 77u));
  EXPECT_EQ(read(R"([1])").error().message, "invalid length 1, expected struct T with 3 elements");
  EXPECT_EQ(read(R"([1, 2, 3, 4])").error().message, "trailing characters");
  EXPECT_EQ(read(R"({"b": 1})").error().message, "missing field `a`");
  EXPECT_EQ(read(R"({"a": 1, "a": 2})").error().message, "duplicate field `a`");
  EXPECT_EQ(read(R"("x")").error().message, "invalid type: string \"x\", expected struct T");

  static constexpr std::string_view kTwo[] = {"Symbol", "Default"};
  auto tag = [](const char* text) {
    return read_json(text, [](const JsonValue& v) { return json_enum(v, kTwo).index; });
  };
  EXPECT_EQ(*tag(R"({"Default": null})"), 1u);
  EXPECT_EQ(tag(R"("Other")").error().message, "unknown variant `Other`, expected `Symbol` or `Default`");
  static constexpr std::string_view kOne[] = {"Only"};
  EXPECT_EQ(json_one_of(kOne), "`Only`");
  auto pos = read_json("{\n \"a\": 1,\n \"a\": 2}", [](const JsonValue& v) {
    JsonStruct s(v, "struct T", kFields);
  });
  EXPECT_EQ(pos.error().display(), "duplicate field `a` at line 3 column 4");
}

}  // namespace
}  // namespace zorvane::util
