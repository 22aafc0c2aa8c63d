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

// The small scan of every distinct key of a state map, by key.
struct InitialCommitScan {
  std::map<uint32_t, lexer::TokenizerExecResult> scans;
  static InitialCommitScan collect(const Constraint& constraint, const ParserStateMap& map,
                                   std::span<const uint8_t> bytes);
};

}  // namespace zorvane::runtime::commit
