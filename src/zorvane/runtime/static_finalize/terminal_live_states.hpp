// Two tables that the commit and mask paths read, computed from the
// tokenizer and the vocabulary alone:
//  - terminal live states: per terminal, the tokenizer states from which it
//    is matched at once or can still be matched by reading more bytes (the
//    epsilon closure of the state counts);
//  - the scoped-ignore overlay, per skip terminal t: the tokens whose bytes
//    read entirely as repetitions of t, the last possibly unfinished
//    (ignore-only tokens), and the pairs (x, y) where token x is one or more
//    repetitions of t followed by exactly the bytes of token y (prefix
//    fusions).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "zorvane/runtime/constraint/constraint_fwd.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::runtime {

// One ascending, duplicate-free list of states per terminal; a state
// outside the closure table is a broken invariant ("singleton epsilon
// closure state out of range"). Parallel from 4096 states.
std::vector<std::vector<uint32_t>> compute_terminal_live_states(const lexer::Tokenizer& tokenizer);

// Token bytes -> ids of the non-special tokens with those bytes.
using ScopedIgnoreFusionLookup = std::unordered_map<std::string, absl::InlinedVector<uint32_t, 2>>;
ScopedIgnoreFusionLookup build_scoped_ignore_fusion_lookup(const Constraint& constraint);

struct ScopedIgnoreTerminalTokens {
  uint32_t terminal = 0;
  std::vector<uint32_t> only_tokens;                         // ascending
  std::vector<std::pair<uint32_t, uint32_t>> prefix_fusions;  // by (len of first, first, suffix)
};
// Nothing when the tokenizer has no expression for `terminal`, or the
// terminal's automaton has epsilon edges or matches the empty string.
std::optional<ScopedIgnoreTerminalTokens> scoped_ignore_terminal_step(const Constraint& constraint,
                                                                      const ScopedIgnoreFusionLookup& lookup,
                                                                      uint32_t terminal);
// Every skip terminal, in order (in parallel); fills
// `scoped_ignore_only_tokens` and `scoped_ignore_prefix_fusions` with the
// terminals that have entries.
void compute_scoped_ignore_runtime_tokens(Constraint& constraint, std::span<const uint32_t> skip_terminals);

}  // namespace zorvane::runtime
