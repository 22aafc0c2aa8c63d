// One brute-force reference for what a vocabulary token does from a lexer
// state, shared by the lexer-state and the token-class analyses so both are
// checked against the same truth.
//
// The cut rule is the runtime's: inside one commit every terminal takes its
// longest match. After a match of group g the token may be cut there (g ends,
// lexing restarts from the reset state, and the groups that may not follow g
// are ignored), but the runtime prunes that cut as soon as the same lexer run
// completes g again later in the token. So a cut survives only at a group's
// last match along the walk; an earlier match of g ends nothing.
//
// The record of a token from a state is a string: whether the walk survives
// (and the end state's possible futures), then every surviving cut with its
// group and what the rest of the token does after it (recursively, by the
// same rule), or END for a cut at the token's end. No sharing, no hashing:
// every suffix is lexed again.
//
// Where in the token a cut falls is no behaviour of its own (the parser sees
// the terminals, not their widths), and the token-class analysis ignores it.
// The lexer-state analysis keys its classes on it as well, which is finer
// and still sound; its checks ask for positions in the record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"

namespace zorvane::terminal_dwa::testing {

class LongestMatchOracle {
 public:
  // `rows`: disallowed-follow rows by group (null: none). With
  // `initial_finalizers`, the groups the start state itself matches count as
  // matches before the token's first byte. With `positions`, a cut's place
  // in the token is part of the record.
  LongestMatchOracle(const equivalence::TokenizerView& view, const std::vector<lexer::BitSet>* rows,
                     bool initial_finalizers, bool positions)
      : view_(view), rows_(rows), initial_finalizers_(initial_finalizers), positions_(positions) {}

  // The record of `token` from `q`, restarting in `reset` after a cut. The
  // first walk only dies on a missing transition (q is where the analysed
  // lexer run stands, whatever its futures); after a cut, a state without
  // futures ends the run.
  std::string from_state(uint32_t q, const std::string& token, uint32_t reset) const {
    std::vector<std::pair<uint64_t, uint32_t>> matches;
    if (initial_finalizers_) {
      for (uint64_t g : view_.states[q].matched_groups) matches.push_back({g, 0});
    }
    return walk(q, token, 0, reset, nullptr, false, std::move(matches));
  }
  std::string from_state(uint32_t q, const std::string& token) const { return from_state(q, token, view_.start); }

 private:
  const lexer::BitSet* row_of(uint64_t g) const {
    if (rows_ == nullptr || g >= rows_->size() || (*rows_)[g].is_zero()) return nullptr;
    return &(*rows_)[g];
  }
  static bool allowed(const lexer::BitSet* row, uint64_t g) { return row == nullptr || !row->contains(g); }

  // Lexes token[from..] from `s` with the groups of `row` ignored.
  std::string walk(uint32_t s, const std::string& token, uint32_t from, uint32_t reset, const lexer::BitSet* row,
                   bool after_cut, std::vector<std::pair<uint64_t, uint32_t>> matches) const {
    bool alive = !after_cut || !view_.states[s].future_groups.empty();
    for (uint32_t k = from; alive && k < token.size(); ++k) {
      s = view_.target(s, static_cast<uint8_t>(token[k]));
      if (s == equivalence::kNone) {
        alive = false;
        break;
      }
      for (uint64_t g : view_.states[s].matched_groups) matches.push_back({g, k + 1});
      if (after_cut) alive = !view_.states[s].future_groups.empty();
    }
    std::string out = alive ? "A[" : "D[";
    if (alive) {
      for (uint64_t g : view_.states[s].future_groups) {
        if (allowed(row, g)) out += std::to_string(g) + ",";
      }
    }
    out += "]";
    std::sort(matches.begin(), matches.end());
    for (size_t i = 0; i < matches.size(); ++i) {
      const auto [g, p] = matches[i];
      if (!allowed(row, g)) continue;
      // Pruned: the same run completes g again further on.
      if (i + 1 < matches.size() && matches[i + 1].first == g) continue;
      out += "(" + std::to_string(g);
      if (positions_) out += "@" + std::to_string(p);
      out += ":";
      out += p < token.size() ? "{" + walk(reset, token, p, reset, row_of(g), true, {}) + "}" : std::string("END");
      out += ")";
    }
    return out;
  }

  const equivalence::TokenizerView& view_;
  const std::vector<lexer::BitSet>* rows_;
  bool initial_finalizers_;
  bool positions_;
};

// Analysed states grouped by their records over every token.
inline std::set<std::set<uint64_t>> oracle_state_partition(const equivalence::TokenizerView& view,
                                                           const std::vector<std::string>& vocab,
                                                           const std::vector<uint64_t>& states,
                                                           const std::vector<lexer::BitSet>* rows,
                                                           bool initial_finalizers) {
  const LongestMatchOracle oracle(view, rows, initial_finalizers, /*positions=*/true);
  std::map<std::vector<std::string>, std::set<uint64_t>> by_behaviour;
  for (uint64_t q : states) {
    std::vector<std::string> key;
    for (const auto& t : vocab) key.push_back(oracle.from_state(static_cast<uint32_t>(q), t));
    by_behaviour[key].insert(q);
  }
  std::set<std::set<uint64_t>> out;
  for (auto& [k, v] : by_behaviour) out.insert(v);
  return out;
}

// Token indices grouped by their records from every state.
inline std::set<std::vector<size_t>> oracle_token_classes(const equivalence::TokenizerView& view,
                                                          const std::vector<std::string>& tokens,
                                                          const std::vector<size_t>& states,
                                                          const std::vector<lexer::BitSet>* rows) {
  const LongestMatchOracle oracle(view, rows, /*initial_finalizers=*/false, /*positions=*/false);
  std::map<std::vector<std::string>, std::vector<size_t>> by_behaviour;
  for (size_t t = 0; t < tokens.size(); ++t) {
    std::vector<std::string> key;
    for (size_t q : states) key.push_back(oracle.from_state(static_cast<uint32_t>(q), tokens[t]));
    by_behaviour[key].push_back(t);
  }
  std::set<std::vector<size_t>> out;
  for (auto& [k, v] : by_behaviour) out.insert(v);
  return out;
}

}  // namespace zorvane::terminal_dwa::testing
