#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "test_support/scoped_env.hpp"
#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/regex/engine.hpp"
#include "zorvane/regex/parser.hpp"

namespace zorvane::json_schema {
namespace {

using grammar::GrammarExpr;

regex::Hir parsed(std::string_view p) {
  auto t = regex::parse(p);
  EXPECT_TRUE(t.has_value()) << p;
  return t ? *t : regex::Hir::empty();
}

TEST(EscapeRegex, HexRanges) {
  EXPECT_EQ(json_unicode_escape_range_regex_string(0x41, 0x41), R"(\\u0041)");
  EXPECT_EQ(json_unicode_escape_range_regex_string(0x30, 0x39),
            R"((?:\\u0030|\\u003(?:1|2|3|4|5|6|7|8)|\\u0039))");
  EXPECT_EQ(json_unicode_escape_range_regex_string(0x61, 0x7A),
            R"((?:\\u0061|\\u006(?:2|3|4|5|6|7|8|9|[Aa]|[Bb]|[Cc]|[Dd]|[Ee])|\\u006[Ff]|\\u0070|)"
            R"(\\u007(?:1|2|3|4|5|6|7|8|9)|\\u007[Aa]))");
  std::vector<std::string> full;
  push_hex_range_patterns(0, 0xFFFF, 0, full);
  ASSERT_FALSE(full.empty());
  EXPECT_NE(std::find(full.begin(), full.end(),
                      "(?:1|2|3|4|5|6|7|8|9|[Aa]|[Bb]|[Cc]|[Dd]|[Ee])[0-9A-Fa-f]{3}"),
            full.end());
  EXPECT_EQ(json_unicode_escape_range_regex_string(5, 4), "[^\\s\\S]");
  EXPECT_EQ(*json_unicode_escape_regex_for_ascii_codes({0x2F}), R"(\\u002[Ff])");
  EXPECT_EQ(*json_unicode_escape_regex_for_ascii_codes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}),
            R"(\\u003[0-9])");
  EXPECT_EQ(*json_unicode_escape_regex_for_ascii_codes({0x01, 0x1F, 0x7F}),
            R"(\\u00(?:01|1[Ff]|7[Ff]))");
  EXPECT_FALSE(json_unicode_escape_regex_for_ascii_codes({}).has_value());
  std::set<uint8_t> all;
  for (uint8_t n = 0; n < 16; ++n) all.insert(n);
  EXPECT_EQ(hex_low_nibble_set_regex_fragment(all), "[0-9A-Fa-f]");
  EXPECT_EQ(hex_low_nibble_set_regex_fragment({9, 10, 12}), "[9AaCc]");
  EXPECT_ANY_THROW((void)hex_digit_exact_regex(16));
}

TEST(EscapeRegex, RawRangesAndClassChars) {
  std::vector<std::string> items;
  push_safe_raw_char_ranges(0, 127, items);
  EXPECT_EQ(items, (std::vector<std::string>{" -!", "\\#-\\[", "\\]-\\~"}));
  EXPECT_EQ(escape_regex_class_char('^'), "\\^");
  EXPECT_EQ(escape_regex_class_char('a'), "a");
  EXPECT_EQ(utf8_sequence_to_regex_string(regex::utf8_sequences(0xC0, 0xFF).front()), R"(\xc3[\x80-\xbf])");
}

