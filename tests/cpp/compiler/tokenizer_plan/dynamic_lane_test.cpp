// The dynamic tokenizer lane: lane choice by terminal count, deferred dense
// terminals, giants, literal groups, and tokenizers for a JSON grammar and a
// grammar with lexer groups and an ignore terminal.
#include <gtest/gtest.h>

#include "compiler/tokenizer_plan/tokenizer_testing.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/compiler/tokenizer_plan/dynamic_tokenizer_lane.hpp"
#include "zorvane/compiler/tokenizer_plan/shared_factoring.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"

namespace zorvane::compiler {
namespace {

using namespace testing;  // NOLINT
using grammar::GrammarDef;
using grammar::Terminal;
using test_support::ScopedEnv;

vocab::Vocab small_vocab() {
  std::vector<vocab::TokenBytes> pairs;
  const char* words[] = {"a", "ab", "{", "}", "\"", "true", " ", "1", "x\\"};
  uint32_t id = 0;
  for (const char* w : words) pairs.emplace_back(id++, std::vector<uint8_t>(w, w + strlen(w)));
  return vocab::Vocab::new_(std::move(pairs));
}

Result<DynamicTokenizerLane> lane(const GrammarDef& g, bool profile = false, bool with_mask_vocab = true) {
  const std::vector<Expr> exprs = prepare_factored_terminal_expressions(g);
  bool large = false;
  for (const Expr& e : exprs) large |= lexer::expression_contains_large_bounded_repeat(e);
  static const vocab::Vocab vocab = small_vocab();
  return build_dynamic_tokenizer_lane(g, exprs, large, vocab, with_mask_vocab, profile);
}

std::vector<std::string> words(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("w" + std::to_string(i) + "z");
  return out;
}

TEST(DynamicLane, GateFrom96Terminals) {
  ScopedEnv gate_line("ZORVANE_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS", "");
  for (size_t n : {95, 96}) {
    GrammarDef g = literal_grammar(words(n));
    g.terminals.back() = Terminal::pattern(static_cast<uint32_t>(n - 1), "[ -~]+", false);
    ::testing::internal::CaptureStderr();
    auto r = lane(g);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << r.error();
    if (n == 95) {
      EXPECT_EQ(r->path, DynamicTokenizerPath::Hybrid);
      EXPECT_EQ(err.find("direct_residual_master_gate"), std::string::npos);
    } else {
      EXPECT_EQ(r->path, DynamicTokenizerPath::GatedHybrid);
      EXPECT_NE(err.find("[zorvane/profile][direct_residual_master_gate] terminals=96 "
                         "candidates=1 min_candidates=32 force=false auto=true selected=false"),
                std::string::npos)
          << err;
    }
    EXPECT_EQ(matched(r->tokenizer, "w7z"), (std::set<uint32_t>{7, static_cast<uint32_t>(n - 1)}));
    EXPECT_EQ(matched(r->tokenizer, "wz"), (std::set<uint32_t>{static_cast<uint32_t>(n - 1)}));
  }
}

TEST(DynamicLane, EnvironmentPartitionsSkipTheGate) {
  ScopedEnv depth("ZORVANE_ADAPTIVE_LEXER_MAX_DEPTH", "");
  auto r = lane(literal_grammar(words(100)));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->path, DynamicTokenizerPath::EnvironmentPartitions);
}

GrammarDef intersect_grammar() {
  GrammarDef g = literal_grammar({"ab", "b"});
  const Expr word = Expr::repeat(cls("abx"), 1, std::nullopt);
  const Expr has_x = Expr::seq({Expr::repeat(cls("abx"), 0, std::nullopt), lit("x"),
                                Expr::repeat(cls("abx"), 0, std::nullopt)});
  g.terminals.push_back(Terminal::expr(2, Expr::intersect(word, has_x)));
  return g;
}

TEST(DynamicLane, IntersectionTerminalTakesTheExactRuntime) {
  GrammarDef g = intersect_grammar();
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  auto r = lane(g);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->path, DynamicTokenizerPath::DirectExactRuntime);
  EXPECT_NE(err.find("path=direct_exact_runtime deferred_terminals=1 states="), std::string::npos)
      << err;
  const lexer::Tokenizer ordinary = build_tokenizer(g);
  for (const std::string& s : all_strings("abx", 4)) {
    EXPECT_EQ(matched(r->tokenizer, s), s.empty() ? std::set<uint32_t>{} : matched(ordinary, s))
        << '"' << s << '"';
  }
}

TEST(DynamicLane, ResidualClassOverflowIsAnError) {
  GrammarDef g = intersect_grammar();
  g.residual_isolation_classes = {{0, UINT32_MAX}};
  auto r = lane(g);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::internal_invariant("residual isolation class id overflow"));
}

