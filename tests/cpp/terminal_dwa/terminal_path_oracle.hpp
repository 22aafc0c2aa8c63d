// The brute-force reference of terminal-path classification and of the
// exact boundary filter: every token run from every lexer state through the
// tokenizer itself (its own stepping, no shared machinery with the code under
// test), with every possible cut after a completed terminal.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path_classify.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::testing {

using classify::DisallowedFollowMap;
using classify::follow_allowed;
using classify::kTerminalPathSingle;
using classify::kTerminalPathTwoPlus;
using classify::kTerminalPathUntouched;

inline vocab::Vocab vocab_of(const std::vector<std::string>& tokens) {
  std::vector<vocab::TokenBytes> pairs;
  for (size_t i = 0; i < tokens.size(); ++i) {
    pairs.push_back({static_cast<uint32_t>(i), std::vector<uint8_t>(tokens[i].begin(), tokens[i].end())});
  }
  return vocab::Vocab::new_(std::move(pairs));
}

// The brute force. `cuts(token)` lists every (t1, t2) boundary of the token:
// from some state, the token's first p bytes complete t1 (either read from
// that state, or read from the initial configuration after an earlier cut
// whose second terminal t1 was), and the rest, lexed from the initial
// configuration, completes t2 at some point or is still inside t2 at its
// end, t2 being allowed after t1.
class BruteForce {
 public:
  BruteForce(const lexer::Tokenizer& tok, const DisallowedFollowMap* rows) : tok_(tok), rows_(rows) {
    initial_ = tok.execute_from_state_end_only({}, 0);
  }

  std::set<std::pair<uint32_t, uint32_t>> cuts(const std::string& token) const {
    const size_t len = token.size();
    std::set<std::pair<uint32_t, uint32_t>> out;
    if (len < 2) return out;
    // From every state alone: the terminals completed after each prefix.
    std::vector<std::set<uint32_t>> reach(len);
    for (uint32_t s = 0; s < tok_.num_states(); ++s) {
      const uint32_t one[] = {s};
      lexer::StateIdList cur = tok_.epsilon_closure_states(one);
      for (size_t p = 1; p < len && !cur.empty(); ++p) {
        cur = tok_.step_all(cur, static_cast<uint8_t>(token[p - 1]));
        for (uint32_t q : cur) {
          for (uint64_t t : tok_.matched_terminal_bitset(q).iter()) reach[p].insert(static_cast<uint32_t>(t));
        }
      }
    }
    for (size_t p = 1; p < len; ++p) {
      // After a cut at p: what completes where, and what the rest continues.
      std::vector<std::set<uint32_t>> done(len + 1);
      std::set<uint32_t> inside;
      lexer::StateIdList cur = initial_;
      for (size_t k = p; k < len && !cur.empty(); ++k) {
        cur = tok_.step_all(cur, static_cast<uint8_t>(token[k]));
        for (uint32_t q : cur) {
          for (uint64_t t : tok_.matched_terminal_bitset(q).iter()) done[k + 1].insert(static_cast<uint32_t>(t));
        }
      }
      for (uint32_t q : cur) {
        for (uint64_t t : tok_.possible_future_terminals(q).iter()) inside.insert(static_cast<uint32_t>(t));
      }
      std::set<uint32_t> cont = inside;
      for (const auto& d : done) cont.insert(d.begin(), d.end());
      for (uint32_t t1 : reach[p]) {
        for (uint32_t t2 : cont) {
          if (!follow_allowed(rows_, t1, t2)) continue;
          out.insert({t1, t2});
          for (size_t p2 = p + 1; p2 < len; ++p2) {
            if (done[p2].count(t2)) reach[p2].insert(t2);
          }
        }
      }
    }
    return out;
  }

  // The cuts whose first terminal is read from a state (no chains).
  std::set<std::pair<uint32_t, uint32_t>> direct_cuts(const std::string& token) const {
    std::set<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t s = 0; s < tok_.num_states(); ++s) {
      const uint32_t one[] = {s};
      lexer::StateIdList cur = tok_.epsilon_closure_states(one);
      for (size_t p = 1; p < token.size() && !cur.empty(); ++p) {
        cur = tok_.step_all(cur, static_cast<uint8_t>(token[p - 1]));
        std::set<uint32_t> firsts;
        for (uint32_t q : cur) {
          for (uint64_t t : tok_.matched_terminal_bitset(q).iter()) firsts.insert(static_cast<uint32_t>(t));
        }
        if (firsts.empty()) continue;
        std::set<uint32_t> cont;
        lexer::StateIdList rest = initial_;
        for (size_t k = p; k < token.size() && !rest.empty(); ++k) {
          rest = tok_.step_all(rest, static_cast<uint8_t>(token[k]));
          for (uint32_t q : rest) {
            for (uint64_t t : tok_.matched_terminal_bitset(q).iter()) cont.insert(static_cast<uint32_t>(t));
          }
        }
        for (uint32_t q : rest) {
          for (uint64_t t : tok_.possible_future_terminals(q).iter()) cont.insert(static_cast<uint32_t>(t));
        }
        for (uint32_t t1 : firsts) {
          for (uint32_t t2 : cont) {
            if (follow_allowed(rows_, t1, t2)) out.insert({t1, t2});
          }
        }
      }
    }
    return out;
  }

  // Class per terminal: untouched when no token byte leads from any state
  // into the terminal; two-plus when on either side of a cut; else single.
  std::vector<uint8_t> classes(const std::vector<std::string>& tokens, uint32_t t_count) const {
    std::set<uint8_t> token_bytes;
    std::set<uint32_t> two_plus;
    for (const auto& t : tokens) {
      token_bytes.insert(t.begin(), t.end());
      for (auto [a, b] : cuts(t)) {
        two_plus.insert(a);
        two_plus.insert(b);
      }
    }
    std::set<uint32_t> touched;
    for (uint32_t s = 0; s < tok_.num_states(); ++s) {
      const uint32_t one[] = {s};
      for (uint8_t c : token_bytes) {
        for (uint32_t q : tok_.step_all(one, c)) {
          for (uint64_t t : tok_.matched_terminal_bitset(q).iter()) touched.insert(static_cast<uint32_t>(t));
          for (uint64_t t : tok_.possible_future_terminals(q).iter()) touched.insert(static_cast<uint32_t>(t));
        }
      }
    }
    std::vector<uint8_t> out(t_count, kTerminalPathUntouched);
    for (uint32_t t = 0; t < t_count; ++t) {
      if (two_plus.count(t)) {
        out[t] = kTerminalPathTwoPlus;
      } else if (touched.count(t)) {
        out[t] = kTerminalPathSingle;
      }
    }
    return out;
  }

 private:
  const lexer::Tokenizer& tok_;
  const DisallowedFollowMap* rows_;
  lexer::StateIdList initial_;
};

}  // namespace zorvane::terminal_dwa::testing
