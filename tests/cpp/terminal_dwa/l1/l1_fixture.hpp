// Shared pieces of the L1 builder tests: a partition's inputs built from a
// lexer and a token list, and the brute-force reference for what an L1
// terminal DWA must say: for a raw lexer state and a token, the active
// terminals that the states reached after running the token's bytes through
// the tokenizer (its own stepping, no scanner) have matched or can still
// reach; nothing when the run dies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l1/flat_transition_table.hpp"
#include "zorvane/terminal_dwa/l1/l1_build_input.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::testing {

inline vocab::Vocab l1_vocab_of(const std::vector<std::string>& tokens, uint32_t first_id = 0) {
  std::vector<vocab::TokenBytes> pairs;
  for (uint32_t i = 0; i < tokens.size(); ++i) {
    pairs.push_back({first_id + i, std::vector<uint8_t>(tokens[i].begin(), tokens[i].end())});
  }
  return vocab::Vocab::new_(std::move(pairs));
}

// Owns everything an L1BuildInput points to.
struct L1Partition {
  lexer::Tokenizer tokenizer;
  vocab::Vocab vocab;
  std::vector<uint32_t> table;
  std::vector<uint8_t> active;
  std::string label = "p0";

  L1Partition(lexer::Tokenizer tok, vocab::Vocab v) : tokenizer(std::move(tok)), vocab(std::move(v)) {
    table = l1::build_flat_transition_table(tokenizer);
    active.assign(tokenizer.num_terminals(), 1);
  }
  l1::L1BuildInput input() const {
    l1::L1BuildInput in;
    in.partition = label;
    in.tokenizer = &tokenizer;
    in.vocab = &vocab;
    in.num_terminals = tokenizer.num_terminals();
    in.active_terminal_flags = active;
    in.transition_table = table;
    return in;
  }
};

// The reference signature of `bytes` run from raw state `state`.
inline std::set<uint32_t> oracle_terminals(const lexer::Tokenizer& tok, std::span<const uint8_t> active,
                                           uint32_t state, std::span<const uint8_t> bytes) {
  std::set<uint32_t> out;
  const auto end = tok.execute_from_state_end_only(bytes, state);
  for (uint32_t s : end) {
    for (uint64_t t : tok.matched_terminals_iter(s)) {
      if (t < active.size() && active[t]) out.insert(static_cast<uint32_t>(t));
    }
    for (uint64_t t : tok.possible_future_terminals_iter(s)) {
      if (t < active.size() && active[t]) out.insert(static_cast<uint32_t>(t));
    }
  }
  return out;
}

// The terminals the result's DWA gives (raw state, token).
inline std::set<uint32_t> dwa_terminals(const l1::LocalIdMapTerminalDwa& r, uint32_t num_terminals, uint32_t state,
                                        uint32_t token) {
  std::set<uint32_t> out;
  const auto& states = r.id_map.tokenizer_states.original_to_internal;
  const auto& tokens = r.id_map.vocab_tokens.original_to_internal;
  if (state >= states.size() || token >= tokens.size()) return out;
  const uint32_t tsid = states[state], itok = tokens[token];
  if (tsid == 0xFFFFFFFFu || itok == 0xFFFFFFFFu) return out;
  for (uint32_t d = 0; d < num_terminals; ++d) {
    const int32_t label = static_cast<int32_t>(d);
    const auto w = r.dwa.eval_word(std::span<const int32_t>(&label, 1));
    if (w.is_full()) {
      out.insert(d);
      continue;
    }
    const auto* set = w.token_set_for_tsid_ref(tsid);
    if (set != nullptr && (*set)->contains(itok)) out.insert(d);
  }
  return out;
}

// Empty when the result agrees with the reference for every raw state the
// `states` predicate admits and every token; else the first difference.
inline std::string compare_with_oracle(const l1::L1BuildInput& in, const std::optional<l1::LocalIdMapTerminalDwa>& r,
                                       const std::function<bool(uint32_t)>& states = nullptr) {
  for (uint32_t s = 0; s < in.tokenizer->num_states(); ++s) {
    if (states && !states(s)) continue;
    for (const auto e : in.vocab->entries()) {
      const auto expected = oracle_terminals(*in.tokenizer, in.active_terminal_flags, s, e.bytes);
      const auto actual = r ? dwa_terminals(*r, in.num_terminals, s, e.id) : std::set<uint32_t>{};
      if (expected != actual) {
        auto show = [](const std::set<uint32_t>& x) {
          std::string out = "[";
          for (uint32_t v : x) out += std::to_string(v) + ",";
          return out + "]";
        };
        return "state " + std::to_string(s) + " token " + std::to_string(e.id) + " \"" +
               std::string(e.bytes.begin(), e.bytes.end()) + "\": expected " + show(expected) + " got " +
               show(actual);
      }
    }
  }
  return "";
}

// The message of the internal invariant violation `work` raises; empty when
// it raises none.
inline std::string invariant_message(const std::function<void()>& work) {
  try {
    work();
  } catch (const invariant::InternalInvariantViolation& v) {
    return v.message;
  }
  return "";
}

}  // namespace zorvane::terminal_dwa::testing
