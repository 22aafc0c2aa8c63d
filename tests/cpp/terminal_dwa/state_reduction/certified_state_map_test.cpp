// Certified maps from a full tokenizer onto a smaller one: lifting id maps
// back, and the vocabulary-exact certifier, which must accept a tokenizer
// built for the vocabulary's horizon (and then every token behaves alike
// from a full state and from its image) and refuse one that a token can
// tell apart.
#include <gtest/gtest.h>

#include <set>

#include "state_reduction_fixtures.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/terminal_dwa/state_reduction/certified_state_map.hpp"
#include "zorvane/terminal_dwa/synthesis/bounded_synthesis.hpp"

namespace zorvane::terminal_dwa {
namespace {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using namespace testing;

// The certifier has the signature of the lexer compiler's slot.
[[maybe_unused]] constexpr lexer::VocabularyExactStateCertifier kInstallable = &certify_vocabulary_exact_state_candidates;

TEST(CertifiedStateMap, LiftCarriesClassesBackOrRefuses) {
  // Synthesized states 0..3: classes {0}, {1, 2}; state 3 unmapped.
  const ManyToOneIdMap synth = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 1, kUnmapped}, 2);
  struct Case {
    const char* name;
    std::vector<uint32_t> full_to_synth;
    std::optional<std::vector<uint32_t>> lifted;
  } cases[] = {
      {"images in classes", {0, 2, 1, 1, 0}, std::vector<uint32_t>{0, 1, 1, 1, 0}},
      {"unmapped image", {0, 3}, std::nullopt},
      {"image past the domain", {0, 4}, std::nullopt},
      {"empty map", {}, std::vector<uint32_t>{}},
  };
  for (const auto& c : cases) {
    const auto lifted = CertifiedFullToSynthesizedStateMap{c.full_to_synth}.lift_internal_tsid_map(synth);
    ASSERT_EQ(lifted.has_value(), c.lifted.has_value()) << c.name;
    if (!lifted) continue;
    EXPECT_EQ(lifted->original_to_internal, *c.lifted) << c.name;
    EXPECT_EQ(lifted->num_internal(), 2u) << c.name;  // the class count is kept
  }
  const auto lifted = CertifiedFullToSynthesizedStateMap{{0, 2, 1, 1, 0}}.lift_internal_tsid_map(synth);
  EXPECT_EQ(lifted->internal_to_originals, (std::vector<std::vector<uint32_t>>{{0, 4}, {1, 2, 3}}));
  EXPECT_EQ(lifted->representative_original_ids, (std::vector<uint32_t>{0, 1}));
}

// Lexers with large bounded repeats, synthesized for the longest token: one
// lexer per terminal (as the lexer compiler asks), and whole grammars whose
// terminals start apart.
TEST(CertifiedStateMap, HorizonSynthesisIsCertifiedAndLiftsExactly) {
  const std::vector<std::vector<std::string>> lexers = {
      {"[ab]{0,120}"}, {"(ab){2,90}c?"}, {"(a|bc){1,70}"}, {"c{3,80}"}, {"((ab){0,6}c){0,30}"}, {"[abc]{5,100}"},
      {"[ab]{0,120}", "c+a", "(cb){2,90}a?"},
      {"a{3,200}b?", "(bc){1,60}", "c"},
  };
  for (size_t g = 0; g < lexers.size(); ++g) {
    for (uint32_t seed = 0; seed < 3; ++seed) {
      const vocab::Vocab vocab = vocab_of(random_tokens(seed * 7 + g, 40, "abc", 5 + seed));
      const auto exprs = exprs_of(lexers[g]);
      const auto synth = synthesize_terminal_expressions_for_horizon(exprs, vocab.max_token_byte_len());
      const lexer::Tokenizer full = tokenizer_of_exprs(exprs);
      const lexer::Tokenizer small = tokenizer_of_exprs(synth.expressions);
      ASSERT_LT(small.num_states(), full.num_states());
      const auto cert = certify_vocabulary_exact_state_candidates(full, small, vocab, std::nullopt);
      ASSERT_NE(cert, nullptr) << "lexer " << g << " seed " << seed;
      ASSERT_EQ(cert->map.size(), full.num_states());
      for (uint32_t s = 0; s < full.num_states(); ++s) {
        const auto& c = *cert->candidates[s];
        EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
        EXPECT_EQ(c.front(), cert->map[s]);
      }
      expect_same_records(equivalence::FlatDfa::from_tokenizer(full), equivalence::FlatDfa::from_tokenizer(small),
                          cert->map, token_texts(vocab));

      // A quotient over the small tokenizer lifts to the full one through
      // the images.
      std::vector<uint32_t> parity(small.num_states());
      for (uint32_t s = 0; s < parity.size(); ++s) parity[s] = s % 2;
      const auto lifted = CertifiedFullToSynthesizedStateMap{cert->map}.lift_internal_tsid_map(
          ManyToOneIdMap::from_original_to_internal_allowing_unmapped(parity, 2));
      ASSERT_TRUE(lifted.has_value());
      for (uint32_t s = 0; s < full.num_states(); ++s) EXPECT_EQ(lifted->original_to_internal[s], cert->map[s] % 2);
    }
  }
}