TEST(PatternTree, ShorthandsAndAnchors) {
  EXPECT_EQ(preprocess_ascii_shorthand(R"([\d_])"), "[0-9_]");
  EXPECT_EQ(preprocess_ascii_shorthand(R"(\\d)"), R"(\\d)");
  EXPECT_EQ(preprocess_ascii_shorthand(R"(\d\w)"), "[0-9][A-Za-z0-9_]");
  EXPECT_EQ(preprocess_ascii_shorthand(R"([\]\w]\)"), R"([\]A-Za-z0-9_]\)");
  const struct {
    const char* pattern;
    bool general_start, general_end, absolute_start, absolute_end;
    const char* stripped;
  } cases[] = {
      {"(^abc$)", true, true, true, true, "abc"},
      {"^(abc)$", true, true, true, true, "abc"},
      {"(?:^a)|(?:^b)$", true, false, true, false, nullptr},
      {"\\Aabc\\z", true, true, true, true, "abc"},
      {"(?m)^abc$", true, true, false, false, "abc"},
  };
  for (const auto& c : cases) {
    const auto g = strip_outer_anchors(parsed(c.pattern));
    const auto a = strip_outer_absolute_anchors(parsed(c.pattern));
    EXPECT_EQ(g.start_anchored, c.general_start) << c.pattern;
    EXPECT_EQ(g.end_anchored, c.general_end) << c.pattern;
    EXPECT_EQ(a.start_anchored, c.absolute_start) << c.pattern;
    EXPECT_EQ(a.end_anchored, c.absolute_end) << c.pattern;
    if (c.stripped) {
      EXPECT_EQ(g.tree, parsed(c.stripped)) << c.pattern;
    }
  }
  EXPECT_EQ(plain_fully_anchored_ascii_literal("^$"), std::optional<std::string>(""));
  EXPECT_EQ(plain_fully_anchored_ascii_literal("^a-b$"), std::optional<std::string>("a-b"));
  for (const char* no : {"^a b$", "^a.b$", "^ab", "$", "^a\"$"}) {
    EXPECT_FALSE(plain_fully_anchored_ascii_literal(no).has_value()) << no;
  }
}

TEST(PatternTree, EmptyMatchAndClassShapes) {
  EXPECT_TRUE(hir_can_match_empty(parsed("(?:ab)*")));
  EXPECT_TRUE(hir_can_match_empty(parsed("a?b*")));
  EXPECT_FALSE(hir_can_match_empty(parsed("a|b")));
  EXPECT_FALSE(hir_can_match_empty(regex::Hir::alternation({})));
  EXPECT_TRUE(is_dot_like_unicode_class(parsed("[^\\n]")));
  EXPECT_TRUE(is_unicode_pattern_whitespace_class(parsed("\\s")));
  EXPECT_TRUE(is_unicode_pattern_non_whitespace_class(parsed("\\S")));
  EXPECT_FALSE(is_unicode_pattern_whitespace_class(parsed("[\\s\\S]")));
  EXPECT_FALSE(is_unicode_pattern_non_whitespace_class(parsed("[\\s\\S]")));
  EXPECT_TRUE(is_unicode_non_decimal_digit_class(parsed("\\D")));
  EXPECT_FALSE(is_unicode_non_decimal_digit_class(parsed("\\W")));
  EXPECT_TRUE(hir_contains_pattern_non_whitespace_class(parsed("^a(?:b|\\S+)$")));
}

TEST(PatternSwitches, Readers) {
  EXPECT_EQ(parse_env_bool("  "), std::optional<bool>(false));
  EXPECT_EQ(parse_env_bool("TRUE"), std::optional<bool>(true));
  EXPECT_EQ(parse_env_bool(" off "), std::optional<bool>(false));
  EXPECT_EQ(parse_env_bool("2"), std::nullopt);
  EXPECT_EQ(parse_unanchored_pattern_split_mode(" Chunked-Prefix-Middle "),
            UnanchoredPatternSplitMode::ChunkedPrefixMiddle);
  EXPECT_EQ(parse_unanchored_pattern_split_mode("LEGACY"), UnanchoredPatternSplitMode::OpenMiddle);
  EXPECT_EQ(parse_unanchored_pattern_split_mode("open"), std::nullopt);
  {
    test_support::ScopedEnv mode("ZORVANE_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE", "open");
    test_support::ScopedEnv chunk("ZORVANE_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE", "yes");
    EXPECT_EQ(detail::read_unanchored_pattern_split_mode(), UnanchoredPatternSplitMode::ChunkedPrefixMiddle);
  }
  for (const auto& [value, expected] : std::vector<std::pair<const char*, uint64_t>>{
           {"+16", 16}, {"-3", 8}, {"0", 8}, {" 5 ", 5}, {"x", 8}}) {
    test_support::ScopedEnv size("ZORVANE_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE", value);
    EXPECT_EQ(detail::read_unanchored_pattern_prefix_chunk_size(), expected) << value;
  }
}

