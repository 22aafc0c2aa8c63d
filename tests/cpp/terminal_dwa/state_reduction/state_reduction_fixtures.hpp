// Small lexers and vocabularies for the state-reduction tests, and the check
// every reduced tokenizer must pass: a token scanned from a full state gives
// the same record (longest-match cuts and restarts) as from its image.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "terminal_dwa/longest_match_oracle.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::testing {

inline std::vector<lexer::Expr> exprs_of(const std::vector<std::string>& patterns) {
  std::vector<lexer::Expr> out;
  for (const auto& p : patterns) out.push_back(lexer::parse_regex(p, false));
  return out;
}

inline lexer::Tokenizer tokenizer_of_exprs(const std::vector<lexer::Expr>& exprs) {
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  return lexer::build_regex_monolithic(*shared).into_tokenizer(static_cast<uint32_t>(exprs.size()), shared);
}

// Terminals joined as one component each under an epsilon root.
inline lexer::Tokenizer component_tokenizer_of(const std::vector<std::string>& patterns) {
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs_of(patterns));
  std::vector<uint32_t> partitions(patterns.size());
  for (uint32_t i = 0; i < partitions.size(); ++i) partitions[i] = i;
  return lexer::build_regex_partitioned(*shared, partitions)
      .into_tokenizer(static_cast<uint32_t>(patterns.size()), shared);
}

inline vocab::Vocab vocab_of(const std::vector<std::string>& tokens) {
  std::vector<vocab::TokenBytes> pairs;
  for (uint32_t i = 0; i < tokens.size(); ++i) pairs.push_back({i, std::vector<uint8_t>(tokens[i].begin(), tokens[i].end())});
  return vocab::Vocab::new_(std::move(pairs));
}

// `count` random tokens over `alphabet` of 1 to `max_len` bytes.
inline std::vector<std::string> random_tokens(uint32_t seed, size_t count, std::string_view alphabet, size_t max_len) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string t(1 + rng() % max_len, ' ');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    out.push_back(t);
  }
  return out;
}

inline std::vector<std::string> token_texts(const vocab::Vocab& vocab) {
  std::vector<std::string> out;
  for (const auto& e : vocab.entries()) out.emplace_back(e.bytes.begin(), e.bytes.end());
  return out;
}

// For every full state and token: the record from the full state in `full`
// equals the record from its image in `reduced` (both restart at state 0).
inline void expect_same_records(const equivalence::TokenizerView& full, const equivalence::TokenizerView& reduced,
                                const std::vector<uint32_t>& full_to_reduced, const std::vector<std::string>& tokens) {
  ASSERT_EQ(full_to_reduced.size(), full.num_states());
  const LongestMatchOracle full_oracle(full, nullptr, true, false);
  const LongestMatchOracle reduced_oracle(reduced, nullptr, true, false);
  for (uint32_t s = 0; s < full.num_states(); ++s) {
    ASSERT_LT(full_to_reduced[s], reduced.num_states());
    for (const auto& t : tokens) {
      ASSERT_EQ(full_oracle.from_state(s, t), reduced_oracle.from_state(full_to_reduced[s], t))
          << "state " << s << " token " << t;
    }
  }
}

}  // namespace zorvane::terminal_dwa::testing
