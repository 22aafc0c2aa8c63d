#include <gtest/gtest.h>

#include <string>

#include "json_schema/string/body_language.hpp"
#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/regex/parser.hpp"

namespace zorvane::json_schema {
namespace {

constexpr auto kValue = StringPatternContext::Value;
constexpr auto kName = StringPatternContext::PropertyName;
constexpr auto kEmptyName = StringPatternContext::EmptyPropertyName;

std::string body(std::string_view pattern, StringPatternContext ctx = kValue) {
  auto r = string_pattern_as_body_regex(pattern, ctx);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error().text);
  return r ? *r : std::string();
}

std::string padded(std::string_view any, std::string_view b) {
  return "(?:" + std::string(any) + ")*(?:" + std::string(b) + ")(?:" + std::string(any) + ")*";
}

TEST(PatternBodyTexts, FixedTextSizes) {
  EXPECT_EQ(any_body_char_standard_regex().size(), 263u);
  EXPECT_EQ(any_body_char_compat_regex().size(), 275u);
  EXPECT_EQ(dot_body_char_standard_regex().size(), 344u);
  EXPECT_EQ(dot_body_char_compat_regex().size(), 284u);
  EXPECT_EQ(non_ascii_non_space_body_regex().size(), 432u);
  // The tolerant texts lose their 26-byte "\u" + "$" alternative to the tail.
  EXPECT_EQ(any_body_char_tolerant_regex().size(), 271u - 26u);
  EXPECT_EQ(dot_body_char_tolerant_regex().size(), 269u - 26u);
}

TEST(PatternBody, LiteralInBothModes) {
  {
    CompatModeScope mode(JsonStringCompatMode::Standard);
    EXPECT_EQ(body("abc"), padded(any_body_char_standard_regex(),
                                  R"((?:a|\\u0061)(?:b|\\u0062)(?:c|\\u0063))"));
    // Letter hex digits in both cases; the slash also as "\/".
    EXPECT_EQ(body("^é/$"), R"((?:é|\\u00[Ee]9)(?:(?:/|\\/)|\\u002[Ff]))");
  }
  CompatModeScope mode(JsonStringCompatMode::Compat);
  EXPECT_EQ(body("abc"), padded(any_body_char_compat_regex(), "abc"));
  EXPECT_EQ(body("^é/$"), "é/");
  // Above U+FFFF there is no escape form in either mode.
  EXPECT_EQ(body("^😀$"), "😀");
}

TEST(PatternBody, AlternationPadding) {
  CompatModeScope mode(JsonStringCompatMode::Compat);
  const std::string any(any_body_char_compat_regex());
  EXPECT_EQ(body("^a|^b"), "(?:(?:a|b))(?:" + any + ")*");
  EXPECT_EQ(body("^a|b"), "(?:(?:a)(?:" + any + ")*|" + padded(any, "b") + ")");
  // Multi-line anchors count as anchors at the ends.
  EXPECT_EQ(body("(?m)^a$"), "a");
  EXPECT_EQ(body("((^a))$"), "a");
}

TEST(PatternBody, DotAndRepetitions) {
  {
    CompatModeScope mode(JsonStringCompatMode::Standard);
    EXPECT_EQ(body("^.$"), dot_body_char_standard_regex());
  }
  CompatModeScope mode(JsonStringCompatMode::Compat);
  EXPECT_EQ(body("^.$"), dot_body_char_compat_regex());
  const struct {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"^a{0,0}$", "(?:a){0}"}, {"^a{2}$", "(?:a){2}"},     {"^a{2,}$", "(?:a){2,}"},
      {"^a??$", "(?:a)?"},      {"^a{1,3}$", "(?:a){1,3}"}, {"^a+$", "(?:a)+"},
      {"^(a)*$", "(?:a)*"},     {"^$", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.pattern), c.expected) << c.pattern;
}

TEST(PatternBody, ClassesNeverLetRawQuoteOrBackslashIn) {
  for (auto m : {JsonStringCompatMode::Standard, JsonStringCompatMode::Compat}) {
    CompatModeScope mode(m);
    BodyLanguage lang(body(R"(^["\\a]$)"));
    EXPECT_TRUE(lang.accepts(R"(\")"));
    EXPECT_TRUE(lang.accepts(R"(\\)"));
    EXPECT_TRUE(lang.accepts("a"));
    EXPECT_FALSE(lang.accepts("\""));
    EXPECT_FALSE(lang.accepts("\\"));
    EXPECT_EQ(lang.accepts(R"(\u0022)"), m == JsonStringCompatMode::Standard);
    EXPECT_EQ(lang.accepts(R"(\u005C)"), m == JsonStringCompatMode::Standard);
  }
  CompatModeScope mode(JsonStringCompatMode::Compat);
  EXPECT_EQ(body("^[^\\s\\S]$"), kEmptyLanguageRegex);
  // A class of surrogates offers their escapes but no raw bytes.
  CompatModeScope standard(JsonStringCompatMode::Standard);
  BodyLanguage sur(body("^[\\x{D7FF}-\\x{E000}]$"));
  EXPECT_TRUE(sur.accepts(R"(\uD800)"));
  EXPECT_TRUE(sur.accepts("\xED\x9F\xBF"));
  EXPECT_FALSE(sur.accepts("\xED\xA0\x80"));
}