TEST(DynamicLane, UnitRepeatGiantIsCounted) {
  GrammarDef g = literal_grammar({"x"});
  g.terminals.push_back(Terminal::expr(1, Expr::repeat(cls("ab"), 0, 5000)));
  auto r = lane(g);
  ASSERT_TRUE(r.has_value()) << r.error();
  const lexer::Tokenizer& t = r->tokenizer;
  ASSERT_TRUE(t.virtual_unit_repeat());
  EXPECT_EQ(t.virtual_unit_repeat()->terminal(), 1u);
  EXPECT_LT(t.num_states(), 10u);
  // "x" still lexes, and 5000 letters do, but not 5001.
  const std::string x = "x";
  EXPECT_EQ(t.execute_summary_from_state(std::span(reinterpret_cast<const uint8_t*>(x.data()), 1), 0).widths,
            (lexer::TerminalMatchWidths{{0, 1}}));
  const std::string letters(5001, 'b');
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(letters.data()), letters.size());
  EXPECT_EQ(t.execute_summary_from_state(bytes.first(5000), 0).widths, (lexer::TerminalMatchWidths{{1, 5000}}));
  EXPECT_TRUE(t.execute_from_state_end_only(bytes, 0).empty());
}

// Giants are never expanded: a repeat of a two-byte word is counted by a
// repeat-intersection runtime, a giant inside a longer expression (no repeat
// descriptor, no bounded-code shape) by a residual runtime; a handful of
// physical states either way. The finished tokenizer carries the caller's
// expressions, not the blanked ones of its physical build.
TEST(DynamicLane, GiantsGetRuntimesNotStates) {
  struct Case {
    const char* name;
    Expr giant;
    bool residual;
    const char* summary;
  };
  const Case cases[] = {
      {"repeated word", Expr::repeat(Expr::u8seq("ab"), 0, 5000), false,
       "[zorvane/profile][dynamic_tokenizer] path=hybrid_virtual_repeat_components physical_states="},
      {"giant in a sequence", Expr::seq({Expr::u8seq("x"), Expr::repeat(Expr::u8seq("ab"), 0, 5000)}), true,
       "[zorvane/profile][dynamic_tokenizer] path=hybrid_virtual_residuals physical_states="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrammarDef g = literal_grammar({"x"});
    g.terminals.push_back(Terminal::expr(1, c.giant.clone()));
    const std::vector<Expr> expected = prepare_factored_terminal_expressions(g);
    ScopedEnv selection("ZORVANE_PROFILE_DYNAMIC_VIRTUAL_SELECTION", "");
    ScopedEnv summary("ZORVANE_PROFILE_COMPILE_SUMMARY", "1");
    ::testing::internal::CaptureStderr();
    auto r = lane(g);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_LT(r->tokenizer.num_states(), 50u);
    EXPECT_EQ(r->tokenizer.virtual_residuals().empty(), !c.residual);
    EXPECT_EQ(r->tokenizer.virtual_repeat_intersections().empty(), c.residual);
    EXPECT_NE(err.find("[zorvane/profile][dynamic_virtual_selection] preserve_coordinates=false "
                       "giants=[1:"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("bounded=[]"), std::string::npos);
    EXPECT_NE(err.find(c.summary), std::string::npos) << err;
    if (!c.residual) { EXPECT_NE(err.find(" bound=5000\n"), std::string::npos) << err; }
    ASSERT_TRUE(r->tokenizer.exprs());
    EXPECT_EQ(*r->tokenizer.exprs(), expected);
  }
}

// A residual giant compiled without a mask vocabulary carries its residual
// mask tokenizer (one projection per runtime); with one, or with the
// projection switched off, it carries none.
TEST(DynamicLane, ResidualGiantCarriesItsMaskProjection) {
  GrammarDef g = literal_grammar({"x"});
  g.terminals.push_back(Terminal::expr(
      1, Expr::intersect(Expr::seq({Expr::u8seq("q"), Expr::repeat(Expr::u8class(U8Set::from_bytes({'a', 'b'})), 0, std::nullopt),
                                    Expr::u8seq("q")}),
                         Expr::seq({Expr::u8seq("q"), Expr::repeat(Expr::u8class(U8Set::from_bytes({'a', 'b'})), 0, 9000),
                                    Expr::u8seq("q")}))));
  auto without_vocab = lane(g, false, false);
  ASSERT_TRUE(without_vocab.has_value()) << without_vocab.error().display();
  ASSERT_FALSE(without_vocab->tokenizer.virtual_residuals().empty());
  ASSERT_TRUE(without_vocab->mask_projection.has_value());
  EXPECT_EQ(without_vocab->mask_projection->second.size(), 1u);
  auto with_vocab = lane(g);
  ASSERT_TRUE(with_vocab.has_value());
  EXPECT_FALSE(with_vocab->mask_projection.has_value());
  ScopedEnv off("ZORVANE_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION", " off ");
  auto switched_off = lane(g, false, false);
  ASSERT_TRUE(switched_off.has_value());
  EXPECT_FALSE(switched_off->mask_projection.has_value());
}

TEST(DynamicLane, LiteralGroups) {
  for (size_t n : {63, 64}) {
    GrammarDef g = literal_grammar(words(n));
    g.terminals.push_back(Terminal::pattern(static_cast<uint32_t>(n), "[0-9]+", false));
    for (uint32_t i = 0; i < n; ++i) g.lexer_partitions[i] = "kw";
    const auto classes = lexer_residual_isolation_classes(g);
    const auto ids = lexer_partition_ids_dynamic_hybrid(g, classes, true);
    const std::set<uint32_t> distinct(ids.begin(), ids.end() - 1);
    EXPECT_EQ(distinct.size(), n == 63 ? 63u : 1u) << n;
    EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), distinct.size() + 1);
    EXPECT_EQ(lexer_partition_ids_dynamic_hybrid(g, classes, false),
              lexer_partition_ids_with_residual_classes(g, false, classes));
  }
}

