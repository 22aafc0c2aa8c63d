#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "grammar/lower/grammar_builders.hpp"
#include "test_support/imported_grammars.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/grammar/lark/lark_importer.hpp"
#include "zorvane/grammar/lark/lark_normalize.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/grammar/zorv/printer.hpp"

namespace zorvane::grammar {
namespace {

using testing::alt;
using testing::expr_text;
using testing::seq;
using testing::grammar_text;
using G = GrammarExpr;

std::string error_of(std::string_view src) {
  auto g = lark::parse_lark_to_named_uncompressed(src);
  if (g) return "ok";
  EXPECT_EQ(g.error().kind(), ErrorKind::GrammarParse);
  return g.error().message();
}

const NamedRule* find_rule(const NamedGrammar& g, std::string_view name) {
  for (const auto& r : g.rules) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

TEST(LarkImporter, Messages) {
  struct Case {
    std::string src;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "empty grammar"},
      {"\n# only a comment\n// and another\n", "empty grammar"},
      {"%ignore WS\n", "empty grammar"},
      {"start: \"a", "unterminated string"},
      {"start: \"a\\", "unterminated escape"},
      {"start: \"\\x4", "unterminated \\x escape"},
      {"start: \"\\xZ1\"", "invalid \\x escape: \\xZ1"},
      {"start: /ab", "unterminated regex"},
      {"start: a - b", "unexpected '-'"},
      {"start: @tok(1)", "expected @token(<token-id>)"},
      {"start: @token()", "expected @token(<token-id>)"},
      {"start: @token(4294967296)", "special LLM token id does not fit in u32"},
      {"start: {a}", "unexpected character '{' at position 7"},
      {"start: \xC3\xA9", "unexpected character '\xC3\x83' at position 7"},
      {": a", "expected rule name, got Colon"},
      {"?!", "expected rule name, got end of input"},
      {"start a", "expected Colon, got Ident(\"a\")"},
      {"start", "expected Colon, got end of input"},
      {"start: (a", "expected RParen, got end of input"},
      {"start: [a)", "expected RBracket, got RParen"},
      {"start: a -> ", "expected alias name after ->, got end of input"},
      {"start: a -> \"x\"", "expected alias name after ->, got Literal(\"x\")"},
      {"start: a~", "expected number after ~"},
      {"start: a~2..", "expected number after .."},
      {"start: a~5..2", "tilde max must be >= min"},
      {"start: \"a\"..", "expected literal after .. in Lark literal range, got end of input"},
      {"start: \"a\"..b", "expected literal after .. in Lark literal range, got Ident(\"b\")"},
      {"start: \"ab\"..\"z\"", "Lark literal ranges currently require single-byte endpoints"},
      {"start: \"\xC3\xA9\"..\"z\"", "Lark literal ranges currently require single-byte endpoints"},
      {"start: \"z\"..\"a\"", "invalid Lark literal range \"z\"..\"a\""},
      {"start: a\n%ignore", "expected atom, got None"},
      {"start: (", "expected RParen, got end of input"},
      {"%ignore |", "expected atom, got Some(Pipe)"},
      // Flags are refused by name, not read as a reference to a rule i.
      {"start: /a/i", "unsupported Lark regex flag 'i' in /a/i"},
      {"start: /a/si\ni: \"x\"", "unsupported Lark regex flag 's' in /a/si"},
      {"start: \"select\"i", "unsupported Lark string flag 'i' in \"select\"i"},
      {"start: 'x'i b", "unsupported Lark string flag 'i' in 'x'i"},
      {"start: /[\\d-z]/", "invalid regex /[\\d-z]/ in Lark rule start: invalid range \\d-z in regex character class"},
      {"start: /[]a]/",
       "invalid regex /[]a]/ in Lark rule start: empty character class in regex; write \\] for a ']' member"},
      {"%import common.NUMBER\nstart: NUMBER", "unknown Lark rule reference NUMBER"},
      {"%declare X\nstart: X", "unknown Lark rule reference X"},
      {"start: a~99999999999999999999", "Lark number 99999999999999999999 does not fit in 64 bits"},
      {"start: WORD\nWORD: /(?=a)b/", "invalid regex /(?=a)b/ in Lark rule WORD: "},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.src);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.message)) << c.src << " -> " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.src;
    }
  }
}