TEST(PatternLength, EnvelopeAndClamp) {
  using R = PatternLengthEnvelopeRelation;
  const struct {
    const char* pattern;
    uint64_t min, max;
    R expected;
  } envelopes[] = {
      {"^[a-z]{2,5}$", 1, 10, R::Contained},   {"^[a-z]{2,5}$", 6, 10, R::Disjoint},
      {"^[a-z]{2,5}$", 3, 10, R::Overlapping}, {"[a-z]{2,5}", 1, 10, R::Overlapping},
      {"a{20}", 0, 10, R::Disjoint},           {"(", 0, 10, R::Unanalysable},
      {"^é$", 1, 1, R::Contained},
  };
  for (const auto& e : envelopes) {
    EXPECT_EQ(pattern_length_envelope_relation(e.pattern, e.min, e.max), e.expected) << e.pattern;
  }
  EXPECT_EQ(std::get<std::string>(clamp_absolute_single_fixed_width_repetition("^ab[0-9]+$", 4, 6)),
            regex::print(parsed("\\Aab[0-9]{2,4}\\z")));
  EXPECT_EQ(std::get<std::string>(clamp_absolute_single_fixed_width_repetition("^a(?:bc)+$", 0, 8)),
            regex::print(parsed("\\Aa(?:bc){1,3}\\z")));
  EXPECT_EQ(std::get<ClampRefusal>(clamp_absolute_single_fixed_width_repetition("^ab[0-9]+$", 0, 1)),
            ClampRefusal::Impossible);
  EXPECT_EQ(std::get<ClampRefusal>(clamp_absolute_single_fixed_width_repetition("^a+b+$", 0, 9)),
            ClampRefusal::NotApplicable);
  EXPECT_EQ(std::get<ClampRefusal>(clamp_absolute_single_fixed_width_repetition("ab+", 0, 9)),
            ClampRefusal::NotApplicable);
}