TEST(DynamicLane, ByteSupport) {
  const Expr e = Expr::seq({lit("ab"), Expr::intersect(cls("xyz"), cls("yzw")),
                            Expr::exclude(cls("q"), cls("r")), Expr::repeat(Expr::epsilon(), 0, 2)});
  EXPECT_EQ(support(e), lexer::U8Set::from_bytes({'a', 'b', 'y', 'z', 'q'}));
  EXPECT_EQ(safe_slice_token_bytes(small_vocab()),
            lexer::U8Set::from_bytes({'a', 'b', '{', '}', 't', 'r', 'u', 'e', ' ', '1'}));
}

GrammarDef json_grammar() {
  GrammarDef g;
  const char* literals[] = {"{", "}", "[", "]", ",", ":", "true", "false", "null"};
  uint32_t id = 0;
  for (const char* l : literals) {
    g.terminals.push_back(Terminal::literal(id++, std::vector<uint8_t>(l, l + strlen(l))));
  }
  g.terminals.push_back(Terminal::pattern(id++, R"("([^"\\]|\\.)*")", true));
  g.terminals.push_back(Terminal::pattern(id++, R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)",
                                          false));
  g.terminals.push_back(Terminal::pattern(id++, R"([ \t\n\r]+)", false));
  g.ignore_terminal = id - 1;
  g.rules.push_back(grammar::Rule{0, {grammar::Symbol::terminal(0)}});
  return g;
}

TEST(DynamicLane, JsonGrammarTokenizer) {
  GrammarDef g = json_grammar();
  ScopedEnv profile("ZORVANE_DYNAMIC_LEXER_MAX_SOURCE_STATES", "100000");
  ::testing::internal::CaptureStderr();
  auto r = lane(g, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->path, DynamicTokenizerPath::Hybrid);
  EXPECT_NE(err.find("[zorvane/profile][dynamic_lexer_determinization] source_states="),
            std::string::npos);
  EXPECT_NE(err.find("attempted=true"), std::string::npos) << err;
  const auto& t = r->tokenizer;
  EXPECT_EQ(matched(t, "{"), (std::set<uint32_t>{0}));
  EXPECT_EQ(matched(t, "true"), (std::set<uint32_t>{6}));
  EXPECT_EQ(matched(t, "\"a\\\"b\""), (std::set<uint32_t>{9}));
  EXPECT_EQ(matched(t, "-12.5e+3"), (std::set<uint32_t>{10}));
  EXPECT_EQ(matched(t, " \n"), (std::set<uint32_t>{11}));
  EXPECT_EQ(matched(t, "01"), (std::set<uint32_t>{}));
  EXPECT_EQ(matched(t, "\"open"), (std::set<uint32_t>{}));
}

TEST(DynamicLane, LexerGroupsAndIgnoreTerminal) {
  GrammarDef g = literal_grammar({"let", "in", "="});
  g.terminals.push_back(Terminal::pattern(3, "[a-z]+", false));
  g.terminals.push_back(Terminal::pattern(4, "[ ]+", false));
  g.terminals.push_back(Terminal::pattern(5, "#[^\n]*", false));
  g.lexer_partitions = {{0, "keywords"}, {1, "keywords"}, {3, "names"}, {5, "comments"}};
  g.ignore_terminal = 4;
  for (const char* nls : {static_cast<const char*>(nullptr), "0"}) {
    ScopedEnv env("ZORVANE_DYNAMIC_NONLITERAL_SINGLETONS", nls);
    auto r = lane(g);
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto& t = r->tokenizer;
    EXPECT_EQ(matched(t, "let"), (std::set<uint32_t>{0, 3}));
    EXPECT_EQ(matched(t, "lets"), (std::set<uint32_t>{3}));
    EXPECT_EQ(matched(t, "  "), (std::set<uint32_t>{4}));
    EXPECT_EQ(matched(t, "# note"), (std::set<uint32_t>{5}));
    EXPECT_EQ(matched(t, "="), (std::set<uint32_t>{2}));
  }
  ScopedEnv bad("ZORVANE_DYNAMIC_NONLITERAL_SINGLETONS", "maybe");
  auto r = lane(g);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InternalInvariant);
}

}  // namespace
}  // namespace zorvane::compiler
