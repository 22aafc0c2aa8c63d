// Enum and const: the literal expressions, the values kept by the checks,
// the two string-enum shapes, and the JSON writer's number texts.
#include <gtest/gtest.h>

#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {
namespace {

struct Lowered {
  SchemaDocument doc;
  std::unique_ptr<Lowerer> lowerer;
  SchemaResult<GrammarExpr> expr;
};

Lowered lower(std::string_view text) {
  CompatModeScope scope(JsonStringCompatMode::Standard);
  auto doc = load_document(*parse_schema_json(text));
  EXPECT_TRUE(doc.has_value()) << text;
  Lowered out{doc ? std::move(*doc) : SchemaDocument{Schema::make_true("#"), {}, {}}, nullptr,
              choice({})};
  out.lowerer = std::make_unique<Lowerer>(out.doc, JsonSchemaConfig::from_env());
  for (const auto& d : out.doc.definitions) out.lowerer->ref_target_index[d.pointer] = &d.schema;
  out.lowerer->ref_target_index["#"] = &out.doc.root;
  out.expr = out.lowerer->lower_schema(out.doc.root);
  return out;
}

GrammarExpr string_lit(const Lowered& l, std::string_view s) {
  return l.lowerer->lower_string_literal(s);
}

TEST(Literals, ConstAndEnumExpressions) {
  struct Case {
    const char* schema;
    GrammarExpr want;
  };
  const Case cases[] = {
      {R"({"enum": []})", choice({})},
      {R"({"const": 5, "enum": [1, 2]})", choice({})},
      {R"({"const": 5, "minimum": 6})", choice({})},
      {R"({"const": 5})", lit("5")},
      {R"({"const": 1e2})", lit("100.0")},
      {R"({"const": 1e16})", lit("1e+16")},
      {R"({"const": -0.00001})", lit("-0.00001")},
      {R"({"const": null})", lit("null")},
      {R"({"enum": ["a", "b"]})", seq({lit("\""), choice({lit("a\""), lit("b\"")})})},
      {R"({"type": "integer", "enum": [1, 1.0, 1.5, "x"]})", choice({lit("1"), lit("1.0")})},
      {R"({"enum": [[], {}]})", choice({seq({lit("["), lit("]")}), seq({lit("{"), lit("}")})})},
      {R"({"type": "array", "items": {"type": "integer"}, "enum": [[1, 2], [1, "x"], [3]]})",
       choice({seq({lit("["), lit("1"), r("JSON_ITEM_SEPARATOR"), lit("2"), lit("]")}),
               seq({lit("["), lit("3"), lit("]")})})},
  };
  for (const Case& c : cases) {
    Lowered l = lower(c.schema);
    ASSERT_TRUE(l.expr.has_value()) << c.schema << ": " << l.expr.error().text;
    EXPECT_EQ(*l.expr, c.want) << c.schema;
  }
  Lowered single = lower(R"({"enum": ["a"]})");
  EXPECT_EQ(*single.expr, string_lit(single, "a"));
  Lowered mixed = lower(R"({"enum": ["a", 1]})");
  EXPECT_EQ(*mixed.expr, choice({string_lit(mixed, "a"), lit("1")}));
  Lowered object = lower(R"({"const": {"b": [true, null], "a": "x"}})");
  const Lowerer& lw = *object.lowerer;
  EXPECT_EQ(*object.expr,
            seq({lit("{"), lw.lower_literal_key_colon_with_prefix("", "b"),
                 seq({lit("["), lit("true"), r("JSON_ITEM_SEPARATOR"), lit("null"), lit("]")}),
                 r("JSON_ITEM_SEPARATOR"), lw.lower_literal_key_colon_with_prefix("", "a"),
                 string_lit(object, "x"), lit("}")}));
}

TEST(Literals, ReferencesInChecks) {
  // The second visit of a definition answers yes, so the cycle accepts.
  Lowered cyclic = lower(R"({"$defs": {"d": {"anyOf": [{"$ref": "#/$defs/d"}]}},
                             "allOf": [{"$ref": "#/$defs/d"}], "const": 3})");
  // allOf is not lowered here yet; the check itself is what matters.
  SchemaAssertions a = *cyclic.doc.root.as_assertions();
  auto ok = cyclic.lowerer->json_literal_satisfies_assertions(*parse_schema_json("3"), a);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_TRUE(*ok);
  // A recursive definition is checked again on every nested value.
  Lowered nested = lower(R"({"$defs": {"n": {"type": "object", "properties": {"next": {"$ref": "#/$defs/n"}},
                                             "additionalProperties": false}},
                             "anyOf": [{"$ref": "#/$defs/n"}]})");
  a = *nested.doc.root.as_assertions();
  for (const auto& [text, want] : {std::pair{R"({"next": {"next": {"x": 1}}})", false},
                                   std::pair{R"({"next": {"next": {}}})", true}}) {
    auto got = nested.lowerer->json_literal_satisfies_assertions(*parse_schema_json(text), a);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, want) << text;
  }
  // An unresolvable reference fails even when another keyword rejects.
  Lowered missing = lower(R"({"anyOf": [{"$ref": "#/$defs/none"}], "const": 3, "maximum": 1})");
  a = *missing.doc.root.as_assertions();
  auto err = missing.lowerer->json_literal_satisfies_assertions(*parse_schema_json("3"), a);
  ASSERT_FALSE(err.has_value());
}

TEST(Literals, LargeStringEnumsBecomeOneTerminal) {
  auto enum_of = [](int count, const std::string& extra) {
    std::string s = R"({)" + extra + R"("enum": [)";
    for (int i = 0; i < count; ++i) s += (i ? ", \"v" : "\"v") + std::to_string(i) + "\"";
    return s + "]}";
  };
  Lowered large = lower(enum_of(64, ""));
  ASSERT_TRUE(large.expr.has_value());
  const auto* ref = large.expr->as<GrammarExpr::RefNode>();
  ASSERT_NE(ref, nullptr);
  EXPECT_TRUE(ref->name.starts_with("json_literal_string_enum_"));
  EXPECT_EQ(large.lowerer->terminal_classes.at(ref->name), JsonTerminalPartitionClass::Literal);
  EXPECT_EQ(large.lowerer->current_terminal_class, JsonTerminalPartitionClass::Other);
  Lowered small = lower(enum_of(63, ""));
  EXPECT_NE(small.expr->as<GrammarExpr::SequenceNode>(), nullptr);  // factored
  // Long texts: 20 values of 60 bytes add up past 1024 bytes.
  std::string long_enum = R"({"enum": [)";
  for (int i = 0; i < 20; ++i) long_enum += (i ? ", \"" : "\"") + std::string(58, 'a' + i) + "\"";
  Lowered by_bytes = lower(long_enum + "]}");
  EXPECT_NE(by_bytes.expr->as<GrammarExpr::RefNode>(), nullptr);
}

}  // namespace
}  // namespace zorvane::json_schema