TEST(LarkImporter, NestingIsBounded) {
  const std::string deep = "start: " + std::string(5000, '(') + "\"a\"" + std::string(5000, ')');
  EXPECT_EQ(error_of(deep), fmt::format("Lark grammar nests deeper than {} levels", lark::kMaxLarkNestingDepth));
  const std::string ok = "start: " + std::string(100, '[') + "\"a\"" + std::string(100, ']');
  EXPECT_EQ(error_of(ok), "ok");
}

TEST(LarkImporter, TokensInDebugForm) {
  auto t = lark::tokenize("?expr.2: NAME \"x\" /r/ @token(7) ~ 3 -> , ! %ignore\n");
  ASSERT_TRUE(t);
  std::vector<std::string> got;
  for (const auto& k : *t) got.push_back(k.debug());
  EXPECT_EQ(fmt::format("{}", fmt::join(got, " ")),
            "Question Ident(\"expr\") Dot Number(2) Colon Terminal(\"NAME\") Literal(\"x\") Regex(\"r\") "
            "SpecialToken(7) Tilde Number(3) Arrow Comma Bang PercentIgnore Newline");
  auto ignore_like = lark::tokenize("%ignored x");
  ASSERT_TRUE(ignore_like);
  EXPECT_TRUE(ignore_like->empty());  // not %ignore: a directive skipped to the line end
}

TEST(LarkImporter, StartAndAlternatives) {
  auto g = lark::parse_lark_to_named_uncompressed("start: \"a\" | \"b\"\n");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->start, "start");
  ASSERT_EQ(g->rules.size(), 1u);
  EXPECT_EQ(g->rules[0].expr, alt({testing::lit("a"), testing::lit("b")}));
  EXPECT_FALSE(g->rules[0].is_terminal);

  // Continuation lines, aliases, modifiers and priorities leave no trace.
  auto h = lark::parse_lark_to_named_uncompressed(
      "?expr.2: item -> one\n    | item \",\" expr -> many\n!item: \"x\"\n");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->start, "expr");
  ASSERT_EQ(h->rules.size(), 2u);
  EXPECT_EQ(h->rules[0].expr, alt({testing::ref("item"), seq({testing::ref("item"), testing::lit(","), testing::ref("expr")})}));
}

TEST(LarkImporter, AtomsAndPostfixes) {
  auto g = lark::parse_lark_to_named_uncompressed(
      "start: \"a\"..\"z\" \"\" x~3 x~2..5 [x] x? x* x+ . @token(9) /[0-9]+/\nx: \"\\x41\\xe9\\u00e9\\q\"\n");
  ASSERT_TRUE(g) << g.error();
  const auto* seqn = g->rules[0].expr.as<G::SequenceNode>();
  ASSERT_NE(seqn, nullptr);
  ASSERT_EQ(seqn->items.size(), 11u);
  EXPECT_EQ(seqn->items[0], G::char_class("a-z", false, true));
  EXPECT_EQ(seqn->items[1], G::sequence({}));
  EXPECT_EQ(seqn->items[2], testing::range(testing::ref("x"), 3, 3));
  EXPECT_EQ(seqn->items[3], testing::range(testing::ref("x"), 2, 5));
  EXPECT_EQ(seqn->items[4], testing::opt(testing::ref("x")));
  EXPECT_EQ(seqn->items[5], testing::opt(testing::ref("x")));
  EXPECT_EQ(seqn->items[6], testing::star(testing::ref("x")));
  EXPECT_EQ(seqn->items[7], testing::plus(testing::ref("x")));
  EXPECT_EQ(seqn->items[8], G::any_byte());
  EXPECT_EQ(seqn->items[9], G::special_token(9));
  EXPECT_EQ(seqn->items[10], G::regex("[0-9]+"));
  EXPECT_EQ(find_rule(*g, "x")->expr, testing::lit("A\xC3\xA9\xC3\xA9\\q"));

  EXPECT_EQ(lark::escape_char_class_byte('-'), "\\-");
  EXPECT_EQ(lark::escape_char_class_byte('^'), "\\^");
  EXPECT_EQ(lark::escape_char_class_byte('\n'), "\\n");
  EXPECT_EQ(lark::escape_char_class_byte(0x01), "\\x01");
  EXPECT_EQ(lark::escape_char_class_byte(0xff), "\\xff");
  EXPECT_EQ(lark::escape_char_class_byte('q'), "q");
}

