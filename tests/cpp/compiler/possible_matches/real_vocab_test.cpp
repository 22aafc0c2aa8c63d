// The possible-match collector roads on the GPT-2 vocabulary: every road
// gives the same answer, and a sample of states agrees with brute-force
// lexing of every token. The per-road times are printed, not asserted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "zorvane/compiler/possible_matches/driver/constraint_possible_matches.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::compiler::constraint_possible_matches {
namespace {

using terminal_dwa::testing::gpt2_tokens;
using terminal_dwa::testing::grammar_cases;
using terminal_dwa::testing::nfa_tokenizer_of;
using terminal_dwa::testing::tokenizer_of;

struct Env {
  const char* name;
  const char* value;
};

// Terminal -> (state class, token class) pairs, read back per (state, token).
std::set<uint32_t> matches(const ConstraintPossibleMatchesComputation& c, uint32_t state, uint32_t token) {
  std::set<uint32_t> out;
  const auto& s = c.possible_matches.id_map.tokenizer_states.original_to_internal;
  const auto& t = c.possible_matches.id_map.vocab_tokens.original_to_internal;
  if (state >= s.size() || token >= t.size() || s[state] == artifact::kUnmapped || t[token] == artifact::kUnmapped) {
    return out;
  }
  for (const auto& [terminal, w] : c.possible_matches.artifact) {
    if (w.tokens_for_tsid(s[state]).contains(t[token])) out.insert(terminal);
  }
  return out;
}

TEST(PossibleMatchesRealVocab, RoadsAgreeOnGpt2) {
  const auto& tokens = gpt2_tokens();
  if (tokens.empty()) GTEST_SKIP() << "GPT-2 vocabulary missing";
  std::vector<vocab::TokenBytes> pairs;
  for (size_t i = 0; i < tokens.size(); ++i) {
    pairs.emplace_back(static_cast<uint32_t>(i), std::vector<uint8_t>(tokens[i].begin(), tokens[i].end()));
  }
  const vocab::Vocab v = vocab::Vocab::new_(std::move(pairs));
  const std::vector<std::pair<const char*, std::vector<Env>>> roads = {
      {"default", {}},
      {"batched", {{"ZORVANE_PM_BATCHED_DEMAND_COLLECT", "1"}}},
      {"interval_trie", {{"ZORVANE_PM_BATCHED_DEMAND_COLLECT", "0"}, {"ZORVANE_PM_SPARSE_ROOT_COLLECT", "0"}}},
      {"sparse_root", {{"ZORVANE_PM_BATCHED_DEMAND_COLLECT", "0"}, {"ZORVANE_PM_SPARSE_ROOT_MAX_STATES", "100000"},
                       {"ZORVANE_PM_SPARSE_ROOT_MAX_TERMINALS", "100000"}}},
      {"equiv_fast", {{"ZORVANE_PM_VOCAB_EQUIV", "1"}}},
  };
  for (const auto& gc : grammar_cases()) {
    for (bool components : {false, true}) {
      const lexer::Tokenizer tok = components ? nfa_tokenizer_of(gc.terminals) : tokenizer_of(gc.terminals);
      const std::string label = std::string(gc.name) + (components ? " nfa" : " dfa");
      std::optional<ConstraintPossibleMatchesComputation> reference;
      for (const auto& [road, env] : roads) {
        for (const Env& e : env) ::setenv(e.name, e.value, 1);
        ConstraintPossibleMatchesComputation c;
        const auto t0 = std::chrono::steady_clock::now();
        compute_constraint_possible_matches_for_vocab_impl(c, tok, v, false, nullptr);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        for (const Env& e : env) ::unsetenv(e.name);
        std::printf("%s %s: %.1f ms, %u state classes, %u token classes\n", label.c_str(), road, ms,
                    c.possible_matches.id_map.tokenizer_states.num_internal(),
                    c.possible_matches.id_map.vocab_tokens.num_internal());
        if (!reference) {
          reference = std::move(c);
          continue;
        }
        for (uint32_t s = 0; s < tok.num_states(); ++s) {
          for (uint32_t id = 0; id < tokens.size(); ++id) {
            ASSERT_EQ(matches(c, s, id), matches(*reference, s, id)) << label << " " << road << " state " << s
                                                                     << " token " << id;
          }
        }
      }
      // Brute force on a sample of states.
      for (uint32_t s = 0; s < tok.num_states(); s += 1 + tok.num_states() / 6) {
        const uint32_t one[] = {s};
        for (uint32_t id = 0; id < tokens.size(); ++id) {
          std::set<uint32_t> expected;
          lexer::StateIdList set = tok.epsilon_closure_states(one);
          for (char ch : tokens[id]) {
            set = tok.step_all(set, static_cast<uint8_t>(ch));
            if (set.empty()) break;
            for (uint32_t x : set) {
              for (uint64_t t : tok.matched_terminals_iter(x)) {
                if (reference->possible_matches.artifact.contains(static_cast<uint32_t>(t))) {
                  expected.insert(static_cast<uint32_t>(t));
                }
              }
            }
          }
          ASSERT_EQ(matches(*reference, s, id), expected) << label << " state " << s << " token " << id;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::compiler::constraint_possible_matches
