// Bounded terminal synthesis: the repeat caps of the horizon rewrite, the
// estimates behind the candidate test and the two drivers, and the promise
// the rewrite must keep: no token of at most the horizon's length can tell
// the rewritten terminal from the original one.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/repeat_horizon.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/terminal_dwa/synthesis/bounded_synthesis.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa {
namespace {

using lexer::Expr;

Expr byte_class(std::string_view bytes) {
  return Expr::u8class(lexer::U8Set::from_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end())));
}

const Expr::RepeatNode& as_repeat(const Expr& e) {
  const auto* r = e.as<Expr::RepeatNode>();
  EXPECT_NE(r, nullptr) << e;
  return *r;
}

TEST(BoundedSynthesis, HorizonRewriteCapsOnlyMaterialRepeats) {
  const Expr ab = byte_class("ab");
  struct Case {
    const char* name;
    Expr input;
    uint64_t horizon;
    bool changed;
    std::optional<uint64_t> new_max;  // of the top-level repeat
  } cases[] = {
      // cap 0 + 10 + 2 = 12; volume 2 * 5001 against 2 * 13
      {"large bound", Expr::repeat(ab, 0, 5000), 10, true, 12},
      // the cap is not below the bound
      {"bound at cap", Expr::repeat(ab, 0, 12), 10, false, 12},
      // saving 2 * 41 - 2 * 13 = 56 is below 64
      {"saving below 64", Expr::repeat(ab, 0, 40), 10, false, 40},
      // min counts: cap 3 + ceil(10 / 2) + 2 = 10 over a two-byte body
      {"min and wide body", Expr::repeat(Expr::u8seq("xy"), 3, 900), 10, true, 10},
      // a body that can match nothing consumed (w = 0) is never capped
      {"nullable body", Expr::repeat(Expr::repeat(ab, 0, 3), 0, 5000), 10, false, 5000},
      // an unbounded repeat stays unbounded, but its body is rewritten
      {"unbounded outer", Expr::repeat(Expr::repeat(ab, 1, 5000), 1, std::nullopt), 10, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [out, changed] = synthesize_expression(c.input, c.horizon);
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(as_repeat(out).max, c.new_max) << c.name;
    EXPECT_EQ(as_repeat(out).min, as_repeat(c.input).min) << c.name;
  }
  auto [capped, _] = synthesize_expression(Expr::repeat(ab, 0, 5000), 10);
  EXPECT_EQ(static_cast<uint64_t>(estimated_synthesis_state_volume(capped)), 27u);
  auto [inner, __] = synthesize_expression(Expr::repeat(Expr::repeat(ab, 1, 5000), 1, std::nullopt), 10);
  EXPECT_EQ(as_repeat(*as_repeat(inner).expr).max, std::optional<uint64_t>(13));
}

TEST(BoundedSynthesis, SharedNodesAreRewrittenPerVisit) {
  auto body = std::make_shared<const Expr>(Expr::repeat(byte_class("ab"), 0, 5000));
  const Expr twice = Expr::seq({Expr::shared(body), Expr::shared(body)});
  auto [out, changed] = synthesize_expression(twice, 10);
  ASSERT_TRUE(changed);
  const auto& items = out.as<Expr::SeqNode>()->items;
  const auto* a = items[0].as<Expr::SharedNode>();
  const auto* b = items[1].as<Expr::SharedNode>();
  ASSERT_TRUE(a != nullptr && b != nullptr);
  EXPECT_NE(a->expr.get(), b->expr.get());
  EXPECT_NE(a->expr.get(), body.get());
  EXPECT_EQ(*a->expr, *b->expr);
  EXPECT_EQ(as_repeat(*a->expr).max, std::optional<uint64_t>(12));
}

TEST(BoundedSynthesis, MaterialityAndOptimisticEstimate) {
  const Expr ab = byte_class("ab");
  // full 2 * (M + 1), local 2 * (N + 1)
  EXPECT_TRUE(estimated_repeat_reduction_is_material(ab, ab, 5000, 12));
  EXPECT_FALSE(estimated_repeat_reduction_is_material(ab, ab, 40, 12));   // saving 56
  EXPECT_TRUE(estimated_repeat_reduction_is_material(ab, ab, 44, 12));    // saving 64, 104 <= 135
  EXPECT_FALSE(estimated_repeat_reduction_is_material(ab, ab, 100, 80));  // 4 * 162 > 3 * 202
  // A local volume that overflows is never material.
  EXPECT_FALSE(estimated_repeat_reduction_is_material(ab, Expr::repeat(Expr::repeat(ab, 0, UINT64_MAX), 0, UINT64_MAX),
                                                      UINT64_MAX, UINT64_MAX - 1));

  OptimisticEstimateMemo memo;
  const auto est = optimistic_synthesis_estimate_inner(Expr::repeat(ab, 0, 5000), memo);
  EXPECT_EQ(est, (OptimisticSynthesisEstimate{10003, 7, 0, true}));
  const auto small = optimistic_synthesis_estimate_inner(Expr::repeat(ab, 0, 20), memo);
  EXPECT_FALSE(small.changed);  // saving 2 * 21 - 2 * 3 = 36
  EXPECT_EQ(small.full_volume, small.synthesized_volume);
}

TEST(BoundedSynthesis, ReducibleStatisticsDecideCandidates) {
  const Expr a = Expr::u8seq("a");
  struct Case {
    const char* name;
    Expr e;
    ReducibleRepeatStats stats;
    bool candidate;
  } cases[] = {
      {"bound 256", Expr::repeat(a, 0, 256), {0, 256, 256, 1}, true},
      {"bound 255", Expr::repeat(a, 0, 255), {0, 255, 255, 1}, false},
      // 100 * 100 reaches the product threshold
      {"nested product", Expr::repeat(Expr::repeat(a, 1, 100), 0, 100), {0, 10000, 100, 2}, true},
      // exactly 4096 does not count
      {"product 4096", Expr::repeat(Expr::repeat(a, 1, 64), 0, 64), {0, 4096, 64, 2}, false},
      // cap 0 + 10 + 2 is not below 12
      {"not reducible", Expr::repeat(a, 0, 12), {0, 0, 0, 0}, false},
      {"sequence min", Expr::seq({Expr::u8seq("xyz"), Expr::repeat(a, 2, 300)}), {5, 300, 300, 1}, true},
  };
  for (auto& c : cases) {
    BoundedTerminalCandidateScanner scanner(10);
    EXPECT_EQ(scanner.stats(c.e), c.stats) << c.name;
    EXPECT_EQ(scanner.is_candidate(c.e), c.candidate) << c.name;
  }
}

TEST(BoundedSynthesis, FixedHorizonDriverNormalisesEveryTerminal) {
  const std::vector<Expr> terminals = {
      Expr::seq({Expr::u8seq("a"), Expr::epsilon(), Expr::u8seq("b")}),  // unchanged but simplified
      Expr::repeat(byte_class("ab"), 0, 5000),
      Expr::u8seq("c"),
      Expr::repeat(byte_class("xy"), 1, 900),
  };
  const auto out = synthesize_terminal_expressions_for_horizon(terminals, 8);
  EXPECT_EQ(out.changed_terminals, (std::vector<uint32_t>{1, 3}));
  ASSERT_EQ(out.expressions.size(), terminals.size());
  EXPECT_EQ(out.expressions[0], Expr::u8seq("ab"));
  EXPECT_EQ(out.expressions[2], terminals[2]);
}

TEST(BoundedSynthesis, BoundedDriverSelectsOnlyLargePathologicalTerminals) {
  const vocab::Vocab vocab = vocab::Vocab::new_({{0, {'a'}}, {1, std::vector<uint8_t>(10, 'b')}, {2, {'a', 'b'}}});
  lexer::VocabularyRepeatHorizonCache cache;
  const std::vector<Expr> terminals = {
      Expr::repeat(byte_class("ab"), 0, 4094),  // volume 8191: never a candidate
      Expr::repeat(byte_class("ab"), 0, 5000),  // volume 10003 -> capped at 12
      Expr::u8seq("while"),
  };
  const auto out = synthesize_bounded_terminal_expressions(terminals, vocab, cache);
  EXPECT_EQ(out.changed_terminals, (std::vector<uint32_t>{1}));
  EXPECT_EQ(out.expressions[0], terminals[0]);
  EXPECT_EQ(out.expressions[2], terminals[2]);
  EXPECT_EQ(as_repeat(out.expressions[1]).max, std::optional<uint64_t>(12));
}

// Walks every byte string over `alphabet` of at most `horizon` bytes through
// both lexers and compares what a token scanner observes after each string.
void expect_same_up_to_horizon(const lexer::Tokenizer& full, const lexer::Tokenizer& synthesized,
                               std::string_view alphabet, size_t horizon) {
  std::string text;
  std::function<void(uint32_t, uint32_t)> walk = [&](uint32_t f, uint32_t s) {
    ASSERT_EQ(full.state_finalizers(f), synthesized.state_finalizers(s)) << text;
    ASSERT_EQ(full.state_futures(f), synthesized.state_futures(s)) << text;
    if (text.size() == horizon) return;
    for (char ch : alphabet) {
      const auto b = static_cast<uint8_t>(ch);
      const auto nf = full.step(f, b);
      const auto ns = synthesized.step(s, b);
      ASSERT_EQ(nf.has_value(), ns.has_value()) << text << ch;
      if (!nf) continue;
      text.push_back(ch);
      walk(*nf, *ns);
      text.pop_back();
    }
  };
  walk(0, 0);
}

TEST(BoundedSynthesis, RewriteKeepsTheLanguageOfTokensUpToTheHorizon) {
  const std::vector<std::string> grammars[] = {
      {"[ab]{0,100}", "a+c", "(ab){2,60}c?"},
      {"(a|bc){1,80}", "c{3,90}", "b"},
      {"((ab){0,8}c){0,40}", "[abc]{5,90}"},
  };
  for (const auto& patterns : grammars) {
    std::vector<Expr> exprs;
    for (const auto& p : patterns) exprs.push_back(lexer::parse_regex(p, false));
    for (size_t horizon : {3, 6}) {
      const auto synth = synthesize_terminal_expressions_for_horizon(exprs, horizon);
      EXPECT_FALSE(synth.changed_terminals.empty()) << patterns[0];
      auto full_exprs = std::make_shared<const std::vector<Expr>>(exprs);
      auto synth_exprs = std::make_shared<const std::vector<Expr>>(synth.expressions);
      const auto n = static_cast<uint32_t>(exprs.size());
      const lexer::Tokenizer full = lexer::build_regex_monolithic(*full_exprs).into_tokenizer(n, full_exprs);
      const lexer::Tokenizer small = lexer::build_regex_monolithic(*synth_exprs).into_tokenizer(n, synth_exprs);
      EXPECT_LT(small.num_states(), full.num_states()) << patterns[0];
      expect_same_up_to_horizon(full, small, "abc", horizon);
    }
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa
