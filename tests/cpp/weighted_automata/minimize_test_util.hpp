// Helpers for the minimisation tests: compact DWA construction and a
// brute-force comparison of two DWAs through the shared word-weight lister.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "word_weights.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::weighted_automata::testing {

struct Edge {
  StateId from;
  Label label;
  StateId to;
  Weight weight;
};

// A weight from TSID → tokens.
inline Weight WM(const std::map<uint32_t, std::vector<uint32_t>>& items) {
  return Weight::from_per_tsid_token_sets(items);
}

inline DWA make_dwa(size_t n, const std::vector<Edge>& edges,
                    const std::vector<std::pair<StateId, Weight>>& finals, StateId start = 0) {
  DWA d(std::vector<DWAState>(n), start);
  for (const Edge& e : edges) d.add_transition(e.from, e.label, e.to, e.weight);
  for (const auto& [s, w] : finals) d.set_final_weight(s, w);
  return d;
}

// The first word on which the two DWAs differ, as text; empty when none.
inline std::string language_difference(const DWA& expected, const DWA& actual) {
  return describe_word_weight_difference(dwa_word_weights(expected), dwa_word_weights(actual))
      .value_or("");
}

}  // namespace zorvane::weighted_automata::testing
