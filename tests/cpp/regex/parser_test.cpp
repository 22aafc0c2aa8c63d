#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/regex/hir.hpp"
#include "zorvane/regex/parser.hpp"
#include "zorvane/regex/unicode_tables.hpp"

namespace zorvane::regex {
namespace {

Hir parsed(std::string_view p, bool unicode = true) {
  auto h = parse(p, ParseOptions{unicode});
  EXPECT_TRUE(h.has_value()) << p << ": " << (h ? "" : h.error().text());
  return h ? *h : Hir::empty();
}

Hir cls(std::vector<ClassRange> r) { return Hir::unicode_class(std::move(r)); }

TEST(RegexParser, RealPatternsBecomeTrees) {
  // A date: digits are Unicode digits by default.
  Hir date = parsed(R"(^\d{4}-\d{2}$)");
  ASSERT_EQ(date.kind, HirKind::Concat);
  ASSERT_EQ(date.subs.size(), 5u);
  EXPECT_EQ(date.subs[0], Hir::look_of(Look::Start));
  EXPECT_EQ(date.subs[1].kind, HirKind::Repetition);
  EXPECT_EQ(date.subs[1].min, 4u);
  EXPECT_EQ(date.subs[1].max, 4u);
  const Hir& digit = date.subs[1].subs[0];
  EXPECT_EQ(digit.ranges.front(), (ClassRange{'0', '9'}));
  EXPECT_GT(digit.ranges.size(), 10u);  // other scripts' digits too
  EXPECT_EQ(date.subs[2], Hir::lit("-"));
  EXPECT_EQ(date.subs[4], Hir::look_of(Look::End));

  // An e-mail shape: classes, a plus, an escaped dot.
  Hir email = parsed(R"([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})");
  ASSERT_EQ(email.kind, HirKind::Concat);
  EXPECT_EQ(email.subs[0].subs[0],
            cls({{'%', '%'}, {'+', '+'}, {'-', '.'}, {'0', '9'}, {'_', '_'}, {'a', 'z'}}));
  EXPECT_EQ(email.subs[1], Hir::lit("@"));
  EXPECT_EQ(email.subs[3], Hir::lit("."));
  EXPECT_EQ(email.subs[4].min, 2u);
  EXPECT_FALSE(email.subs[4].max.has_value());

  // \p{L}, \pL and \p{Letter} agree and hold letters of every script.
  Hir letter = parsed(R"(\p{L})");
  EXPECT_EQ(letter, parsed(R"(\pL)"));
  EXPECT_EQ(letter, parsed(R"(\p{Letter})"));
  auto in = [&](uint32_t c) { return unicode::contains(
      [&] { unicode::Ranges r; for (auto x : letter.ranges) r.push_back({x.lo, x.hi}); return r; }(), c); };
  EXPECT_TRUE(in('a'));
  EXPECT_TRUE(in(0x03C0));  // pi
  EXPECT_TRUE(in(0x4E2D));
  EXPECT_FALSE(in('1'));
  EXPECT_EQ(parsed(R"(\P{L})").ranges.front(), (ClassRange{0, '@'}));
  EXPECT_EQ(parsed(R"(\p{Greek})"), parsed(R"(\p{sc=Grek})"));

  // (?i) folds literals into classes, including the Kelvin sign for k.
  EXPECT_EQ(parsed("(?i)k"), cls({{'K', 'K'}, {'k', 'k'}, {0x212A, 0x212A}}));
  EXPECT_EQ(parsed("(?i)1"), Hir::lit("1"));
  EXPECT_EQ(parsed("(?i:a)b"), Hir::concat({cls({{'A', 'A'}, {'a', 'a'}}), Hir::lit("b")}));

  // Escapes of one character.
  EXPECT_EQ(parsed(R"(\u00e9)"), Hir::lit("\xC3\xA9"));
  EXPECT_EQ(parsed(R"(\x{e9}\U0001F600)"), Hir::lit("\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_EQ(parsed(R"(\/\"\-)"), Hir::lit("/\"-"));
  EXPECT_EQ(parsed(R"(\n\t\r\f\v\a\e)"), Hir::lit("\n\t\r\f\v\a\x1B"));

  // Groups, names, laziness, flags.
  Hir named = parsed("(?P<year>a)(?<m>b)(c)");
  ASSERT_EQ(named.kind, HirKind::Concat);
  EXPECT_EQ(named.subs[0].name, "year");
  EXPECT_EQ(named.subs[1].name, "m");
  EXPECT_EQ(named.subs[2].capture_index, 3u);
  EXPECT_FALSE(parsed("a*?").greedy);
  EXPECT_FALSE(parsed("(?U)a*").greedy);
  EXPECT_EQ(parsed("(?x) a b # comment\n c"), Hir::lit("abc"));
  EXPECT_EQ(parsed("(?x)[ # ]"), cls({{'#', '#'}}));
  EXPECT_EQ(parsed("[[:alpha:]]"), cls({{'A', 'Z'}, {'a', 'z'}}));
  EXPECT_EQ(parsed("[]a]"), cls({{']', ']'}, {'a', 'a'}}));
}

TEST(RegexParser, AnchorsAndClassShapes) {
  EXPECT_EQ(parsed("(?m)^abc$"), Hir::concat({Hir::look_of(Look::StartLF), Hir::lit("abc"),
                                               Hir::look_of(Look::EndLF)}));
  EXPECT_EQ(parsed(R"(\Aabc\z)"), Hir::concat({Hir::look_of(Look::Start), Hir::lit("abc"),
                                                Hir::look_of(Look::End)}));
  EXPECT_EQ(parsed("^abc$"), parsed(R"(\Aabc\z)"));
  EXPECT_EQ(parsed("(?mR)^"), Hir::look_of(Look::StartCRLF));
  EXPECT_EQ(parsed(R"(\b\B)"), Hir::concat({Hir::look_of(Look::WordUnicode),
                                             Hir::look_of(Look::WordUnicodeNegate)}));
  // [^\n] and "." are the same two ranges; [\s\S] is everything.
  const Hir dot = cls({{0, 9}, {11, 0x10FFFF}});
  EXPECT_EQ(parsed("[^\\n]"), dot);
  EXPECT_EQ(parsed("."), dot);
  EXPECT_EQ(parsed(R"([\s\S])"), cls({{0, 0x10FFFF}}));
  EXPECT_EQ(parsed("(?s:.)"), cls({{0, 0x10FFFF}}));
  // Surrogates are no characters: ranges meet across them, gaps avoid them.
  EXPECT_EQ(parsed(R"([\x{0}-\x{D7FF}\x{E000}-\x{10FFFF}])"), cls({{0, 0x10FFFF}}));
  EXPECT_EQ(parsed(R"([^\x{E000}-\x{10FFFF}])"), cls({{0, 0xD7FF}}));
}

TEST(RegexParser, ByteMode) {
  EXPECT_EQ(parsed(R"(\xFF\x00)", false), Hir::lit(std::string("\xFF\x00", 2)));
  EXPECT_EQ(parsed(".", false), Hir::byte_class_of({{0, 9}, {11, 255}}));
  EXPECT_EQ(parsed(R"([\x80-\xFF])", false), Hir::byte_class_of({{0x80, 0xFF}}));
  EXPECT_EQ(parsed(R"([^a])", false), Hir::byte_class_of({{0, 'a' - 1}, {'a' + 1, 255}}));
  EXPECT_EQ(parsed(R"(\d)", false), Hir::byte_class_of({{'0', '9'}}));
  EXPECT_EQ(parsed("\xE9", false), Hir::lit("\xE9"));  // not UTF-8: the byte itself
  EXPECT_EQ(parsed("\xC3\xA9", false), Hir::lit("\xC3\xA9"));
  EXPECT_EQ(parsed("(?i)a", false), Hir::byte_class_of({{'A', 'A'}, {'a', 'a'}}));
  // In Unicode mode \xFF is the character U+00FF.
  EXPECT_EQ(parsed(R"(\xFF)"), Hir::lit("\xC3\xBF"));
}

TEST(RegexParser, MalformedPatternsGiveLocatedErrors) {
  struct Case {
    const char* pattern;
    bool unicode;
    size_t offset;
    const char* message;
  };
  const Case cases[] = {
      {"a(b", true, 1, "unclosed group"},
      {"ab)", true, 2, "unopened group"},
      {"[a-", true, 0, "unclosed character class"},
      {"x[z-a]", true, 3, "invalid class range"},
      {"*a", true, 0, "repetition operator missing expression"},
      {"a**", true, 2, "repetition operator applied to a repetition"},
      {"a{2,1}", true, 1, "invalid repetition range"},
      {"a{", true, 1, "a { that starts no repetition"},
      {"a{,3}", true, 1, "a { that starts no repetition"},
      {"{1}", true, 0, "a { that starts no repetition"},
      {"a{99999999999}", true, 1, "repetition count too large"},
      {"(?=a)", true, 0, "look-around is not supported"},
      {"(?<!a)b", true, 0, "look-around is not supported"},
      {R"((a)\1)", true, 3, "backreferences are not supported"},
      {R"(\k<x>)", true, 0, "backreferences are not supported"},
      {R"(\cA)", true, 0, "\\cX control escapes are not supported"},
      {"[a&&b]", true, 2, "class set operations are not supported"},
      {"[a--b]", true, 2, "class set operations are not supported"},
      {"[a~~b]", true, 2, "class set operations are not supported"},
      {R"(\q)", true, 0, "unrecognized escape sequence"},
      {"a\\", true, 1, "incomplete escape sequence"},
      {R"(\p{Nope})", true, 0, "unknown Unicode property"},
      {R"(\pL)", false, 0, "Unicode classes are not allowed in byte mode"},
      {R"(\u{110000})", true, 0, "not a Unicode scalar value"},
      {R"(\uD800)", true, 0, "not a Unicode scalar value"},
      {R"(\x{100})", false, 0, "above 0xFF in byte mode"},
      {"(?z)", true, 2, "unrecognized flag"},
      {"(?P<1a>x)", true, 4, "invalid capture group name"},
      {"ab\xFF", true, 2, "not valid UTF-8"},
      {"[\xC3\xA9]", false, 1, "non-ASCII character in a byte-mode class"},
      {"^*", true, 1, "repetition operator applied to an assertion"},
      {R"([\u{100}])", false, 1, "character above 0xFF in a byte-mode class"},
  };
  for (const auto& c : cases) {
    auto h = parse(c.pattern, ParseOptions{c.unicode});
    ASSERT_FALSE(h.has_value()) << c.pattern;
    EXPECT_EQ(h.error().offset, c.offset) << c.pattern << ": " << h.error().text();
    EXPECT_NE(h.error().message.find(c.message), std::string::npos)
        << c.pattern << ": " << h.error().text();
  }
  EXPECT_EQ(parse("a(b").error().text(), "regex parse error at offset 1: unclosed group");
}

TEST(RegexParser, BoundsAreErrorsNotCrashes) {
  std::string deep(kMaxNesting + 1, '(');
  deep += "a" + std::string(kMaxNesting + 1, ')');
  auto h = parse(deep);
  ASSERT_FALSE(h.has_value());
  EXPECT_NE(h.error().message.find("nest deeper than 256"), std::string::npos);
  std::string ok(kMaxNesting, '(');
  ok += "a" + std::string(kMaxNesting, ')');
  EXPECT_TRUE(parse(ok).has_value());
  std::string classes(kMaxNesting + 1, '[');
  EXPECT_FALSE(parse(classes + "a" + std::string(kMaxNesting + 1, ']')).has_value());
  EXPECT_FALSE(parse(std::string(kMaxPatternLength + 1, 'a')).has_value());
  // Huge counts stay symbolic.
  auto big = parse("a{4294967295}");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->min, 4294967295u);
}

TEST(RegexParser, PrintParsesBackToAnEqualTree) {
  const char* unicode_patterns[] = {
      R"(^\d{4}-\d{2}-\d{2}$)",
      R"([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})",
      R"(\p{L}+|\P{Greek}*?)",
      "(?i)straße|k",
      R"((?m)^a$|\Ab\z|(?mR)^c$)",
      R"(a{0}b{1,}c{2,5}?d??(?:)e)",
      R"((?P<n>x)(y)|(?:p|q)r)",
      "[^\\n]|[\\s\\S]|.",
      "\\u00e9\\x01\\x7F \\#\\&\\~\\-\\.\\$\\^",
      "a||b|",
      "(?:a|b)*",
      "(a*)+",
      "[\\x{0}-\\x{10FFFF}]",
      "\\b\\B",
      "",
  };
  for (const char* p : unicode_patterns) {
    Hir h = parsed(p);
    const std::string text = print(h);
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << p << " printed as " << text << ": " << back.error().text();
    EXPECT_EQ(*back, h) << p << " printed as " << text;
  }
  const char* byte_patterns[] = {R"([\x00-\xFF]*)", R"(\xE9\xC3|.)", "(?i)ab[c-e]", R"([^\x80-\xFF]+)",
                                 "(?s:.)*"};
  for (const char* p : byte_patterns) {
    Hir h = parsed(p, false);
    const std::string text = print(h);
    auto back = parse(text, ParseOptions{false});
    ASSERT_TRUE(back.has_value()) << p << " printed as " << text;
    EXPECT_EQ(*back, h) << p << " printed as " << text;
  }
  // The class with no members prints as a class with no members.
  EXPECT_EQ(*parse(print(Hir::alternation({}))), Hir::unicode_class({}));
}

TEST(RegexParser, ConstructorsNormalise) {
  EXPECT_EQ(Hir::concat({Hir::lit("a"), Hir::empty(), Hir::lit("b")}), Hir::lit("ab"));
  EXPECT_EQ(Hir::concat({}), Hir::empty());
  EXPECT_EQ(Hir::alternation({Hir::lit("a")}), Hir::lit("a"));
  Hir nested = Hir::alternation({Hir::alternation({Hir::lit("a"), Hir::lit("b")}), Hir::lit("c")});
  EXPECT_EQ(nested.subs.size(), 3u);
  EXPECT_EQ(print(Hir::repetition(2, 3, true, Hir::lit("ab"))), "(?:ab){2,3}");
  // A repeated assertion prints as a group, which parses back.
  const Hir rep = Hir::repetition(0, std::nullopt, true, Hir::look_of(Look::StartLF));
  EXPECT_EQ(print(rep), "(?:(?m:^))*");
  EXPECT_EQ(*parse(print(rep)), rep);
}

TEST(RegexParser, EscapedTextReadsBackLiterally) {
  std::string all;
  for (int c = 0x20; c < 0x7F; ++c) all.push_back(static_cast<char>(c));
  const std::string escaped = escape(all);
  for (char c : std::string(R"(\.+*?()|[]{}^$#&-~)")) {
    EXPECT_NE(escaped.find(std::string("\\") + c), std::string::npos) << c;
  }
  // Our parser, in both modes, reads the escaped text as the literal.
  EXPECT_EQ(parsed(escaped), Hir::lit(all));
  EXPECT_EQ(parsed(escaped, false), Hir::lit(all));
  // So does the full-match byte regex reader of grammar terminals.
  EXPECT_TRUE(lexer::validate_regular_regex(escaped).has_value());
  for (bool utf8 : {false, true}) {
    for (char c : all) {
      const std::string one = escape(std::string(1, c));
      EXPECT_EQ(lexer::parse_regex(one, utf8), lexer::Expr::u8seq(std::string(1, c)))
          << one << " utf8=" << utf8;
    }
  }
}

TEST(RegexParser, UnicodeTables) {
  EXPECT_STREQ(unicode::kUnicodeVersion, "15.0");
  // \s is White_Space: exactly these 25 code points.
  const uint32_t spaces[] = {0x20,   0x0A,   0x0D,   0x09,   0x0B,   0x0C,   0x85,
                             0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                             0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                             0x2029, 0x202F, 0x205F, 0x3000};
  size_t count = 0;
  for (const auto& r : unicode::space_ranges()) count += r.hi - r.lo + 1;
  EXPECT_EQ(count, std::size(spaces));
  for (uint32_t c : spaces) EXPECT_TRUE(unicode::contains(unicode::space_ranges(), c)) << c;
  // \w: letters, marks, digits, connectors.
  for (uint32_t c : {uint32_t{'_'}, uint32_t{'Z'}, 0xE9u, 0x0301u, 0x0663u, 0x4E2Du}) {
    EXPECT_TRUE(unicode::contains(unicode::word_ranges(), c)) << c;
  }
  for (uint32_t c : {uint32_t{'-'}, uint32_t{' '}, 0x1F600u}) {
    EXPECT_FALSE(unicode::contains(unicode::word_ranges(), c)) << c;
  }
  EXPECT_TRUE(unicode::contains(*unicode::property_ranges("Han"), 0x4E2D));
  EXPECT_TRUE(unicode::contains(*unicode::property_ranges("script=latin"), 'q'));
  EXPECT_TRUE(unicode::contains(*unicode::property_ranges("Uppercase Letter"), 'Q'));
  EXPECT_FALSE(unicode::contains(*unicode::property_ranges("Lu"), 'q'));
  EXPECT_TRUE(unicode::contains(*unicode::property_ranges("Alphabetic"), 0x03C0));
  EXPECT_FALSE(unicode::property_ranges("NoSuchScript").has_value());
}

TEST(RegexParser, Utf8SplitCoversRangesExactly) {
  auto seqs = utf8_sequences(0x7F, 0x800);
  ASSERT_EQ(seqs.size(), 3u);
  EXPECT_EQ(seqs[0].len, 1);
  EXPECT_EQ(seqs[1].len, 2);
  EXPECT_EQ(seqs[2].len, 3);
  // Surrogates are skipped.
  for (const auto& s : utf8_sequences(0xD000, 0xE000)) {
    if (s.len == 3 && s.ranges[0].lo == 0xED) {
      EXPECT_LE(s.ranges[1].hi, 0x9F);
    }
  }
}

}  // namespace
}  // namespace zorvane::regex