TEST(PatternBody, Errors) {
  const struct {
    const char* pattern;
    const char* message_prefix;
  } cases[] = {
      {"\\b", "unsupported zero-width assertion in string pattern: "},
      {"a\\Bb", "unsupported zero-width assertion in string pattern: "},
      {"(", "invalid string pattern \"(\": "},
      {"a\\\"(", "invalid string pattern \"a\\\\\\\"(\": "},
      // Anchors that cannot be dropped without letting more strings in.
      {"a^b", "unsupported anchor inside string pattern: "},
      {"(?:^a|b)c", "unsupported anchor inside string pattern: "},
      {"^(?:a$|b)c", "unsupported anchor inside string pattern: "},
      {"^(?:^a)*$", "unsupported anchor inside string pattern: "},
      {"^a|b$c", "unsupported anchor inside string pattern: "},
  };
  for (const auto& c : cases) {
    auto r = string_pattern_as_body_regex(c.pattern, kValue);
    ASSERT_FALSE(r.has_value()) << c.pattern;
    EXPECT_TRUE(r.error().text.starts_with(c.message_prefix)) << c.pattern << ": " << r.error().text;
  }
  // Anchors that certainly hold where they stand are honoured.
  for (const char* ok : {"^^a$", "^(?:^a|^b)$", "^(?:a|b$)$", "(^a$)", "(^a)$", "^a(?:$)"}) {
    EXPECT_TRUE(string_pattern_as_body_regex(ok, kValue).has_value()) << ok;
  }
}

TEST(PatternBody, TolerantEmptyNameEndsOnlyInIncompleteEscape) {
  CompatModeScope mode(JsonStringCompatMode::Compat);
  const std::string b = body("", kEmptyName);
  EXPECT_EQ(b, padded(any_body_char_tolerant_regex(), "") + std::string(tolerant_body_tail_regex()));
  BodyLanguage lang(b);
  for (const char* yes : {"", "a$", "ab\\n", "a\\u", "a\\u00", "\\u12F", "$"}) {
    EXPECT_TRUE(lang.accepts(yes)) << yes;
  }
  // The incomplete escape is allowed at the end only, and a dollar is never
  // a stand-in for the end.
  for (const char* no : {"\\u$", "\\u12$", "\\uag", "\\u1234", "\\u0x", "\""}) {
    EXPECT_FALSE(lang.accepts(no)) << no;
  }
  // The context matters only in compatibility mode.
  EXPECT_EQ(body("a", kName), padded(any_body_char_compat_regex(), "a"));
}

TEST(PatternBody, CharacterForms) {
  EXPECT_EQ(json_body_char_regex_for_decoded_char_in_mode('\n', false), R"(\\n)");
  EXPECT_EQ(json_body_char_regex_for_decoded_char_in_mode(0x01, true), R"(\\u0001)");
  EXPECT_EQ(json_body_char_regex_for_decoded_char_in_mode('"', true), R"(\\")");
  EXPECT_EQ(json_body_char_regex_for_decoded_char_in_mode('.', true), R"(\.)");
  EXPECT_EQ(json_body_char_regex_for_decoded_char_in_mode('/', false), R"((?:/|\\/))");
  EXPECT_EQ(json_body_char_regex_for_pattern_literal_in_mode('"', false), R"(\\")");
  EXPECT_EQ(json_body_char_regex_for_pattern_literal_in_mode(0x7F, false), "\x7F");
  EXPECT_EQ(json_body_char_regex_for_pattern_literal_in_mode('+', false), R"((?:\+|\\u002[Bb]))");
}

TEST(PatternBody, DigitShorthandClass) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  EXPECT_EQ(lower_decoded_class_to_json_body_regex_with_unicode_escapes(
                *regex::parse("\\d"), kValue, true),
            R"((?:[0-9]|\\u003[0-9]))");
}

}  // namespace
}  // namespace zorvane::json_schema
