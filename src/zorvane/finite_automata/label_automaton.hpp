// Shared vocabulary of the small label automata (`unweighted_u32`): edges
// carry signed 32-bit labels, states are numbered by unsigned 32-bit ids.
// Grammar transforms, terminal templates and the template parser backend
// build these automata; the lexer's byte automata are a different family.
//
// This header holds the id types and the acyclicity test that the DFA and the
// NFA share. Everything here is a plain value or a pure function: no state,
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvane::finite_automata::unweighted_u32 {

using Label = int32_t;
using StateId = uint32_t;

// The largest u32; marks "no state" in renumbering maps.
inline constexpr StateId kNoState = 0xFFFFFFFFu;

namespace detail {

// Kahn's algorithm over every state, reachable or not. `for_each_target(s, f)`
// calls `f(target)` once per edge leaving `s` (duplicate edges twice). Targets
// at or past `state_count` are ignored. O(states + edges) time and memory.
template <class ForEachTarget>
bool kahn_is_acyclic(size_t state_count, ForEachTarget&& for_each_target) {
  if (state_count == 0) return true;
  std::vector<uint32_t> in_degree(state_count, 0);
  for (size_t s = 0; s < state_count; ++s) {
    for_each_target(s, [&](StateId t) {
      if (t < state_count) ++in_degree[t];
    });
  }
  std::vector<size_t> queue;
  queue.reserve(state_count);
  for (size_t s = 0; s < state_count; ++s) {
    if (in_degree[s] == 0) queue.push_back(s);
  }
  // `queue` only grows; `head` is its front, so the FIFO order is ascending
  // id first, then discovery order.
  for (size_t head = 0; head < queue.size(); ++head) {
    for_each_target(queue[head], [&](StateId t) {
      if (t < state_count && --in_degree[t] == 0) queue.push_back(t);
    });
  }
  return queue.size() == state_count;
}

}  // namespace detail
}  // namespace zorvane::finite_automata::unweighted_u32