TEST(PatternLength, BoundsRegexesAndScores) {
  EXPECT_EQ(cheap_pattern_length_bound_body_regex(".*", "c", 0, 0), "(?:c){0}");
  EXPECT_EQ(cheap_pattern_length_bound_body_regex(".*", "c", 2, std::nullopt), "(?:c){2,}");
  EXPECT_EQ(cheap_pattern_length_bound_body_regex("^a{3}$", "c", 3, 3), std::nullopt);
  EXPECT_EQ(cheap_pattern_length_bound_body_regex("^a", "c", 0, std::nullopt), std::nullopt);
  EXPECT_EQ(cheap_pattern_length_bound_body_regex("^a", "c", 1, std::nullopt), "(?:c)+");
  EXPECT_EQ(cheap_pattern_length_bound_body_regex("^a+$", "c", 0, 1), "(?:c){0,1}");
  EXPECT_EQ(pattern_max_length_complexity_score("a*", 10), 11u);
  EXPECT_EQ(pattern_max_length_complexity_score("^a*b*$", 10), 11u + 11u + 44u);
  // (a*)*: inner 11 per outer step, the outer adds its own n and the nesting term.
  EXPECT_EQ(pattern_max_length_complexity_score("(a*)*", 10), 11u * 11u + 11u * 2u * 11u);
  EXPECT_EQ(pattern_max_length_complexity_score("(", 10), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(pattern_array_repeat_complexity_score("^[a-z]{2}$", std::nullopt), 2u + 3u);
  EXPECT_EQ(pattern_array_repeat_complexity_score("^a+$", std::nullopt), std::nullopt);
  EXPECT_EQ(fixed_decoded_pattern_length(parsed("é(?:ab|cd){3}")), 7u);
  EXPECT_EQ(fixed_decoded_pattern_length(parsed("a|bc")), std::nullopt);
  EXPECT_EQ(decoded_pattern_length_bounds(parsed("^a(?:b|cd)*$")),
            (PatternLengthBounds{1, std::nullopt}));
  EXPECT_EQ(decoded_pattern_length_bounds(parsed("(?:(?:a{4294967295}){4294967295}){4294967295}")),
            std::nullopt);
}

TEST(StringFormats, Vectors) {
  EXPECT_EQ(recognized_string_format_body_regex("Date"), std::nullopt);
  EXPECT_EQ(recognized_string_format_body_regex("date "), std::nullopt);
  EXPECT_EQ(recognized_string_format_body_regex(std::nullopt), std::nullopt);
  EXPECT_EQ(recognized_string_format_body_regex_for_lowering("uuid"),
            recognized_string_format_body_regex("uuid"));
  const struct {
    const char* format;
    const char* text;
    bool calendar, lowering;
  } cases[] = {
      {"date", "2023-02-29", false, true},
      {"date", "2000-02-29", true, true},
      {"date", "2024-02-29", true, true},
      {"date", "1900-02-29", false, true},
      {"date", "2024-04-31", false, true},
      {"date", "2024-13-01", false, false},
      {"date-time", "2024-01-01T00:00:60Z", true, true},
      {"date-time", "2024-01-01t00:00:00+23:59", true, true},
      {"date-time", "2024-01-01T24:00:00Z", false, false},
      {"ipv6", "::", true, true},
      {"ipv6", "1::", true, true},
      {"ipv4", "01.2.3.4", false, false},
      {"ipv4", "0.2.3.255", true, true},
      {"email", "a.b@c-d.example", true, true},
      {"uuid", "123e4567-E89B-12d3-a456-426614174000", true, true},
      {"uri", "https://x.org/a?b#c", true, true},
      {"uri", "no scheme", false, false},
  };
  for (const auto& c : cases) {
    for (bool lowering : {false, true}) {
      auto text = lowering ? recognized_string_format_body_regex_for_lowering(c.format)
                           : recognized_string_format_body_regex(c.format);
      ASSERT_TRUE(text.has_value()) << c.format;
      auto m = regex::Matcher::compile("^(?:" + std::string(*text) + ")$");
      ASSERT_TRUE(m.has_value()) << m.error();
      EXPECT_EQ(*(*m)->is_match(c.text), lowering ? c.lowering : c.calendar)
          << c.format << " " << c.text << " lowering=" << lowering;
    }
  }
  // A hostname label holds at most 63 characters.
  auto host = regex::Matcher::compile("^(?:" + std::string(*recognized_string_format_body_regex("hostname")) + ")$");
  EXPECT_TRUE(*(*host)->is_match(std::string(63, 'a') + ".b"));
  EXPECT_FALSE(*(*host)->is_match(std::string(64, 'a') + ".b"));
}

JsonValue json(std::string_view text) {
  auto v = util::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

TEST(LiteralChecks, StringValues) {
  StringSchema anchored;
  anchored.pattern = "^a";
  anchored.min_length = 3;
  EXPECT_EQ(string_value_satisfies_schema(json("5"), anchored), true);
  EXPECT_EQ(string_value_satisfies_schema(json("\"ab\""), anchored), false);
  EXPECT_EQ(string_value_satisfies_schema(json("\"abc\""), anchored), true);
  EXPECT_EQ(string_value_satisfies_schema(json("\"xabc\""), anchored), false);
  StringSchema date;
  date.format = "date";
  date.max_length = 10;
  EXPECT_EQ(string_value_satisfies_schema(json("\"2024-02-30\""), date), false);
  EXPECT_EQ(string_value_satisfies_schema(json("\"2024-02-29\""), date), true);
  date.format = "color";
  EXPECT_EQ(string_value_satisfies_schema(json("\"whatever it is\""), date), false);  // maxLength
  EXPECT_EQ(string_value_satisfies_schema(json("\"éééééééééé\""), date), true);      // 10 characters
  // The pattern keeps the engine's Unicode \d here.
  StringSchema digit;
  digit.pattern = "^\\d$";
  EXPECT_EQ(string_value_satisfies_schema(json("\"\u0661\""), digit), true);
  digit.pattern = "(";
  auto bad = string_value_satisfies_schema(json("\"x\""), digit);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid string pattern \"(\": ")) << bad.error();
}

TEST(LiteralChecks, PropertyNames) {
  EXPECT_EQ(property_name_matches_pattern("\\d", "x1"), true);
  EXPECT_EQ(property_name_matches_pattern("^\\d$", "\u0661"), false);
  EXPECT_EQ(property_name_matches_pattern("^\\w+$", "a_1"), true);
  auto bad = property_name_matches_pattern("a\\\"(", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid patternProperties regex \"a\\\\\\\"(\": ")) << bad.error();
}

