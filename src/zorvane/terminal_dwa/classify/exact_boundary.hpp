// Exact boundary evaluation: whether the lexer can really split a token
// between two active terminals. Some proper prefix of the token, read from a
// start state, completes an active terminal A, and the rest, read from the
// reset configuration (the epsilon closure of state 0), completes or begins
// an active terminal allowed after A.
//
// `token_has_exact_active_l2p_boundary` answers one token directly (the
// scalar rule, also the strict reference). The batch answers many tokens at
// once: a cheap prefilter (deterministic lexers) drops tokens whose inner
// positions cannot begin an active terminal, the survivors' prefixes share a
// trie whose nodes are stepped once with the union of the start states, and
// each node records the allowed follows of the active terminals completed at
// its prefix; every token then tests its suffixes only where a prefix node
// carries allowed follows. The batch gives the scalar answer for every token.
//
// Pure functions of their inputs; one call runs on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::terminal_dwa::classify {

// True when some non-empty prefix of `suffix` completes a terminal of
// `allowed` from the reset configuration, or `suffix` is a prefix of a match
// of one; false for an empty allowed set.
bool suffix_has_allowed_l2p_follow_from_reset(const lexer::Tokenizer& tokenizer, std::span<const uint8_t> suffix,
                                              const lexer::BitSet& allowed);

bool token_has_exact_active_l2p_boundary(const lexer::Tokenizer& tokenizer, std::span<const uint8_t> token,
                                         const lexer::BitSet& active, const DisallowedFollowMap* disallowed,
                                         std::span<const uint32_t> start_states);

struct ExactBoundaryBatchStats {
  double prefilter_ms = 0;
  size_t selected = 0;  // candidates that passed the prefilter (exact_viable)
  double batch_ms = 0;
};

// One flag per token, in order. `reset_first_bytes` (256 flags) marks the
// bytes on which state 0 moves towards an active terminal; tokens the
// prefilter drops are false. Under ZORVANE_EXACT_L2P_BOUNDARY_STRICT_REFERENCE
// every flag is compared with the scalar rule (unwinds on a difference with
// "exact L2P boundary batch differed from scalar reference at token index
// {}: bytes={} fast={} reference={}").
std::vector<bool> tokens_have_exact_active_l2p_boundary(const lexer::Tokenizer& tokenizer,
                                                        const SharedClassifyBytesets& bytesets,
                                                        std::span<const uint32_t> start_states,
                                                        const std::array<bool, 256>& reset_first_bytes,
                                                        const lexer::BitSet& active,
                                                        const DisallowedFollowMap* disallowed,
                                                        const std::vector<std::span<const uint8_t>>& tokens,
                                                        ExactBoundaryBatchStats* stats = nullptr);

// The strict-reference comparison on its own (does nothing unless the switch
// is set).
void assert_exact_boundary_batch_matches_scalar_reference(const lexer::Tokenizer& tokenizer,
                                                          const std::vector<std::span<const uint8_t>>& tokens,
                                                          const lexer::BitSet& active,
                                                          const DisallowedFollowMap* disallowed,
                                                          std::span<const uint32_t> start_states,
                                                          const std::vector<bool>& flags);

}  // namespace zorvane::terminal_dwa::classify
