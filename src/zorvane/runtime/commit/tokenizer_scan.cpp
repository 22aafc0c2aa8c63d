#include "zorvane/runtime/commit/tokenizer_scan.hpp"

#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::runtime::commit::tokenizer_scan {

lexer::TokenizerExecResult execute_tokenizer_from_state_small(const Constraint& constraint,
                                                              std::span<const uint8_t> bytes,
                                                              uint32_t state) {
  const lexer::Tokenizer& tok = *constraint.tokenizer;
  if (constraint.tokenizer_has_epsilon_transitions) return tok.execute_from_state(bytes, state);
  lexer::TokenizerExecResult out;
  out.matches.reserve(8);
  uint32_t s = state;
  for (size_t i = 0; i < bytes.size(); ++i) {
    s = constraint.tokenizer_fast_transitions.transition(tok, s, bytes[i]);
    if (s == lexer::kNoTransition) return out;  // died: matches so far, no end state
    const size_t width = i + 1;
    for (uint64_t t : tok.matched_terminals_iter(s)) {
      const auto term = static_cast<uint32_t>(t);
      bool found = false;
      for (lexer::TokenizerMatch& m : out.matches) {
        if (m.id == term) {
          m.width = width;
          m.end_state = s;
          found = true;
          break;
        }
      }
      if (!found) out.matches.push_back(lexer::TokenizerMatch{term, width, s});
    }
  }
  out.end_states.push_back(s);
  return out;
}

}  // namespace zorvane::runtime::commit::tokenizer_scan

namespace zorvane::runtime::commit {

InitialCommitScan InitialCommitScan::collect(const Constraint& constraint, const ParserStateMap& map,
                                             std::span<const uint8_t> bytes) {
  InitialCommitScan out;
  for (const auto& [key, gss] : map) {
    out.scans[key] = tokenizer_scan::execute_tokenizer_from_state_small(constraint, bytes, key);
  }
  return out;
}

}  // namespace zorvane::runtime::commit