TEST(LarkImporter, TwoIgnoresAndTerminalRoles) {
  auto g = lark::parse_lark_to_named_uncompressed(
      "start: WORD+\nWORD: LETTER+\nLETTER: \"a\"..\"z\"\nUNUSED: \"q\"\nWS: \" \"\nCOMMENT: \"#\" /[^\\n]*/\n"
      "%ignore WS\n%ignore COMMENT\n");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->ignore_terminal, "__IGNORE");
  const NamedRule* ig = find_rule(*g, "__IGNORE");
  ASSERT_NE(ig, nullptr);
  EXPECT_EQ(ig->expr, alt({testing::ref("WS"), testing::ref("COMMENT")}));
  EXPECT_TRUE(ig->is_terminal);
  EXPECT_FALSE(ig->is_internal);
  EXPECT_FALSE(find_rule(*g, "WORD")->is_internal);
  EXPECT_TRUE(find_rule(*g, "LETTER")->is_internal);
  EXPECT_EQ(find_rule(*g, "UNUSED"), nullptr);
  EXPECT_TRUE(find_rule(*g, "WS")->is_internal);
}

// Python's form-feed escape reaches the regex reader as that byte, not as
// the letter f; an escaped backslash stays one.
TEST(LarkImporter, RegexControlEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/[ \\t\\f\\r\\n]+/", "[ \\t\\x0c\\r\\n]+"},
      {"/[\\f]|a\\\\f/", "[\\x0c]|a\\\\f"},
      {"/[\\f-\\r]/", "[\\x0c-\\r]"},
  };
  for (const auto& [regex, read] : cases) {
    auto g = lark::parse_lark_to_named_uncompressed(std::string("start: ") + regex + "\n");
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->rules[0].expr, GrammarExpr::regex(read)) << regex;
  }
}

TEST(LarkNormalize, ReferenceAndCycleMessages) {
  EXPECT_EQ(error_of("start: A\nA: b\nb: \"x\""), "terminal rule A references nonterminal b");
  EXPECT_EQ(error_of("start: A\nA: B"), "terminal rule A references undefined rule B");
  EXPECT_EQ(error_of("start: a"), "unknown Lark rule reference a");
  EXPECT_EQ(error_of("start: A\nB: \"x\" A\nA: \"y\" B"), "cyclic Lark terminal definition involving A");
  EXPECT_EQ(error_of("start: A\nA: \"y\" A"), "cyclic Lark terminal definition involving A");
}

TEST(LarkNormalize, TerminalStartIsWrapped) {
  auto g = lark::parse_lark_to_named_uncompressed("NUMBER: /[0-9]+/\n");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->start, "start");
  ASSERT_EQ(g->rules.size(), 2u);
  EXPECT_EQ(g->rules[0].name, "start");
  EXPECT_TRUE(g->rules[0].is_terminal);
  EXPECT_FALSE(g->rules[0].is_internal);
  EXPECT_EQ(g->rules[0].expr, testing::ref("NUMBER"));
  EXPECT_TRUE(g->rules[1].is_internal);
}

