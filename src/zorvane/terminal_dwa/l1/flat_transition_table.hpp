// Two per-build inputs that the terminal DWA build shares: the flat,
// state-major transition table of a lexer (256 u32 entries per state, entry
// s * 256 + b the target of s on b, 0xFFFFFFFF for none) and, per
// vocabulary, the byte trie of all tokens in L1 identity order that the
// token-bounded state analyses walk.
//
// The table is built sequentially with one row fill per state; the caller
// owns it. The trie is cached in the vocabulary's derived-data cache (first
// store wins) and only for vocabularies of at most 20000 tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_bounded.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::l1 {

inline constexpr size_t kTokenBoundedTrieMaxTokens = 20000;

// num_states * 256 entries; empty for a tokenizer without states.
std::vector<uint32_t> build_flat_transition_table(const lexer::Tokenizer& tokenizer);

// The cached trie of the vocabulary; none above 20000 tokens (nothing is
// cached then).
std::shared_ptr<const state_equivalence::nfa::TokenBoundedAnalysisTrie> l1_token_bounded_analysis_trie(
    const vocab::Vocab& vocab);

}  // namespace zorvane::terminal_dwa::l1
