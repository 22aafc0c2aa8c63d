#include "zorvane/runtime/commit/tokenizer_scan.hpp"

#include <algorithm>

#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/util/sorted.hpp"

namespace zorvane::runtime::commit::tokenizer_scan {

namespace {

// The scan without epsilon moves. Every return names `out`, so the result is
// built in place rather than moved out (g++ 12 -O3 also misreads that move of
// the inline end-state vector as a read of unset storage).
lexer::TokenizerExecResult scan_without_epsilon(const Constraint& constraint, const lexer::Tokenizer& tok,
                                                std::span<const uint8_t> bytes, uint32_t state) {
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

}  // namespace

lexer::TokenizerExecResult execute_tokenizer_from_state_small(const Constraint& constraint,
                                                              std::span<const uint8_t> bytes,
                                                              uint32_t state) {
  const lexer::Tokenizer& tok = *constraint.tokenizer;
  if (constraint.tokenizer_has_epsilon_transitions) return tok.execute_from_state(bytes, state);
  return scan_without_epsilon(constraint, tok, bytes, state);
}

namespace {

// Appends the epsilon closure of `state`; false when it does not fit.
bool append_closure(const lexer::Tokenizer& tok, uint32_t state, std::vector<uint32_t>& out, size_t capacity) {
  if (!tok.state_has_epsilon_transitions(state)) {
    if (out.size() >= capacity) return false;
    out.push_back(state);
    return true;
  }
  std::span<const uint32_t> closure;
  std::vector<uint32_t> computed;
  auto cached = tok.cached_singleton_epsilon_closures();
  if (cached && cached->get(state)) {
    closure = *cached->get(state);
  } else {
    computed = tok.singleton_epsilon_closure(state);
    closure = computed;
  }
  if (out.size() + closure.size() > capacity) return false;
  out.insert(out.end(), closure.begin(), closure.end());
  return true;
}

// Each terminal once: a longer width replaces every earlier entry of the
// terminal; at equal width the first (lowest) state stays.
bool record_matches(const lexer::Tokenizer& tok, ReusableTokenizerExecScratch& s, size_t width) {
  for (uint32_t state : s.states) {
    for (uint64_t t64 : tok.matched_terminals_iter(state)) {
      const auto t = static_cast<uint32_t>(t64);
      bool same_width = false;
      bool shorter = false;
      for (const lexer::TokenizerMatch& m : s.matches) {
        if (m.id != t) continue;
        if (m.width == width) same_width = true;
        if (m.width < width) shorter = true;
      }
      if (same_width) continue;
      if (shorter) std::erase_if(s.matches, [&](const lexer::TokenizerMatch& m) { return m.id == t; });
      if (s.matches.size() >= s.capacity) return false;
      s.matches.push_back(lexer::TokenizerMatch{t, width, state});
    }
  }
  return true;
}

// Steps the current states over bytes[from..].
bool run_bytes(const Constraint& constraint, std::span<const uint8_t> bytes, size_t from,
               ReusableTokenizerExecScratch& s) {
  const lexer::Tokenizer& tok = *constraint.tokenizer;
  for (size_t i = from; i < bytes.size(); ++i) {
    s.next_states.clear();
    for (uint32_t q : s.states) {
      const uint32_t t = constraint.tokenizer_fast_transitions.transition(tok, q, bytes[i]);
      if (t == lexer::kNoTransition) continue;
      if (!append_closure(tok, t, s.next_states, s.capacity)) return false;
    }
    if (s.next_states.empty()) {
      s.states.clear();
      return true;
    }
    util::sort_unique(s.next_states);
    std::swap(s.states, s.next_states);
    if (!record_matches(tok, s, i + 1)) return false;
  }
  return true;
}

}  // namespace

bool execute_tokenizer_reusable(const Constraint& constraint, std::span<const uint8_t> bytes,
                                uint32_t state, ReusableTokenizerExecScratch& s) {
  const lexer::Tokenizer& tok = *constraint.tokenizer;
  s.clear();
  if (append_closure(tok, state, s.states, s.capacity)) {
    util::sort_unique(s.states);
    return run_bytes(constraint, bytes, 0, s);
  }
  s.states.clear();
  // The start state's closure can be the lexer's largest: its first-byte
  // frontiers avoid materialising it.
  if (bytes.empty() || state != start_tokenizer_state(constraint)) return false;
  const auto frontiers = tok.initial_byte_frontiers();
  const lexer::StateIdList& first = (*frontiers)[bytes[0]];
  if (first.size() > s.capacity) return false;
  s.states.assign(first.begin(), first.end());
  for (uint32_t q : s.states) {
    for (uint64_t t : tok.matched_terminals_iter(q)) {
      if (s.matches.size() >= s.capacity) return false;
      s.matches.push_back(lexer::TokenizerMatch{static_cast<uint32_t>(t), 1, q});
    }
  }
  return run_bytes(constraint, bytes, 1, s);
}

bool execute_tokenizer_reusable_from_states(const Constraint& constraint,
                                            std::span<const uint8_t> bytes,
                                            std::span<const uint32_t> states,
                                            ReusableTokenizerExecScratch& s) {
  if (states.empty()) {
    s.clear();
    return true;
  }
  if (states.size() == 1) return execute_tokenizer_reusable(constraint, bytes, states[0], s);
  s.clear();
  for (uint32_t q : states) {
    if (!append_closure(*constraint.tokenizer, q, s.states, s.capacity)) return false;
  }
  util::sort_unique(s.states);
  return run_bytes(constraint, bytes, 0, s);
}

}  // namespace zorvane::runtime::commit::tokenizer_scan

namespace zorvane::runtime::commit {

ReusableTokenizerExecScratch ReusableTokenizerExecScratch::with_capacity(size_t n) {
  ReusableTokenizerExecScratch s;
  s.states.reserve(n);
  s.next_states.reserve(n);
  s.matches.reserve(n);
  s.capacity = n;
  return s;
}

InitialCommitScan InitialCommitScan::collect(const Constraint& constraint, const ParserStateMap& map,
                                             std::span<const uint8_t> bytes) {
  InitialCommitScan out;
  for (const auto& [key, gss] : map) {
    out.scans[key] = tokenizer_scan::execute_tokenizer_from_state_small(constraint, bytes, key);
  }
  return out;
}

}  // namespace zorvane::runtime::commit