TEST(LiteralChecks, KeyColonRegex) {
  CompatModeScope mode(JsonStringCompatMode::Compat);
  const std::string any(any_body_char_compat_regex());
  auto plain = pattern_key_colon_lowered("^a|^b", false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->regex, "\"(?:(?:a|b))(?:" + any + ")*\": ");
  EXPECT_FALSE(plain->start_anchored);
  auto flagged = pattern_key_colon_lowered("^a|^b", true);
  EXPECT_EQ(flagged->regex, plain->regex);
  EXPECT_TRUE(flagged->start_anchored);
  EXPECT_FALSE(flagged->end_anchored);
  EXPECT_EQ(flagged->context, StringPatternContext::PropertyName);
  EXPECT_FALSE(pattern_key_colon_lowered("^a|b", true)->start_anchored);
  auto empty = pattern_key_colon_lowered("", true);
  EXPECT_EQ(empty->context, StringPatternContext::EmptyPropertyName);
  EXPECT_FALSE(empty->start_anchored || empty->end_anchored);
  EXPECT_EQ(empty->regex, "\"" + *string_pattern_as_body_regex("", StringPatternContext::EmptyPropertyName) +
                              "\": ");
  EXPECT_FALSE(pattern_key_colon_lowered("\\b", false).has_value());
}

TEST(CharExpr, FormsAndPrefixes) {
  const auto lit = [](std::string_view s) { return GrammarExpr::literal(s); };
  EXPECT_EQ(exact_hex_digit_expr(11), GrammarExpr::choice({lit("B"), lit("b")}));
  EXPECT_EQ(exact_hex_digit_expr(7), lit("7"));
  EXPECT_EQ(json_body_char_expr_for_pattern_literal_in_mode('a', false),
            GrammarExpr::choice({GrammarExpr::regex("a"),
                                 GrammarExpr::sequence({lit("\\u"), GrammarExpr::regex("0"), GrammarExpr::regex("0"),
                                                        GrammarExpr::regex("6"), GrammarExpr::regex("1")})}));
  EXPECT_EQ(json_body_char_expr_for_pattern_literal_in_mode(0xE9, true), GrammarExpr::regex("é"));
  EXPECT_EQ(json_body_char_expr_for_pattern_literal_in_mode('"', false), GrammarExpr::regex("\\\\\""));
  // With the mode on only the first character of ^abc$ has an escape form,
  // and the slash never has its backslash form.
  const auto escaped_a = GrammarExpr::sequence({lit("\\u00"), lit("6"), lit("1")});
  EXPECT_EQ(plain_ascii_pattern_char_expr('a', true, true), GrammarExpr::choice({lit("a"), escaped_a}));
  EXPECT_EQ(plain_ascii_pattern_char_expr('b', true, false), lit("b"));
  EXPECT_EQ(plain_ascii_pattern_char_expr('/', true, false), lit("/"));
  EXPECT_EQ(plain_ascii_pattern_char_expr('/', false, false),
            GrammarExpr::choice({GrammarExpr::choice({lit("/"), lit("\\/")}),
                                 GrammarExpr::sequence({lit("\\u00"), lit("2"),
                                                        GrammarExpr::choice({lit("F"), lit("f")})})}));
  const auto ref = GrammarExpr::ref("rule");
  EXPECT_EQ(prepend_literal_prefix_to_expr("\"", GrammarExpr::sequence({lit("ab"), ref})),
            GrammarExpr::sequence({lit("\"ab"), ref}));
  EXPECT_EQ(prepend_literal_prefix_to_expr("\"", ref), GrammarExpr::sequence({lit("\""), ref}));
  EXPECT_EQ(prepend_literal_prefix_to_expr("\"", GrammarExpr::sequence({lit("ab")})), lit("\"ab"));
  EXPECT_EQ(prepend_literal_prefix_to_expr("", ref), ref);
  EXPECT_EQ(prepend_literal_prefix_to_expr("a.", GrammarExpr::regex("x+")), GrammarExpr::regex("(?:a\\.)(?:x+)"));
  EXPECT_EQ(prepend_literal_prefix_to_expr("k", GrammarExpr::intersect(lit("a"), GrammarExpr::regex("b"))),
            GrammarExpr::intersect(lit("ka"), GrammarExpr::regex("(?:k)(?:b)")));
}

}  // namespace
}  // namespace zorvane::json_schema