// start: T0; Ti: "x" T(i+1) | "y" for i < n-1; T(n-1): "z". The root T0
// reaches n terminal rules, n-1 of which refer to others.
std::string chain_grammar(int n) {
  std::string src = "start: T0 \"!\"\n";
  for (int i = 0; i + 1 < n; ++i) src += fmt::format("T{}: \"x\" T{} | \"y\"\n", i, i + 1);
  src += fmt::format("T{}: \"z\"\n", n - 1);
  return src;
}

TEST(LarkNormalize, TerminalGraphCompression) {
  for (int n : {31, 32}) {
    auto g = lark::parse_lark_to_named_uncompressed(chain_grammar(n));
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->rules.size(), static_cast<size_t>(n) + 1) << n;
    EXPECT_EQ(find_rule(*g, "T0")->expr.kind(), GrammarExprKind::Choice) << n;
    EXPECT_TRUE(find_rule(*g, "T1")->is_internal);
  }
  auto g = lark::parse_lark_to_named_uncompressed(chain_grammar(33));
  ASSERT_TRUE(g) << g.error();
  ASSERT_EQ(g->rules.size(), 2u) << grammar_text(*g);
  const auto* node = find_rule(*g, "T0")->expr.as<G::LexerDfaNode>();
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(find_rule(*g, "T0")->is_internal);
  // The DFA reads x^k y (k < 32) and x^32 z.
  auto accepts = [&](const std::string& s) {
    std::optional<uint32_t> st = 0;
    for (char c : s) {
      st = node->dfa->step(*st, static_cast<uint8_t>(c));
      if (!st) return false;
    }
    return node->dfa->states()[*st].finalizers.contains(0);
  };
  for (const std::string& s : std::vector<std::string>{"y", "xy", std::string(31, 'x') + "y", std::string(32, 'x') + "z"}) {
    EXPECT_TRUE(accepts(s)) << s;
  }
  for (const std::string& s : std::vector<std::string>{"", "z", "xz", std::string(32, 'x') + "y", "yx"}) EXPECT_FALSE(accepts(s)) << s;
  auto def = lower(*g);
  ASSERT_TRUE(def) << def.error();
}

TEST(LarkImporter, RealGrammarsImportPrintAndLower) {
  for (const char* src : {::zorvane::testing::kLarkJson, ::zorvane::testing::kLarkSql}) {
    auto g = lark::parse_lark_to_named(src);
    ASSERT_TRUE(g) << g.error();
    const std::string text = zorv::to_zorv(*g);
    EXPECT_FALSE(text.empty());
    auto def = lower(*g);
    ASSERT_TRUE(def) << def.error() << "\n" << text;
    EXPECT_TRUE(def->ignore_terminal.has_value());
  }
}

TEST(LarkImporter, CompressionSwitch) {
  // 40 right-linear parser rules: compressed whole unless switched off.
  std::string src = "start: \"a\" r0\n";
  for (int i = 0; i < 40; ++i) src += fmt::format("r{}: \"b\" r{} | \"c\"\n", i, i + 1);
  src += "r40: \"d\"\n";
  for (const char* value : {"0", "off", "", " FALSE "}) {
    ::zorvane::test_support::ScopedEnv env("ZORVANE_ENABLE_RIGHT_LINEAR_COMPRESSION", value);
    auto g = lark::parse_lark_to_named(src);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->rules.size(), 42u) << value;
  }
  for (const char* value : {"1", "yes", "whatever"}) {
    ::zorvane::test_support::ScopedEnv env("ZORVANE_ENABLE_RIGHT_LINEAR_COMPRESSION", value);
    auto g = lark::parse_lark_to_named(src);
    ASSERT_TRUE(g) << g.error();
    ASSERT_EQ(g->rules.size(), 1u) << value;
    EXPECT_EQ(g->rules[0].expr.kind(), GrammarExprKind::ExprNFA);
  }
}

}  // namespace
}  // namespace zorvane::grammar
