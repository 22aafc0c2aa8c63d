// Vocabulary repeat horizon: how far one token can move the count of a
// repetition of a body language, with its cache keyed by body shape.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rewrite_test_util.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/repeat_horizon.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::lexer {
namespace {

using namespace testing;

vocab::Vocab vocab_of(const std::vector<std::string>& tokens) {
  std::vector<vocab::TokenBytes> pairs;
  for (size_t i = 0; i < tokens.size(); ++i) {
    pairs.emplace_back(static_cast<vocab::TokenId>(i), std::vector<uint8_t>(tokens[i].begin(), tokens[i].end()));
  }
  return vocab::Vocab::new_(std::move(pairs));
}

std::optional<uint64_t> horizon(const Expr& body, const std::vector<std::string>& tokens) {
  VocabularyRepeatHorizonCache cache;
  return cache.horizon_for_expr(body, vocab_of(tokens));
}

TEST(RepeatHorizon, Table) {
  struct Case {
    const char* name;
    Expr body;
    std::vector<std::string> tokens;
    std::optional<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      // One byte of a class: the longest run of class bytes inside one token.
      {"unit longest run", cls("abc"), {"xaabcx", "ab", "zz", "cccz"}, 4},
      {"unit run is the whole token", cls("ab"), {"ab", "abab"}, 4},
      {"unit no class byte", cls("ab"), {"xyz"}, 0},
      // Two-byte words: a token may start inside a word, so "bab" completes
      // the word begun before it and then one more.
      {"word ab inside", lit("ab"), {"xababx"}, 2},
      {"word ab entered mid-word", lit("ab"), {"bab"}, 2},
      {"word ab one completion", lit("ab"), {"ba", "aa"}, 1},
      {"choice of word lengths", alt({lit("a"), lit("bb")}), {"abba"}, 3},
      {"no tokens", cls("a"), {}, 0},
      {"only an empty token", cls("a"), {""}, 0},
      // Bodies that match the empty word have no horizon.
      {"nullable star", rep(cls("a"), 0, std::nullopt), {"aaa"}, std::nullopt},
      {"nullable optional", rep(lit("ab"), 0, 1), {"ab"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(horizon(c.body, c.tokens), c.expected) << c.name;
  }
}

// Random vocabularies against the unit-body reference (longest run), which
// exercises both the longest-token shortcut and the pass over all tokens.
TEST(RepeatHorizon, UnitBodyMatchesLongestRun) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> tokens(1 + rng() % 12);
    for (auto& t : tokens) {
      const size_t len = rng() % 9;
      for (size_t i = 0; i < len; ++i) t.push_back("abcx"[rng() % 4]);
    }
    uint64_t expected = 0;
    for (const auto& t : tokens) {
      uint64_t run = 0;
      for (char ch : t) {
        run = (ch == 'a' || ch == 'b') ? run + 1 : 0;
        expected = std::max(expected, run);
      }
    }
    EXPECT_EQ(horizon(cls("ab"), tokens), expected) << "round " << round;
  }
}

TEST(RepeatHorizon, TokenScanStartsFromEveryTranslationState) {
  const DFA body = compile_expr_to_dfa(lit("ab"));
  const std::vector<uint8_t> relevant = {'a', 'b'};
  auto automaton = build_repeat_translation_automaton(body, relevant);
  ASSERT_TRUE(automaton.has_value());
  EXPECT_EQ(automaton->max_shift, 1u);
  const size_t n = automaton->rows.size();
  std::vector<int32_t> cur(n), next(n);
  const auto over = [&](std::string_view w) {
    return max_repeat_translation_over_token(
        automaton->rows, std::span(reinterpret_cast<const uint8_t*>(w.data()), w.size()), cur, next);
  };
  EXPECT_EQ(over("b"), 1u);
  EXPECT_EQ(over("abab"), 2u);
  EXPECT_EQ(over(""), 0u);
  EXPECT_EQ(over("zz"), 0u);
}

TEST(RepeatHorizon, CacheKeyedByBodyShape) {
  const auto v = vocab_of({"aaa", "ab"});
  VocabularyRepeatHorizonCache cache;
  DFA a = compile_expr_to_dfa(cls("a"));
  // The same language with an extra unreachable state gives the same key.
  DFA b = a;
  b.add_state();
  EXPECT_EQ(RepeatBodyLanguageKey::from_dfa(a), RepeatBodyLanguageKey::from_dfa(b));
  EXPECT_EQ(cache.horizon_for_dfa(a, v), 3u);
  EXPECT_EQ(cache.horizon_for_dfa(b, v), 3u);
  EXPECT_EQ(cache.size(), 1u);
  // Absent answers are cached too.
  EXPECT_EQ(cache.horizon_for_expr(rep(cls("a"), 0, std::nullopt), v), std::nullopt);
  EXPECT_EQ(cache.size(), 2u);
  // The longest tokens land in the vocabulary's derived-data cache.
  EXPECT_NE(v.vocab_derived_cache_get_internal<RepeatHorizonLongestTokens>(), nullptr);
  EXPECT_EQ(RepeatBodyLanguageKey::from_dfa(DFA()).states.size(), 0u);
}

TEST(RepeatHorizon, GroupOperationsGiveNoHorizon) {
  const Expr body = Expr::intersect(cls("ab"), cls("bc"));
  VocabularyRepeatHorizonCache cache;
  EXPECT_EQ(cache.horizon_for_expr(body, vocab_of({"bbb"})), std::nullopt);
}

}  // namespace
}  // namespace zorvane::lexer
