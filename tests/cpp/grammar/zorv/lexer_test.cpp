#include "zorvane/grammar/zorv/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::grammar::zorv {
namespace {

// The tokens of `src` in debug form, joined by blanks, without the final Eof;
// or "ERR: message".
std::string lex(std::string_view src) {
  auto toks = Lexer(src).tokenize();
  if (!toks) return "ERR: " + toks.error();
  EXPECT_FALSE(toks->empty());
  EXPECT_EQ(toks->back().kind, TokKind::Eof);
  std::string out;
  for (size_t i = 0; i + 1 < toks->size(); ++i) {
    EXPECT_NE((*toks)[i].kind, TokKind::Eof);
    if (i) out += ' ';
    out += (*toks)[i].debug();
  }
  return out;
}

TEST(ZorvLexer, TokenTable) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"  // only a comment", ""},
      {"/* block */ \t\r\n", ""},
      {"a /* unterminated", "Ident(\"a\")"},
      {"a // x\nb", "Ident(\"a\") Ident(\"b\")"},
      {"start _x9 A_b", "Ident(\"start\") Ident(\"_x9\") Ident(\"A_b\")"},
      {"\"ab\"", "StringLit([97, 98])"},
      {"''", "StringLit([])"},
      {"'\\\"'", "StringLit([92, 34])"},
      {"\"\\\"\"", "StringLit([34])"},
      {"'\\''", "StringLit([39])"},
      {"\"\\'\"", "StringLit([92, 39])"},
      {"\"\\n\\r\\t\\\\\\x41\\xfF\\q\"", "StringLit([10, 13, 9, 92, 65, 255, 92, 113])"},
      {"\"\xC3\xA9\"", "StringLit([195, 169])"},
      {"/a\\/b\\d/", "RegexLit(\"a/b\\\\d\")"},
      {"/\xC3\xA9/", "RegexLit(\"\xC3\xA9\")"},
      {"[a-z]", "CharClass(\"a-z\", false)"},
      {"[^0-9]", "CharClass(\"^0-9\", false)"},
      {"[^]", "CharClass(\"^\", false)"},
      {"[\\]]", "CharClass(\"\\\\]\", false)"},
      {"[a-z]/utf8", "CharClass(\"a-z\", true)"},
      {"[a-z] /utf8", "CharClass(\"a-z\", true)"},
      {"[a-z] /* c */ /utf8 x", "CharClass(\"a-z\", true) Ident(\"x\")"},
      {"[a-z] /x/", "CharClass(\"a-z\", false) RegexLit(\"x\")"},
      {"[a-z]/utf", "ERR: unterminated regex literal"},
      {"[a-z] // c", "CharClass(\"a-z\", false)"},
      {"1a", "Int(1) Ident(\"a\")"},
      {"007", "Int(7)"},
      {"18446744073709551615", "Int(18446744073709551615)"},
      {"a-1", "Ident(\"a\") Minus Int(1)"},
      {":::=", "Colon DeclEq"},
      {"a->b", "Ident(\"a\") ThinArrow Ident(\"b\")"},
      {"a-->b", "Ident(\"a\") Arrow Ident(\"b\")"},
      {"a--b", "Ident(\"a\") Dashes Ident(\"b\")"},
      {"a--->b", "Ident(\"a\") Dashes ThinArrow Ident(\"b\")"},
      {"= ; ( ) { } | & ~ * @ + ? , . :",
       "Equals Semi LParen RParen LBrace RBrace Pipe Amp Tilde Star At Plus Quest Comma Dot "
       "Colon"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.src), c.want) << "source: " << c.src;
}

TEST(ZorvLexer, ErrorTable) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"\"abc", "unterminated string literal"},
      {"\"ab\\", "unexpected EOF in string escape"},
      {"\"\\x4", "incomplete hex escape in string"},
      {"\"\\xg1\"", "invalid hex digit 'g'"},
      {"\"\\x1g\"", "invalid hex digit 'g'"},
      {"[abc", "unterminated char class"},
      {"[ab\\", "unterminated char class escape"},
      {"/ab\\", "unexpected EOF in regex escape"},
      {"/ab", "unterminated regex literal"},
      {"a /", "unterminated regex literal"},
      {"a $", "unexpected character '$' (0x24)"},
      {"\xC3\xA9", "unexpected character '\xC3\x83' (0xC3)"},
      {"\x01", "unexpected character '\x01' (0x01)"},
      {"18446744073709551616",
       "integer literal 18446744073709551616 does not fit in an unsigned 64-bit value"},
      {"\"\xFF\"", "ZORV source is not valid UTF-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.src), std::string("ERR: ") + c.want) << c.src;
}

TEST(ZorvLexer, HexDigitAndDebugForms) {
  EXPECT_EQ(*hex_digit('a'), 10);
  EXPECT_EQ(*hex_digit('F'), 15);
  EXPECT_EQ(hex_digit('z').error(), "invalid hex digit 'z'");
  EXPECT_EQ(Tok::ident("a\"\n\x01").debug(), "Ident(\"a\\\"\\n\\u{1}\")");
  EXPECT_EQ(Tok::punct(TokKind::Semi).debug(), "Semi");
}

}  // namespace
}  // namespace zorvane::grammar::zorv