TEST(CertifiedStateMap, RefusesTokenizersATokenCanTellApart) {
  const auto exprs = exprs_of({"[ab]{0,100}", "c"});
  const lexer::Tokenizer full = tokenizer_of_exprs(exprs);
  // Synthesized for 3 bytes, but the vocabulary holds a 5-byte token.
  const auto short_exprs = synthesize_terminal_expressions_for_horizon(exprs, 3).expressions;
  const lexer::Tokenizer small = tokenizer_of_exprs(short_exprs);
  EXPECT_NE(certify_vocabulary_exact_state_candidates(full, small, vocab_of({"a", "ab", "c"}), std::nullopt), nullptr);
  EXPECT_EQ(certify_vocabulary_exact_state_candidates(full, small, vocab_of({"a", "aaaaa", "c"}), std::nullopt), nullptr);
  // With the long repeat filtered out, the long token sees no difference.
  const bool only_c[] = {false, true};
  EXPECT_NE(certify_vocabulary_exact_state_candidates(full, small, vocab_of({"a", "aaaaa", "c"}), only_c), nullptr);
  // In one product lexer, "a" * 50 is deep in the repeat with "a+c" still
  // alive; the capped lexer has no state like that (reading "a" twice there
  // already ends the other terminal's (ab) run, and more "a"s lose the
  // repeat's future), so no single state can stand in for it.
  const auto product = exprs_of({"[ab]{0,120}", "a+c", "(ab){2,90}c?"});
  const auto product_vocab = vocab_of({"a", "b", "ab", "aaaaa", "c", "bab"});
  const lexer::Tokenizer product_full = tokenizer_of_exprs(product);
  const lexer::Tokenizer product_small =
      tokenizer_of_exprs(synthesize_terminal_expressions_for_horizon(product, 5).expressions);
  EXPECT_EQ(certify_vocabulary_exact_state_candidates(product_full, product_small, product_vocab, std::nullopt),
            nullptr);
  // The brute-force records agree: some full state has no counterpart.
  {
    const auto full_view = equivalence::FlatDfa::from_tokenizer(product_full);
    const auto small_view = equivalence::FlatDfa::from_tokenizer(product_small);
    const LongestMatchOracle full_oracle(full_view, nullptr, true, false);
    const LongestMatchOracle small_oracle(small_view, nullptr, true, false);
    auto records = [&](const LongestMatchOracle& o, uint32_t s) {
      std::vector<std::string> out;
      for (const auto& t : token_texts(product_vocab)) out.push_back(o.from_state(s, t));
      return out;
    };
    std::set<std::vector<std::string>> small_records;
    for (uint32_t s = 0; s < small_view.num_states(); ++s) small_records.insert(records(small_oracle, s));
    bool orphan = false;
    for (uint32_t s = 0; s < full_view.num_states() && !orphan; ++s) orphan = !small_records.contains(records(full_oracle, s));
    EXPECT_TRUE(orphan);
  }
  // Lexers with epsilon edges are not certified.
  const lexer::Tokenizer components = component_tokenizer_of({"[ab]{0,100}", "c"});
  EXPECT_EQ(certify_vocabulary_exact_state_candidates(components, small, vocab_of({"a"}), std::nullopt), nullptr);
}

TEST(CertifiedStateMap, EquivalentSynthesizedStatesAreAllCandidates) {
  // Terminal "ab". The synthesized lexer repeats states 1 and 2 as 3 and 4.
  auto exprs = std::make_shared<const std::vector<lexer::Expr>>(exprs_of({"ab"}));
  const lexer::Tokenizer full = tokenizer_of_exprs(*exprs);
  lexer::DFA dfa = lexer::DFA::new_(5);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, lexer::U8Set::from_bytes({'a', 'b'}));
  lexer::BitSet yes(1), no(1);
  yes.set(0);
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(1, 'b', 2);
  dfa.add_transition(3, 'b', 4);
  for (uint32_t s : {0u, 1u, 3u}) dfa.overwrite_state_metadata(s, no, yes);
  for (uint32_t s : {2u, 4u}) dfa.overwrite_state_metadata(s, yes, no);
  const lexer::Tokenizer synth = lexer::Tokenizer::from_parts(std::move(dfa), 1, exprs);

  const auto cert = certify_vocabulary_exact_state_candidates(full, synth, vocab_of({"a", "b", "ab"}), std::nullopt);
  ASSERT_NE(cert, nullptr);
  ASSERT_EQ(full.num_states(), 3u);
  for (uint32_t s = 0; s < 3; ++s) {
    const uint32_t image = cert->map[s];
    const std::vector<uint32_t> expected = image == 0 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{image, image + 2};
    EXPECT_EQ(*cert->candidates[s], expected) << s;
  }
  EXPECT_EQ(cert->map[0], 0u);
}

}  // namespace
}  // namespace zorvane::terminal_dwa
