#include "zorvane/finite_automata/minimize_cyclic.hpp"

#include <algorithm>

#include <absl/container/flat_hash_map.h>

namespace zorvane::finite_automata::unweighted_u32::minimize_cyclic {

namespace {

// Sorted ids of the states reachable from the start (empty when the start is
// out of range).
std::vector<StateId> reachable_states(const dfa::DFA& dfa) {
  const size_t n = dfa.states.size();
  std::vector<StateId> out;
  if (dfa.start_state >= n) return out;
  std::vector<bool> seen(n, false);
  std::vector<StateId> stack{dfa.start_state};
  seen[dfa.start_state] = true;
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    out.push_back(s);
    for (const auto& entry : dfa.states[s].transitions) {
      const StateId t = entry.second;
      if (t < n && !seen[t]) {
        seen[t] = true;
        stack.push_back(t);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

dfa::DFA minimize_cyclic(const dfa::DFA& dfa) {
  if (dfa.states.empty()) return dfa;
  const size_t n = dfa.states.size();
  const std::vector<StateId> reachable = reachable_states(dfa);
  const size_t m = reachable.size();
  if (m == 0) return dfa::DFA::new_();

  // Dense index m is the sink; it also stands for out-of-range targets.
  const uint32_t sink = static_cast<uint32_t>(m);
  std::vector<uint32_t> dense(n, sink);
  for (size_t i = 0; i < m; ++i) dense[reachable[i]] = static_cast<uint32_t>(i);
  // Edges over dense indices, ascending label order (the map's order).
  std::vector<std::vector<std::pair<Label, uint32_t>>> edges(m);
  for (size_t i = 0; i < m; ++i) {
    const auto& transitions = dfa.states[reachable[i]].transitions;
    edges[i].reserve(transitions.size());
    for (const auto& [label, target] : transitions) {
      edges[i].emplace_back(label, target < n ? dense[target] : sink);
    }
  }

  std::vector<uint32_t> classes(m + 1);
  classes[m] = 0;
  for (size_t i = 0; i < m; ++i) classes[i] = dfa.states[reachable[i]].is_accepting ? 2 : 1;

  std::vector<uint32_t> next(m + 1);
  absl::flat_hash_map<SparseRefinementSignature, uint32_t> ids;
  SparseRefinementSignature sig;
  while (true) {
    ids.clear();
    const uint32_t sink_class = classes[m];
    for (size_t i = 0; i <= m; ++i) {
      sig.class_id = classes[i];
      sig.edges.clear();
      if (i < m) {
        for (const auto& [label, target] : edges[i]) {
          const uint32_t target_class = classes[target];
          if (target_class == sink_class) continue;
          sig.edges.emplace_back(label, target_class);
        }
      }
      auto [it, inserted] = ids.try_emplace(sig, static_cast<uint32_t>(ids.size()));
      next[i] = it->second;
    }
    if (next == classes) break;
    classes.swap(next);
  }

  // New ids: the start's class first, then the others in ascending order of
  // their smallest member. Dense order is ascending old id, so the first
  // dense index seen in a class is its smallest member.
  const uint32_t sink_class = classes[m];
  std::vector<uint32_t> smallest_member(ids.size(), sink);
  for (uint32_t i = 0; i < m; ++i) {
    if (smallest_member[classes[i]] == sink) smallest_member[classes[i]] = i;
  }
  std::vector<StateId> new_id(ids.size(), kNoState);
  std::vector<uint32_t> first_member;  // smallest member of each new state's class
  auto assign = [&](uint32_t i) {
    const uint32_t cls = classes[i];
    if (cls == sink_class || new_id[cls] != kNoState) return;
    new_id[cls] = static_cast<StateId>(first_member.size());
    first_member.push_back(smallest_member[cls]);
  };
  assign(dense[dfa.start_state]);
  for (uint32_t i = 0; i < m; ++i) assign(i);

  dfa::DFA out;
  out.states.resize(first_member.size());
  for (size_t k = 0; k < first_member.size(); ++k) {
    const uint32_t i = first_member[k];
    dfa::DFAState& to = out.states[k];
    to.is_accepting = dfa.states[reachable[i]].is_accepting;
    for (const auto& [label, target] : edges[i]) {
      const uint32_t cls = classes[target];
      if (cls == sink_class) continue;
      to.transitions.emplace_hint(to.transitions.end(), label, new_id[cls]);
    }
  }
  out.start_state = 0;
  return out;
}

}  // namespace zorvane::finite_automata::unweighted_u32::minimize_cyclic
