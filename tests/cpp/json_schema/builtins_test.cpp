// The JSON builtins: the three character classes byte for byte, and which
// texts the builtin terminals accept in both string modes.
#include "zorvane/json_schema/builtins.hpp"

#include <gtest/gtest.h>

#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "json_schema/grammar_language.hpp"

namespace zorvane::json_schema {
namespace {

struct Builtins {
  std::vector<NamedRule> rules;
  std::map<std::string, JsonTerminalPartitionClass> classes;
  std::map<std::string, lexer::Expr> resolved;
};

Builtins install(JsonStringCompatMode mode, bool split) {
  CompatModeScope scope(mode);
  set_split_literal_terminals_override(split);
  SchemaDocument doc{Schema::make_true("#"), {}, {}};
  Lowerer lowerer(doc, JsonSchemaConfig::from_env());
  lowerer.install_json_builtins();
  set_split_literal_terminals_override(std::nullopt);
  NamedGrammar g;
  g.rules = lowerer.rules;
  g.start = "json_value";
  auto resolved = grammar::resolved_named_terminal_exprs(g);
  EXPECT_TRUE(resolved.has_value());
  return {lowerer.rules, lowerer.terminal_classes, resolved ? *resolved : std::map<std::string, lexer::Expr>{}};
}

std::vector<std::string> names(const std::vector<NamedRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.name);
  return out;
}

TEST(JsonBuiltins, CharacterClassTextsAndLengths) {
  EXPECT_EQ(kJsonStringCharStandard.size(), 263u);
  EXPECT_EQ(kJsonStringCharCompat.size(), 275u);
  EXPECT_EQ(kJsonStringCharTruncatedEscape.size(), 271u);
  // The three share the unescaped alternatives and differ only in escapes.
  const std::string_view shared =
      R"((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|[\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}|)";
  EXPECT_TRUE(kJsonStringCharStandard.starts_with(shared));
  EXPECT_TRUE(kJsonStringCharCompat.starts_with(shared));
  EXPECT_TRUE(kJsonStringCharTruncatedEscape.starts_with(shared));
  EXPECT_TRUE(kJsonStringCharStandard.ends_with(R"(|\\["/\\bfnrt]|\\u[0-9A-Fa-f]{4}))"));
  EXPECT_TRUE(kJsonStringCharCompat.ends_with(R"(|\\["\\bfnrt]|\\u00(?:[01][0-9A-Fa-f]|7[Ff])))"));
  EXPECT_TRUE(kJsonStringCharTruncatedEscape.ends_with(R"(|\\u(?:[0-9A-Fa-f]{0,3})?$))"));
}

TEST(JsonBuiltins, RuleOrderAndClasses) {
  auto plain = install(JsonStringCompatMode::Standard, false);
  EXPECT_EQ(names(plain.rules),
            (std::vector<std::string>{"JSON_STRING_CHAR", "JSON_STRING", "JSON_ITEM_SEPARATOR",
                                      "JSON_KEY_SEPARATOR", "JSON_INTEGER", "JSON_NUMBER",
                                      "JSON_BOOL", "JSON_NULL", "json_array", "json_object",
                                      "json_value"}));
  auto full = install(JsonStringCompatMode::Compat, true);
  EXPECT_EQ(names(full.rules),
            (std::vector<std::string>{
                "JSON_STRING_CHAR", "JSON_QUOTE", "JSON_STRING", "JSON_KEY_STRING_CHAR",
                "JSON_KEY_STRING", "JSON_ADDITIONAL_KEY_STRING_CHAR", "JSON_ADDITIONAL_KEY_STRING",
                "JSON_ITEM_SEPARATOR", "JSON_KEY_SEPARATOR", "JSON_KEY_SUFFIX", "JSON_INTEGER",
                "JSON_NUMBER", "JSON_BOOL", "JSON_NULL", "json_array", "json_object",
                "json_value"}));
  using C = JsonTerminalPartitionClass;
  const std::map<std::string, C> expected = {
      {"JSON_QUOTE", C::Literal},         {"JSON_STRING", C::Other},
      {"JSON_KEY_STRING", C::Other},      {"JSON_ADDITIONAL_KEY_STRING", C::Other},
      {"JSON_ITEM_SEPARATOR", C::Literal}, {"JSON_KEY_SEPARATOR", C::Literal},
      {"JSON_KEY_SUFFIX", C::Literal},    {"JSON_INTEGER", C::Other},
      {"JSON_NUMBER", C::Other},          {"JSON_BOOL", C::Literal},
      {"JSON_NULL", C::Literal}};
  EXPECT_EQ(full.classes, expected);  // internal character terminals have no class
  // Object keys use the key string in compatibility mode; values never do.
  const auto& object = full.rules[15];
  ASSERT_EQ(object.name, "json_object");
  EXPECT_NE(object.expr, plain.rules[9].expr);
}

