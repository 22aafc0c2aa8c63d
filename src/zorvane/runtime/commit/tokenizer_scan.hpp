// Tokenizer scans of the commit engine: run the constraint's lexer over
// committed bytes from one tokenizer state and report every terminal it
// completes inside them (once per terminal, at its longest width, with the
// lexer state there) and the lexer states after the last byte (empty when
// the lexer died). The small scan never fails.
// Threads: read-only over the constraint.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::commit::tokenizer_scan {

// With a deterministic lexer: a table walk from `state`; a match keeps its
// first place in the list and takes the latest width and state. With
// epsilon transitions: the lexer's own scan. No bytes: end state `state`.
lexer::TokenizerExecResult execute_tokenizer_from_state_small(const Constraint& constraint,
                                                              std::span<const uint8_t> bytes,
                                                              uint32_t state);

}  // namespace zorvane::runtime::commit::tokenizer_scan

namespace zorvane::runtime::commit {

// Scratch of the reusable scans: three buffers of one fixed capacity that a
// scan never grows (a scan that would exceed it answers false).
struct ReusableTokenizerExecScratch {
  std::vector<uint32_t> states;
  std::vector<uint32_t> next_states;
  std::vector<lexer::TokenizerMatch> matches;
  size_t capacity = 0;
  static ReusableTokenizerExecScratch with_capacity(size_t n);
  void clear() {
    states.clear();
    next_states.clear();
    matches.clear();
  }
};

}  // namespace zorvane::runtime::commit

namespace zorvane::runtime::commit::tokenizer_scan {

// The scan in the caller's scratch: true when it completed within the
// capacity, with the end states (sorted, unique; empty when the lexer died)
// in `states` and the matches (each terminal once, at its longest width,
// lowest state first, ordered by that width) in `matches`.
bool execute_tokenizer_reusable(const Constraint& constraint, std::span<const uint8_t> bytes,
                                uint32_t state, ReusableTokenizerExecScratch& scratch);
bool execute_tokenizer_reusable_from_states(const Constraint& constraint,
                                            std::span<const uint8_t> bytes,
                                            std::span<const uint32_t> states,
                                            ReusableTokenizerExecScratch& scratch);

}  // namespace zorvane::runtime::commit::tokenizer_scan

namespace zorvane::runtime::commit {

// The small scan of every distinct key of a state map, by key.
struct InitialCommitScan {
  std::map<uint32_t, lexer::TokenizerExecResult> scans;
  static InitialCommitScan collect(const Constraint& constraint, const ParserStateMap& map,
                                   std::span<const uint8_t> bytes);
};

}  // namespace zorvane::runtime::commit
