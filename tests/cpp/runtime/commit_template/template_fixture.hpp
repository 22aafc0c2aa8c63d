// Small builders for commit templates in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <tuple>

#include "zorvane/artifact/commit_template_dfas.hpp"

namespace zorvane::runtime::commit::template_programs::testing {

// A DFA with `n` states, start 0, the given accepting states and edges
// (source, label, target).
inline artifact::LabelDfa make_dfa(uint32_t n, std::initializer_list<uint32_t> accepting,
                                   std::initializer_list<std::tuple<uint32_t, int32_t, uint32_t>> edges) {
  artifact::LabelDfa dfa;
  for (uint32_t i = 0; i < n; ++i) dfa.add_state();
  for (uint32_t a : accepting) dfa.states[a].is_accepting = true;
  for (auto [s, l, t] : edges) dfa.states[s].transitions[l] = t;
  return dfa;
}

inline int32_t push_label(uint32_t symbol) { return static_cast<int32_t>(symbol | 0x80000000u); }

}  // namespace zorvane::runtime::commit::template_programs::testing
