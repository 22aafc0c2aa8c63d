// Acyclicity of a graph over dense state ids by Kahn's algorithm, shared by
// every automaton family (label automata, weighted automata). Every state
// counts, reachable or not. `for_each_target(s, f)` calls `f(target)` once per
// edge leaving `s`; targets at or past `state_count` are ignored.
// O(states + edges) time and memory; no recursion, so depth is no concern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvane::util {

template <class ForEachTarget>
bool kahn_is_acyclic(size_t state_count, ForEachTarget&& for_each_target) {
  if (state_count == 0) return true;
  std::vector<uint32_t> in_degree(state_count, 0);
  for (size_t s = 0; s < state_count; ++s) {
    for_each_target(s, [&](uint64_t t) {
      if (t < state_count) ++in_degree[t];
    });
  }
  std::vector<size_t> queue;
  queue.reserve(state_count);
  for (size_t s = 0; s < state_count; ++s) {
    if (in_degree[s] == 0) queue.push_back(s);
  }
  // `queue` only grows; `head` is its front.
  for (size_t head = 0; head < queue.size(); ++head) {
    for_each_target(queue[head], [&](uint64_t t) {
      if (t < state_count && --in_degree[t] == 0) queue.push_back(static_cast<size_t>(t));
    });
  }
  return queue.size() == state_count;
}

}  // namespace zorvane::util
