#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "grammar/lower/grammar_builders.hpp"
#include "grammar/lower/language_enumerator.hpp"
#include "test_support/imported_grammars.hpp"
#include "zorvane/grammar/lark/ebnf_importer.hpp"
#include "zorvane/grammar/lark/lark_importer.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/grammar/zorv/printer.hpp"

namespace zorvane::grammar {
namespace {

using G = GrammarExpr;
using testing::alt;
using testing::lit;
using testing::ref;
using testing::seq;

std::string error_of(std::string_view src) {
  auto g = ebnf::parse_ebnf_to_named(src);
  if (g) return "ok";
  EXPECT_EQ(g.error().kind(), ErrorKind::GrammarParse);
  return g.error().message();
}

TEST(EbnfImporter, Messages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n# nothing\n\n", "empty grammar"},
      {"a: \"x", "unterminated string literal"},
      {"a: \"x\\", "unexpected end of input in string escape"},
      {"a: \"\\x4", "incomplete hex escape"},
      {"a: \"\\xZ1\"", "invalid hex digit 'Z'"},
      {"a: [ab", "unterminated char class"},
      {"a: [^", "unterminated char class"},
      {"a: [a\\", "unterminated char class escape"},
      {"a: @token(x)", "expected @token(<token-id>)"},
      {"a: @token(99999999999)", "special LLM token id does not fit in u32"},
      {"a: b 1", "unexpected character '1'"},
      {"a = b", "unexpected character '='"},
      {"a: b\n| c", "expected rule name, found Pipe"},
      {"a: b*+", "expected rule name, found Plus"},
      {"a: (b", "unexpected end of input"},
      {"a: (b : c)", "expected RParen, found Separator"},
      {"a b", "expected Separator, found Ident(\"b\")"},
      {"\"x\": b", "expected rule name, found Literal(\"x\")"},
      {"a: b\n[x]", "expected rule name, found CharClass { def: \"x\", negate: false }"},
      // A class the reader would silently read as other members.
      {"a: [z-a]", "invalid character class [z-a]: invalid range z-a in regex character class"},
      {"a: [^\\w-.]", "invalid character class [^\\w-.]: invalid range \\w-. in regex character class"},
      {"a: [\\q]", "invalid character class [\\q]: unsupported regex escape \\q"},
      {"a: [\\xZZ]", "invalid character class [\\xZZ]: invalid \\x escape"},
  };
  for (const auto& [src, message] : cases) EXPECT_EQ(error_of(src), message) << src;
  const std::string deep = "a: " + std::string(5000, '(') + "b" + std::string(5000, ')');
  EXPECT_EQ(error_of(deep), fmt::format("EBNF grammar nests deeper than {} levels", ebnf::kMaxEbnfNestingDepth));
}

TEST(EbnfImporter, Shapes) {
  auto g = ebnf::parse_ebnf_to_named(
      "NUMBER_2 : [^a\\]b]+ \"\" 'x\\x41'\nNumber := . @token(3) (a | b)?\nc ::= a* \"\\u00e9\\xe9\"\n");
  ASSERT_TRUE(g) << g.error();
  ASSERT_EQ(g->rules.size(), 3u);
  EXPECT_EQ(g->start, "NUMBER_2");
  EXPECT_TRUE(g->rules[0].is_terminal);
  EXPECT_FALSE(g->rules[1].is_terminal);
  EXPECT_EQ(g->rules[0].expr,
            seq({testing::plus(G::char_class("a\\]b", true, true)), G::literal(std::string_view("")), lit("xA")}));
  EXPECT_EQ(g->rules[1].expr, seq({G::any_byte(), G::special_token(3), testing::opt(alt({ref("a"), ref("b")}))}));
  EXPECT_EQ(g->rules[2].expr, seq({testing::star(ref("a")), lit("\xC3\xA9\xC3\xA9")}));
  EXPECT_FALSE(g->ignore_terminal.has_value());
  // The three separators read alike.
  auto a = ebnf::parse_ebnf_to_named("x: \"a\"");
  auto b = ebnf::parse_ebnf_to_named("x ::= \"a\"");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->rules[0].expr, b->rules[0].expr);
}

TEST(EbnfImporter, RealGrammarsImportPrintAndLower) {
  for (const char* src : {::zorvane::testing::kEbnfArithmetic, ::zorvane::testing::kEbnfJson}) {
    auto g = ebnf::parse_ebnf_to_named(src);
    ASSERT_TRUE(g) << g.error();
    EXPECT_FALSE(zorv::to_zorv(*g).empty());
    auto def = lower(*g);
    ASSERT_TRUE(def) << def.error();
  }
  // The arithmetic grammar's language, checked on short strings.
  auto g = ebnf::parse_ebnf_to_named(::zorvane::testing::kEbnfArithmetic);
  ASSERT_TRUE(g);
  testing::Enumerator en("1+*(-).", 4);
  const auto langs = en.named(*g);
  const auto& e = langs.at("expr");
  for (const char* s : {"1", "1+1", "-1", "(1)", "1.1", "--1", "1*11"}) EXPECT_TRUE(e.contains(s)) << s;
  for (const char* s : {"", "+", "1+", "()", "1..1", "1.)"}) EXPECT_FALSE(e.contains(s)) << s;
}

}  // namespace
}  // namespace zorvane::grammar

namespace zorvane::grammar {
namespace {

// Random texts over the notation's characters (and a few bytes that are not
// UTF-8) either import or fail with a grammar error; nothing crashes.
TEST(GrammarImporters, RandomTextsNeverCrash) {
  static const std::string kPieces[] = {"a", "B", "_", ":", "::=", "|", "(", ")", "[", "]", "^", "*", "+", "?",
                                        "~", "..", ".", "->", "\"", "'", "\\", "/", "\n", " ", "%ignore ", "@token(",
                                        "1", "x", "\xC3", "\xFF", "#", "!", "start", "A"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string src;
    for (int i = std::uniform_int_distribution<int>(0, 24)(rng); i > 0; --i) src += kPieces[piece(rng)];
    auto l = lark::parse_lark_to_named(src);
    if (!l) {
      EXPECT_EQ(l.error().kind(), ErrorKind::GrammarParse) << src;
    }
    auto e = ebnf::parse_ebnf_to_named(src);
    if (!e) {
      EXPECT_EQ(e.error().kind(), ErrorKind::GrammarParse) << src;
    }
  }
}

}  // namespace
}  // namespace zorvane::grammar
