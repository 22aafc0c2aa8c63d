#include "zorvane/weighted_automata/epsilon_elimination.hpp"

#include <absl/container/btree_map.h>
#include <absl/container/inlined_vector.h>

#include <deque>
#include <utility>
#include <vector>

#include "zorvane/weighted_automata/intersection_cache.hpp"

namespace zorvane::weighted_automata {

Result<NWA> eliminate_acyclic_epsilons(const NWA& nwa) {
  const auto& states = nwa.states();
  const size_t n = states.size();

  std::vector<uint32_t> in_degree(n, 0);
  for (const auto& state : states) {
    for (const auto& edge : state.epsilons) {
      if (edge.target >= n) return std::unexpected(compilation_error("epsilon target out of range"));
      ++in_degree[edge.target];
    }
    for (const auto& [label, edges] : state.transitions) {
      for (const auto& edge : edges) {
        if (edge.target >= n) {
          return std::unexpected(compilation_error("transition target out of range"));
        }
        ++in_degree[edge.target];
      }
    }
  }

  std::vector<StateId> order;
  order.reserve(n);
  std::deque<StateId> queue;
  for (StateId s = 0; s < n; ++s) {
    if (in_degree[s] == 0) queue.push_back(s);
  }
  auto lower = [&](StateId t) {
    if (--in_degree[t] == 0) queue.push_back(t);
  };
  while (!queue.empty()) {
    const StateId s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (const auto& edge : states[s].epsilons) lower(edge.target);
    for (const auto& [label, edges] : states[s].transitions) {
      for (const auto& edge : edges) lower(edge.target);
    }
  }
  if (order.size() < n) {
    return std::unexpected(compilation_error("epsilon elimination requires an acyclic NWA"));
  }

  std::vector<NWAState> out(n);
  detail::IntersectionCache cache;
  absl::InlinedVector<Weight, 4> finals;
  absl::btree_map<std::pair<Label, StateId>, absl::InlinedVector<Weight, 2>> groups;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const StateId s = *it;
    const NWAState& in = states[s];
    finals.clear();
    groups.clear();
    if (in.final_weight && !in.final_weight->is_empty()) finals.push_back(*in.final_weight);
    for (const auto& [label, edges] : in.transitions) {
      for (const auto& edge : edges) {
        if (!edge.weight.is_empty()) groups[{label, edge.target}].push_back(edge.weight);
      }
    }
    for (const auto& eps : in.epsilons) {
      if (eps.weight.is_empty()) continue;
      // The target comes later in the topological order, so it is already
      // epsilon-free in `out`.
      const NWAState& t = out[eps.target];
      if (t.final_weight) {
        Weight f = detail::intersect_cached(cache, eps.weight, *t.final_weight);
        if (!f.is_empty()) finals.push_back(std::move(f));
      }
      for (const auto& [label, edges] : t.transitions) {
        for (const auto& edge : edges) {
          Weight w = detail::intersect_cached(cache, eps.weight, edge.weight);
          if (!w.is_empty()) groups[{label, edge.target}].push_back(std::move(w));
        }
      }
    }
    NWAState& result = out[s];
    if (!finals.empty()) {
      Weight f = Weight::union_all(finals);
      if (!f.is_empty()) result.final_weight = std::move(f);
    }
    for (const auto& [key, weights] : groups) {
      Weight u = Weight::union_all(weights);
      if (!u.is_empty()) result.transitions[key.first].push_back({key.second, std::move(u)});
    }
  }
  return NWA(std::move(out), nwa.start_states());
}

bool is_token_deterministic_epsilon_free(const NWA& nwa) {
  for (const auto& state : nwa.states()) {
    if (!state.epsilons.empty()) return false;
    for (const auto& [label, edges] : state.transitions) {
      for (size_t j = 0; j < edges.size(); ++j) {
        for (size_t k = j + 1; k < edges.size(); ++k) {
          if (!Weight::is_disjoint(edges[j].weight, edges[k].weight)) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace zorvane::weighted_automata