TEST(JsonBuiltins, TerminalTextsAcceptedAndRejected) {
  struct Case {
    const char* terminal;
    std::string text;
    bool standard;
    bool compat;
  };
  const Case cases[] = {
      {"JSON_STRING", R"("")", true, true},
      {"JSON_STRING", R"("a b")", true, true},
      {"JSON_STRING", "\"caf\xC3\xA9\"", true, true},
      {"JSON_STRING", "\"\xF0\x9F\x98\x80\"", true, true},
      {"JSON_STRING", R"("a\/b")", true, false},
      {"JSON_STRING", R"("\u20ac")", true, false},
      {"JSON_STRING", R"("\u001f\u007F")", true, true},
      {"JSON_STRING", R"("\n\t\"\\")", true, true},
      {"JSON_STRING", R"("\x")", false, false},
      {"JSON_STRING", R"("\u12")", false, false},
      {"JSON_STRING", "\"a\nb\"", false, false},
      {"JSON_STRING", "\"\xC0\x80\"", false, false},         // overlong
      {"JSON_STRING", "\"\xED\xA0\x80\"", false, false},     // surrogate
      {"JSON_STRING", "\"\xF4\x90\x80\x80\"", false, false}, // above U+10FFFF
      {"JSON_STRING", R"("a)", false, false},
      {"JSON_NUMBER", "-0", true, true},
      {"JSON_NUMBER", "1.5e+10", true, true},
      {"JSON_NUMBER", "01", false, false},
      {"JSON_NUMBER", "1.", false, false},
      {"JSON_NUMBER", ".5", false, false},
      {"JSON_NUMBER", "+1", false, false},
      {"JSON_INTEGER", "-12", true, true},
      {"JSON_INTEGER", "1.0", false, false},
      {"JSON_ITEM_SEPARATOR", ", ", true, true},
      {"JSON_ITEM_SEPARATOR", ",", false, false},
      {"JSON_KEY_SEPARATOR", ": ", true, true},
      {"JSON_KEY_SEPARATOR", " :", false, false},
      {"JSON_BOOL", "false", true, true},
      {"JSON_NULL", "null", true, true},
      {"JSON_NULL", "nul", false, false},
  };
  auto standard = install(JsonStringCompatMode::Standard, false);
  auto compat = install(JsonStringCompatMode::Compat, false);
  for (const Case& c : cases) {
    EXPECT_EQ(full_match(standard.resolved.at(c.terminal), c.text), c.standard)
        << c.terminal << " " << c.text << " (standard)";
    EXPECT_EQ(full_match(compat.resolved.at(c.terminal), c.text), c.compat)
        << c.terminal << " " << c.text << " (compat)";
  }
  // The additional-key string is built from the standard class, the key
  // string from the compatibility class.
  const auto& additional = compat.resolved.at("JSON_ADDITIONAL_KEY_STRING");
  const auto& key = compat.resolved.at("JSON_KEY_STRING");
  for (std::string text : {R"("a\/b")", R"("\u20ac")"}) {
    EXPECT_TRUE(full_match(additional, text)) << text;
    EXPECT_FALSE(full_match(key, text)) << text;
  }
}


TEST(JsonBuiltins, JsonValueAcceptsOnlyTheCanonicalSpacing) {
  for (auto mode : {JsonStringCompatMode::Standard, JsonStringCompatMode::Compat}) {
    auto b = install(mode, false);
    const lexer::Expr value = inline_rule(b.rules, b.resolved, r("json_value"), 6);
    for (const char* text : {"[]", "{}", "[1, 2]", R"({"a": [null, true]})", R"({"a": 1, "b": "x"})",
                             "-1.5e3", R"("s")"}) {
      EXPECT_TRUE(full_match(value, text)) << text;
    }
    for (const char* text : {"[1,2]", "[ 1]", R"({"a":1})", "{ }", "[1, 2] ", " null", "[1 , 2]",
                             R"({"a": 1,"b": 2})", "tru"}) {
      EXPECT_FALSE(full_match(value, text)) << text;
    }
  }
}

}  // namespace
}  // namespace zorvane::json_schema
