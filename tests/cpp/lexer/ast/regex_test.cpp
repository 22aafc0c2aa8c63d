#include "zorvane/lexer/ast/regex.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zorvane::lexer {
namespace {

Expr S(std::string_view s) { return Expr::u8seq(s); }
Expr B(std::initializer_list<uint8_t> bytes) { return Expr::u8seq(std::vector<uint8_t>(bytes)); }
Expr C(U8Set s) { return Expr::u8class(s); }
Expr R(Expr e, uint64_t min, std::optional<uint64_t> max) { return Expr::repeat(std::move(e), min, max); }
Expr Seq(std::vector<Expr> v) { return Expr::seq(std::move(v)); }
Expr Ch(std::vector<Expr> v) { return Expr::choice(std::move(v)); }
Expr cr(uint8_t lo, uint8_t hi) { return C(U8Set::from_range(lo, hi)); }
Expr any() { return utf8_aware_negated_ascii_class(U8Set()); }
U8Set bytes(std::string_view s) {
  return U8Set::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
const auto kNone = std::nullopt;

struct ParseCase {
  std::string pattern;
  bool utf8;
  Expr want;
};

TEST(RegexTest, ParseTable) {
  U8Set digits = U8Set::from_range('0', '9');
  U8Set not_a = U8Set::full();
  not_a.remove('a');
  U8Set ascii_not_a = U8Set::from_range(0, 0x7F);
  ascii_not_a.remove('a');
  Expr any_not_a = any();
  any_not_a.as_mut<Expr::ChoiceNode>()->items[0] = C(ascii_not_a);
  U8Set digits_dash_z = digits;
  digits_dash_z.insert('-');
  digits_dash_z.insert('z');
  const U8Set space = bytes("\t\n\v\f\r ");
  const U8Set not_space = U8Set::full().difference(space);
  const U8Set ascii_not_space = U8Set::from_range(0, 0x7F).difference(space);
  const U8Set word = bytes("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
  const U8Set letters_and_underscore = word.difference(digits);

  const ParseCase cases[] = {
      {"", true, Expr()},
      {"a", true, S("a")},
      {"ab", true, Seq({S("a"), S("b")})},
      {"a|b", true, Ch({S("a"), S("b")})},
      {"a|", true, Ch({S("a"), Expr()})},
      {"a)b", true, S("a)b")},
      {"a{2", true, S("a{2")},
      {"\\t)", true, B({0x09, ')'})},
      {"(ab", true, Seq({S("a"), S("b")})},
      {"()", true, Expr()},
      {"(?P<n>a)", true, S("a")},
      {"(?<n>a)", true, S("a")},
      {"(?:a)", true, S("a")},
      {"(?i)a", true, Seq({Seq({S("?"), S("i")}), S("a")})},
      {"*a", true, Seq({S("*"), S("a")})},
      {"a**", true, Seq({R(S("a"), 0, kNone), S("*")})},
      {"a+?", true, R(S("a"), 1, kNone)},
      {"a?", false, R(S("a"), 0, 1)},
      {"a{3}", true, R(S("a"), 3, 3)},
      {"a{2,}", true, R(S("a"), 2, kNone)},
      {"a{,5}", true, R(S("a"), 0, 5)},
      {"a{x}", true, R(S("a"), 0, kNone)},
      {"a{,}", true, R(S("a"), 0, kNone)},
      {"a{2,x}", true, R(S("a"), 2, 0)},
      {"a{2,5x}", true, R(S("a"), 2, 5)},
      {"a{2,5}?", true, R(S("a"), 2, 5)},
      {"a{5,2}", true, R(S("a"), 5, 2)},
      {"\\x41", true, S("A")},
      {"\\xZZ", true, B({0x00})},
      {"a\\x4", true, Seq({S("a"), S("x"), S("4")})},
      {"\\", true, S("\\")},
      {"\\.\\\\\\b\\1", false, Seq({S("."), S("\\"), S("b"), S("1")})},
      {"\\d", false, C(digits)},
      {"\\D", false, C(U8Set::full().difference(digits))},
      {"\\D", true, utf8_aware_negated_ascii_class(digits)},
      {".", false, C(U8Set::full())},
      {".", true, any()},
      {"\xC3\xA9+", true, R(B({0xC3, 0xA9}), 1, kNone)},
      {"\xC3\xA9+", false, Seq({B({0xC3}), R(B({0xA9}), 1, kNone)})},
      {"\\u00e9", true, B({0xC3, 0xA9})},
      {"\\uD83D\\uDE00", true, B({0xF0, 0x9F, 0x98, 0x80})},
      {"\\U0001F600", true, B({0xF0, 0x9F, 0x98, 0x80})},
      {"\\u00e9", false, Seq({S("u"), S("0"), S("0"), S("e"), S("9")})},
      {"\\uDE00", true, Seq({S("u"), S("D"), S("E"), S("0"), S("0")})},
      {"[z-a]", true, C(U8Set())},
      {"[]", true, C(U8Set())},
      {"[a-]", true, C(bytes("a-"))},
      {"[\\d-z]", true, C(digits_dash_z)},
      // Negated set escapes inside a class mean what they mean outside it.
      {"[\\D]", true, utf8_aware_negated_ascii_class(digits)},
      {"[\\D]", false, C(U8Set::full().difference(digits))},
      {"[^\\D]", true, C(digits)},
      {"[^\\D]", false, C(digits)},
      {"[\\Sa]", false, C(not_space)},
      {"[^\\W\\d]", true, C(letters_and_underscore)},
      {"[^\\W\\d]", false, C(letters_and_underscore)},
      {"[\\W\\xff]", true, Ch({utf8_aware_negated_ascii_class(word), C(U8Set::from_range(0xFF, 0xFF))})},
      {"[\\S\xC3\xA9]", true,
       Ch({C(ascii_not_space), Seq({cr(0xC3, 0xC3), cr(0xA9, 0xA9)}), utf8_aware_negated_ascii_class(U8Set::from_range(0, 0x7F))})},
      {"[a-c\\n\\x41]", false, C(bytes("abc\nA"))},
      {"[^a]", false, C(not_a)},
      {"[^a]", true, any_not_a},
      {"[^\xC3\xA9]", true, Expr::exclude(any(), Seq({cr(0xC3, 0xC3), cr(0xA9, 0xA9)}))},
      {"[\xC3\xA9-\xC3\xAB]", true, Seq({cr(0xC3, 0xC3), cr(0xA9, 0xAB)})},
      {"[\xC3\xAB-\xC3\xA9]", true,
       Ch({C(bytes("-")), Seq({cr(0xC3, 0xC3), cr(0xAB, 0xAB)}), Seq({cr(0xC3, 0xC3), cr(0xA9, 0xA9)})})},
      {"[a\xC3\xA9]", true, Ch({C(bytes("a")), Seq({cr(0xC3, 0xC3), cr(0xA9, 0xA9)})})},
      {"[\\u0041-\\u0043]", true, cr('A', 'C')},
      {"(a|bc)*d", true, Seq({R(Ch({S("a"), Seq({S("b"), S("c")})}), 0, kNone), S("d")})},
  };
  for (const ParseCase& c : cases) {
    Expr got = parse_regex(c.pattern, c.utf8);
    EXPECT_EQ(got, c.want) << "pattern " << c.pattern << " utf8=" << c.utf8 << "\n got " << got;
  }
}

TEST(RegexTest, AnyIsNineAlternatives) {
  Expr a = any();
  const auto* ch = a.as<Expr::ChoiceNode>();
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->items.size(), 9u);
  EXPECT_EQ(ch->items[0], cr(0x00, 0x7F));
  EXPECT_EQ(ch->items[8], Seq({cr(0xF4, 0xF4), cr(0x80, 0x8F), cr(0x80, 0xBF), cr(0x80, 0xBF)}));
}

TEST(RegexTest, DecodeUnicodeEscape) {
  struct Case {
    const char* text;
    std::optional<std::pair<uint32_t, size_t>> want;
  };
  const Case cases[] = {
      {"\\u00e9", std::make_pair(0xE9u, size_t{6})},
      {"\\U0010FFFF", std::make_pair(0x10FFFFu, size_t{10})},
      {"\\U00110000", std::nullopt},
      {"\\U0000D800", std::nullopt},
      {"\\uD83D\\uDE00", std::make_pair(0x1F600u, size_t{12})},
      {"\\uD83D\\u0041", std::nullopt},
      {"\\uD83D", std::nullopt},
      {"\\uDE00", std::nullopt},
      {"\\u00g9", std::nullopt},
      {"\\u00e", std::nullopt},
      {"\\x41", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_unicode_escape(c.text, 0), c.want) << c.text;
}

TEST(RegexTest, Utf8RangesCoverExactlyTheScalars) {
  // Every scalar value of a range is matched by exactly one sequence and
  // nothing else is; sequences come in increasing order.
  const std::pair<uint32_t, uint32_t> ranges[] = {
      {0, 0x10FFFF}, {0x41, 0x5A}, {0x7F, 0x80}, {0xE9, 0xEB}, {0x7FF, 0x800},
      {0xD000, 0xE100}, {0xFFFF, 0x10000}, {0x1F600, 0x1F64F}, {0x10FFFE, 0x10FFFF}};
  for (auto [lo, hi] : ranges) {
    auto seqs = utf8_sequences(lo, hi);
    for (size_t i = 1; i < seqs.size(); ++i) {
      EXPECT_LE(seqs[i - 1].ranges[0].lo, seqs[i].ranges[0].lo);
    }
    auto matches = [&](uint32_t cp) {
      uint8_t b[4];
      int n = encode_utf8(cp, b);
      int count = 0;
      for (const auto& s : seqs) {
        if (s.len != n) continue;
        bool ok = true;
        for (int k = 0; k < n; ++k) ok = ok && b[k] >= s.ranges[k].lo && b[k] <= s.ranges[k].hi;
        count += ok;
      }
      return count;
    };
    uint32_t from = lo > 0x200 ? lo - 0x200 : 0, to = std::min<uint32_t>(hi + 0x200, 0x10FFFF);
    for (uint32_t cp = from; cp <= to; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        continue;
      }
      bool inside = cp >= lo && cp <= hi;
      ASSERT_EQ(matches(cp), inside ? 1 : 0) << std::hex << cp << " in " << lo << ".." << hi;
      if (hi - lo > 0x20000 && cp == lo + 0x1000) cp = hi - 0x1000;  // sample big ranges
    }
  }
  EXPECT_EQ(positive_utf8_class_expr(0xE9, 0xEB), Seq({cr(0xC3, 0xC3), cr(0xA9, 0xAB)}));
}

TEST(RegexTest, ValidatorTable) {
  struct Case {
    std::string pattern;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"", nullptr},
      {"a{2,5}?", nullptr},
      {"(?P<name>a)", nullptr},
      {"[^\\]]", nullptr},
      {"\\u00e9", nullptr},
      {"\\.", nullptr},
      {"(?:a|b)+\\d\\w*[a-z]{3}", nullptr},
      {"^a", "regex anchors are not supported; ZORV regexes already use full-match semantics"},
      {"a$", "regex anchors are not supported; ZORV regexes already use full-match semantics"},
      {"a{5,2}", "regex repetition upper bound 2 is smaller than lower bound 5"},
      {"a{" + std::string(20, '9') + "}", "regex repetition bound is too large"},
      {"a{2", "unterminated or malformed bounded regex repetition"},
      {"a{2,", "unterminated or malformed bounded regex repetition"},
      {"a{2x}", "unterminated or malformed bounded regex repetition"},
      {"a{,2}", "bounded regex repetition requires a lower bound"},
      {"a{", "bounded regex repetition requires a lower bound"},
      {"{2}", "bounded regex repetition has no preceding atom"},
      {"a**", "postfix regex quantifier has no preceding atom"},
      {"|*", "postfix regex quantifier has no preceding atom"},
      {"(?=a)", "lookaround, conditionals, inline flags, and other special regex groups are not supported"},
      {"(?<!a)", "lookaround, conditionals, inline flags, and other special regex groups are not supported"},
      {"(?", "lookaround, conditionals, inline flags, and other special regex groups are not supported"},
      {"(?i)a", "lookaround, conditionals, inline flags, and other special regex groups are not supported"},
      {"(?Pa)", "lookaround, conditionals, inline flags, and other special regex groups are not supported"},
      {"(?<>a)", "empty named regex group"},
      {"(?<a", "unterminated named regex group"},
      {"(?P<", "unterminated named regex group"},
      {"\\1", "regex backreferences are not supported"},
      {"\\b", "unsupported regex escape \\b"},
      {"\\x4", "incomplete \\x escape"},
      {"\\u12", "incomplete \\u escape"},
      {"\\xZZ", "invalid \\x escape"},
      {"\\U0000000G", "invalid \\U escape"},
      {"(a", "unterminated '(' group in regex"},
      {"a)", "unmatched ')' in regex"},
      {"a}", "unmatched '}' in regex"},
      {"a\\", "trailing backslash in regex"},
      {"[a\\", "trailing backslash in character class"},
      {"[ab", "unterminated character class"},
      {"(?<a)b>c)", "regex contains unsupported or malformed syntax"},
      // Classes: escapes are checked as outside them, and what the reader would
      // take as other members is refused.
      {"[\\xa\xC3\xA9]", "invalid \\x escape"},
      {"[\\xZZ]", "invalid \\x escape"},
      {"[\\u12]", "incomplete \\u escape"},
      {"[\\uDC00]", "invalid \\u escape"},
      {"[\\b]", "unsupported regex escape \\b"},
      {"[\\1]", "unsupported regex escape \\1"},
      {"[z-a]", "invalid range z-a in regex character class"},
      {"[\xC3\xAB-\xC3\xA9]", "invalid range \xC3\xAB-\xC3\xA9 in regex character class"},
      {"[\\x80-\xC3\xA9]", "invalid range \\x80-\xC3\xA9 in regex character class"},
      {"[\\d-z]", "invalid range \\d-z in regex character class"},
      {"[a-\\w]", "invalid range a-\\w in regex character class"},
      {"[]a]", "empty character class in regex; write \\] for a ']' member"},
      {"[^]", "empty character class in regex; write \\] for a ']' member"},
      {"[a-a\\w-][\\]^-][\\x41-\\u0043][\\S\\W\\D][a-\xC3\xA9]", nullptr},
      {"\\xa\xC3\xA9", "invalid \\x escape"},
  };
  for (const Case& c : cases) {
    auto r = validate_regular_regex(c.pattern);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.pattern << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.pattern;
      EXPECT_EQ(r.error(), c.error) << c.pattern;
    }
  }
}

TEST(RegexTest, HostilePatternsNeverCrash) {
  // Split characters, invalid UTF-8 and very deep groups: the parser answers
  // something; too deep groups fall back to the literal.
  std::string deep(100000, '(');
  deep += "a";
  EXPECT_EQ(parse_regex(deep, true), Expr::u8seq(deep));
  EXPECT_FALSE(validate_regular_regex(deep + std::string(100000, ')')).has_value());
  std::string ok_depth(100, '(');
  ok_depth += "a" + std::string(100, ')');
  EXPECT_EQ(parse_regex(ok_depth, true), S("a"));

  std::mt19937 rng(7);
  const std::string alphabet = "\\x[]^-(){}|*+?.,:<>P!=0aZduU\xC3\xA9\xF0\x9F\x98\x80\xFF";
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    size_t len = rng() % 12;
    for (size_t k = 0; k < len; ++k) p.push_back(alphabet[rng() % alphabet.size()]);
    (void)parse_regex(p, true);
    (void)parse_regex(p, false);
    (void)validate_regular_regex(p);
  }
  EXPECT_EQ(parse_regex("[\\xa\xC3\xA9]", true).kind(), ExprKind::U8Class);
}

}  // namespace
}  // namespace zorvane::lexer
