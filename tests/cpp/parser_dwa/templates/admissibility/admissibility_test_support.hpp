// Small label automata written as edge lists, for the admissibility tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <tuple>

#include "zorvane/finite_automata/dfa.hpp"

namespace zorvane::parser_dwa::templates::admissibility::testing {

using Dfa = finite_automata::unweighted_u32::dfa::DFA;

// `n` states, start 0, the listed (from, label, to) edges and accepting states.
inline Dfa dfa(uint32_t n, std::initializer_list<std::tuple<uint32_t, int32_t, uint32_t>> edges,
               std::initializer_list<uint32_t> accepting = {}) {
  Dfa d;
  for (uint32_t i = 0; i < n; ++i) d.add_state();
  for (auto [from, label, to] : edges) d.add_transition(from, label, to);
  for (uint32_t a : accepting) d.states[a].is_accepting = true;
  return d;
}

inline int32_t push(uint32_t symbol) { return static_cast<int32_t>(0x80000000u | symbol); }

}  // namespace zorvane::parser_dwa::templates::admissibility::testing
