#include "zorvane/terminal_dwa/l2p/postprocess/prune.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

#include "zorvane/invariant/check.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess {

using weighted_automata::NWAState;
using weighted_automata::NwaEdgeList;
using weighted_automata::WeightedTarget;

namespace {

constexpr StateId kRemoved = std::numeric_limits<StateId>::max();

// Calls f(target, weight, labelled) for every edge of `state`: epsilons in
// stored order, then labels ascending with each list in stored order.
template <class F>
void for_each_edge(const NWAState& state, F&& f) {
  for (const WeightedTarget& e : state.epsilons) f(e.target, e.weight, false);
  for (const auto& [label, edges] : state.transitions)
    for (const WeightedTarget& e : edges) f(e.target, e.weight, true);
}

// A flag per state that reads as a span of bool.
struct Flags {
  explicit Flags(size_t n) : data(new bool[n]()), size(n) {}
  std::unique_ptr<bool[]> data;
  size_t size;
  std::span<const bool> span() const { return {data.get(), size}; }
};

}  // namespace

bool retain_nwa_states(NWA& nwa, std::span<const bool> keep, bool drop_empty_weights) {
  const size_t n = nwa.num_states();
  // Entries past the state count name no state and cannot remove one.
  const size_t covered = std::min(n, keep.size());
  const bool removes =
      std::any_of(keep.begin(), keep.begin() + static_cast<ptrdiff_t>(covered), [](bool k) { return !k; });
  if (!removes) return false;
  ZORVANE_ASSERT(keep.size() >= n, "retain keep vector has {} entries for {} states", keep.size(), n);
  for (StateId s : nwa.start_states())
    ZORVANE_ASSERT(s < n, "NWA start state {} outside {} states", s, n);

  std::vector<StateId> map(n, kRemoved);
  StateId next = 0;
  for (size_t i = 0; i < n; ++i)
    if (keep[i]) map[i] = next++;

  // A target past the state list is a dead end with no new id: its entry goes
  // like an entry into a removed state.
  auto copy_list = [&](const NwaEdgeList& from) {
    NwaEdgeList out;
    for (const WeightedTarget& e : from) {
      if (e.target >= n || map[e.target] == kRemoved) continue;
      if (drop_empty_weights && e.weight.is_empty()) continue;
      out.push_back(WeightedTarget{map[e.target], e.weight});
    }
    return out;
  };

  const std::vector<NWAState>& old_states = nwa.states();
  std::vector<NWAState> states;
  states.reserve(next);
  for (size_t i = 0; i < n; ++i) {
    if (map[i] == kRemoved) continue;
    const NWAState& old = old_states[i];
    NWAState& copy = states.emplace_back();
    copy.final_weight = old.final_weight;
    copy.epsilons = copy_list(old.epsilons);
    for (const auto& [label, edges] : old.transitions) {
      NwaEdgeList list = copy_list(edges);
      if (!list.empty()) copy.transitions.emplace(label, std::move(list));
    }
  }
  std::vector<StateId> starts;
  for (StateId s : nwa.start_states())
    if (map[s] != kRemoved) starts.push_back(map[s]);
  nwa = NWA(std::move(states), std::move(starts));
  return true;
}

std::vector<StateId> topological_order(const NWA& nwa) {
  const size_t n = nwa.num_states();
  const std::vector<NWAState>& states = nwa.states();
  std::vector<uint32_t> in_degree(n, 0);
  for (const NWAState& state : states)
    for_each_edge(state, [&](StateId t, const auto&, bool) {
      ZORVANE_ASSERT(t < n, "NWA edge target {} outside {} states", t, n);
      ++in_degree[t];
    });
  std::vector<StateId> order;
  order.reserve(n);
  // The order vector doubles as the first-in first-out queue.
  for (StateId s = 0; s < n; ++s)
    if (in_degree[s] == 0) order.push_back(s);
  for (size_t head = 0; head < order.size(); ++head)
    for_each_edge(states[order[head]], [&](StateId t, const auto&, bool) {
      if (--in_degree[t] == 0) order.push_back(t);
    });
  return order;
}

bool prune_unreachable_states(NWA& nwa) {
  const size_t n = nwa.num_states();
  if (n == 0) return false;
  Flags marked(n);
  std::deque<StateId> queue;
  for (StateId s : nwa.start_states())
    if (s < n && !marked.data[s]) {
      marked.data[s] = true;
      queue.push_back(s);
    }
  while (!queue.empty()) {
    StateId q = queue.front();
    queue.pop_front();
    for_each_edge(nwa.states()[q], [&](StateId t, const auto&, bool) {
      if (t < n && !marked.data[t]) {
        marked.data[t] = true;
        queue.push_back(t);
      }
    });
  }
  return retain_nwa_states(nwa, marked.span(), false);
}

bool prune_non_coreachable_states(NWA& nwa) {
  const size_t n = nwa.num_states();
  if (n == 0) return false;
  const std::vector<NWAState>& states = nwa.states();
  std::vector<std::vector<StateId>> predecessors(n);
  for (StateId s = 0; s < n; ++s)
    for_each_edge(states[s], [&](StateId t, const weight::Weight& w, bool) {
      ZORVANE_ASSERT(t < n, "NWA edge target {} outside {} states", t, n);
      if (!w.is_empty()) predecessors[t].push_back(s);
    });
  Flags marked(n);
  std::deque<StateId> queue;
  for (StateId s = 0; s < n; ++s)
    if (states[s].final_weight && !states[s].final_weight->is_empty()) {
      marked.data[s] = true;
      queue.push_back(s);
    }
  while (!queue.empty()) {
    StateId q = queue.front();
    queue.pop_front();
    for (StateId p : predecessors[q])
      if (!marked.data[p]) {
        marked.data[p] = true;
        queue.push_back(p);
      }
  }
  return retain_nwa_states(nwa, marked.span(), true);
}

std::optional<size_t> max_structural_label_depth_to_final(const NWA& nwa) {
  const size_t n = nwa.num_states();
  std::vector<StateId> order = topological_order(nwa);
  if (order.size() != n) return std::nullopt;
  const std::vector<NWAState>& states = nwa.states();
  std::vector<std::optional<size_t>> depth(n);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NWAState& state = states[*it];
    std::optional<size_t> best;
    auto offer = [&](size_t d) { best = best ? std::max(*best, d) : d; };
    if (state.final_weight && !state.final_weight->is_empty()) offer(0);
    for_each_edge(state, [&](StateId t, const weight::Weight& w, bool labelled) {
      if (!w.is_empty() && depth[t]) offer(*depth[t] + (labelled ? 1 : 0));
    });
    depth[*it] = best;
  }
  std::optional<size_t> result;
  for (StateId s : nwa.start_states()) {
    ZORVANE_ASSERT(s < n, "NWA start state {} outside {} states", s, n);
    if (depth[s]) result = result ? std::max(*result, *depth[s]) : *depth[s];
  }
  return result;
}

}  // namespace zorvane::terminal_dwa::l2p::postprocess
