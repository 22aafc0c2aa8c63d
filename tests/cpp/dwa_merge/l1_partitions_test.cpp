// Terminal DWAs of real L1 builds for several vocabulary partitions, merged:
// for every lexer state and every token of the whole vocabulary, the merged
// automaton gives the terminals that running the token through the lexer
// gives.
#include <gtest/gtest.h>

#include "terminal_dwa/l1/l1_fixture.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "zorvane/dwa_merge/merge.hpp"
#include "zorvane/terminal_dwa/l1/l1_branch.hpp"
#include "zorvane/weighted_automata/determinize.hpp"

namespace zorvane::terminal_dwa::testing {
namespace {

using dwa_merge::LocalIdMapTerminalDwa;

// Token ids [first, last) of `tokens`, keeping their ids.
vocab::Vocab slice(const std::vector<std::string>& tokens, size_t first, size_t last) {
  return l1_vocab_of(std::vector<std::string>(tokens.begin() + first, tokens.begin() + last),
                     static_cast<uint32_t>(first));
}

LocalIdMapTerminalDwa build(const lexer::Tokenizer& tok, vocab::Vocab v, const char* label) {
  L1Partition part(tok, std::move(v));
  part.label = label;
  auto r = l1::build_l1_id_map_and_terminal_dwa_mode(part.input(), false);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(MergeL1Partitions, MergedAutomataAnswerForTheWholeVocabulary) {
  for (const auto& g : grammar_cases()) {
    SCOPED_TRACE(g.name);
    const lexer::Tokenizer tok = tokenizer_of(g.terminals);
    const size_t n = g.vocab.size();
    L1Partition whole(tok, l1_vocab_of(g.vocab));
    const auto in = whole.input();
    const uint32_t largest = static_cast<uint32_t>(n - 1);
    // Disjoint thirds, and two halves that share their middle tokens.
    std::vector<LocalIdMapTerminalDwa> thirds{build(tok, slice(g.vocab, 0, n / 3), "p0"),
                                              build(tok, slice(g.vocab, n / 3, 2 * n / 3), "p1"),
                                              build(tok, slice(g.vocab, 2 * n / 3, n), "p2")};
    std::vector<LocalIdMapTerminalDwa> halves{build(tok, slice(g.vocab, 0, 2 * n / 3), "p0"),
                                              build(tok, slice(g.vocab, n / 3, n), "p1")};
    for (const auto* inputs : {&thirds, &halves}) {
      auto [merged, profile] = dwa_merge::merge_id_maps_and_terminal_dwas(*inputs, tok.num_states(), largest);
      EXPECT_EQ(compare_with_oracle(in, LocalIdMapTerminalDwa{merged.id_map, merged.artifact, {}}), "");
      auto [local, local_profile] =
          dwa_merge::merge_local_id_maps_and_terminal_dwas(*inputs, tok.num_states(), largest);
      EXPECT_EQ(compare_with_oracle(in, LocalIdMapTerminalDwa{local.id_map, local.artifact, {}}), "");
    }
    auto token_nwa = dwa_merge::try_merge_id_maps_and_token_deterministic_nwa(thirds, tok.num_states(), largest);
    ASSERT_TRUE(token_nwa.has_value());
    auto det = weighted_automata::determinize(*token_nwa->first.artifact.nwa());
    ASSERT_TRUE(det.has_value());
    EXPECT_EQ(compare_with_oracle(in, LocalIdMapTerminalDwa{token_nwa->first.id_map, std::move(*det), {}}), "");
    EXPECT_FALSE(dwa_merge::try_merge_id_maps_and_token_deterministic_nwa(halves, tok.num_states(), largest));
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::testing
