// Token-based state equivalence with the GPT-2 vocabulary on the JSON lexer,
// against the exact per-token reference.
#include <gtest/gtest.h>
#include <random>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/longest_match_oracle.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/fast/token_state_equivalence.hpp"

namespace zorvane::terminal_dwa::state::fast {
namespace {

TEST(TokenStateEquivalenceRealVocab, Gpt2OnJsonLexerMatchesExactReference) {
  const auto& tokens = testing::gpt2_tokens();
  if (tokens.empty()) GTEST_SKIP() << "GPT-2 vocabulary not available at " << ZORVANE_TEST_DATA_DIR;
  const auto& gc = testing::grammar_cases()[0];
  const auto tok = testing::tokenizer_of(gc.terminals);
  const auto v = equivalence::FlatDfa::from_tokenizer(tok);
  std::vector<uint64_t> states(v.num_states());
  std::iota(states.begin(), states.end(), uint64_t{0});
  std::vector<TokenView> views;
  for (const auto& t : tokens) views.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  // Each terminal may not follow itself (two numbers or two strings in a row).
  const auto terminals = static_cast<uint32_t>(gc.terminals.size());
  std::vector<BitSet> rows(terminals, BitSet(terminals));
  for (uint32_t t = 0; t < terminals; ++t) rows[t].set(t);
  for (bool init_fin : {false, true}) {
    TokenEquivalenceOptions o;
    o.follow_rows = FollowRows::dense(&rows);
    o.initial_finalizers = init_fin;
    const auto got = find_state_equivalence_classes_token_based(v, views, states, o);
    EXPECT_EQ(mapping_to_equivalence_classes(states, got),
              testing::oracle_state_partition(v, tokens, states, &rows, init_fin))
        << "init_fin=" << init_fin;
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::state::fast
