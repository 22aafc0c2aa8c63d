// Small helpers of the parser DWA post-pass tests: weights over tokens 0..63
// of tokenizer state 0, and the stack walks that define what a parser
// automaton accepts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "zorvane/parser_dwa/resolve_negatives.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::parser_dwa::testing {

using weighted_automata::DWA;
using weighted_automata::Label;
using weighted_automata::NWA;
using weighted_automata::Weight;

inline Weight T(std::initializer_list<uint32_t> tokens) {
  if (tokens.size() == 0) return Weight::empty();
  return Weight::from_per_tsid_token_sets(std::map<uint32_t, std::vector<uint32_t>>{{0, std::vector(tokens)}});
}
inline Weight M(uint64_t mask) {
  std::vector<uint32_t> tokens;
  for (uint32_t k = 0; k < 64; ++k) {
    if ((mask >> k) & 1) tokens.push_back(k);
  }
  if (tokens.empty()) return Weight::empty();
  return Weight::from_per_tsid_token_sets(std::map<uint32_t, std::vector<uint32_t>>{{0, tokens}});
}
inline uint64_t bits(const Weight& w) {
  if (w.is_full()) return ~uint64_t{0};
  uint64_t m = 0;
  const auto set = w.tokens_for_tsid(0);
  for (uint32_t k = 0; k < 64; ++k) {
    if (set.contains(k)) m |= uint64_t{1} << k;
  }
  return m;
}
inline uint64_t bits(const std::optional<Weight>& w) { return w ? bits(*w) : 0; }

// What a fallback-form DWA accepts on a stack read top first: the union over
// the states reached of the surviving tokens of their final weights; a label
// takes its explicit edge, else the default edge. With `below_end`, default
// edges are still followed below the stack's end (an unknown context there);
// otherwise the walk stops at the end.
inline uint64_t dwa_accepts(const DWA& dwa, const std::vector<uint32_t>& top_first, bool below_end = true) {
  uint64_t acc = ~uint64_t{0}, out = 0;
  uint32_t s = dwa.start_state();
  for (size_t pos = 0; s < dwa.num_states(); ++pos) {
    out |= acc & bits(dwa.states()[s].final_weight);
    const auto& row = dwa.states()[s].transitions;
    const weighted_automata::WeightedTarget* e = nullptr;
    if (pos < top_first.size()) e = row.find(static_cast<Label>(top_first[pos]));
    if (!e && (below_end || pos < top_first.size())) e = row.find(kDefaultStackLabel);
    if (!e || pos > top_first.size() + 64) break;
    acc &= bits(e->weight);
    if (acc == 0) break;
    s = e->target;
  }
  return out;
}

// The same for a negative-free NWA, where a default edge reads any symbol.
inline uint64_t nwa_accepts(const NWA& nwa, const std::vector<uint32_t>& top_first, bool below_end = true) {
  uint64_t result = 0;
  const auto& states = nwa.states();
  std::vector<std::map<size_t, uint64_t>> seen(states.size());
  auto walk = [&](auto&& self, uint32_t s, size_t pos, uint64_t w) -> void {
    if (w == 0 || s >= states.size()) return;
    uint64_t& had = seen[s][pos];
    if ((had | w) == had) return;
    had |= w;
    result |= w & bits(states[s].final_weight);
    for (const auto& [t, x] : states[s].epsilons) self(self, t, pos, w & bits(x));
    for (const auto& [label, edges] : states[s].transitions) {
      const bool reads = (label == kDefaultStackLabel && (below_end || pos < top_first.size())) ||
                         (pos < top_first.size() && static_cast<uint32_t>(label) == top_first[pos]);
      if (!reads) continue;
      for (const auto& [t, x] : edges) self(self, t, std::min(pos + 1, top_first.size()), w & bits(x));
    }
  };
  for (uint32_t start : nwa.start_states()) walk(walk, start, 0, ~uint64_t{0});
  return result;
}

}  // namespace zorvane::parser_dwa::testing
