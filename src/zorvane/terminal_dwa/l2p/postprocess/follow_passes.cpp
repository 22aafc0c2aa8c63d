#include "zorvane/terminal_dwa/l2p/postprocess/follow_passes.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l2p/postprocess/prune.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess {

using weight::Weight;
using weighted_automata::Label;
using weighted_automata::NWAState;
using weighted_automata::NwaEdgeList;
using weighted_automata::StateId;
using weighted_automata::WeightedTarget;

namespace {

void check_state(StateId s, size_t n) {
  ZORVANE_ASSERT(s < n, "NWA state {} outside {} states", s, n);
}

bool is_terminal_label(Label label, uint32_t terminal_count) {
  return label >= 0 && static_cast<uint32_t>(label) < terminal_count;
}

// A first-in first-out work queue that holds each state at most once.
class WorkQueue {
 public:
  explicit WorkQueue(size_t n) : queued_(n, 0) {}
  void push(StateId s) {
    if (queued_[s]) return;
    queued_[s] = 1;
    queue_.push_back(s);
  }
  bool empty() const { return queue_.empty(); }
  StateId pop() {
    StateId s = queue_.front();
    queue_.pop_front();
    queued_[s] = 0;
    return s;
  }

 private:
  std::vector<uint8_t> queued_;
  std::deque<StateId> queue_;
};

// Per state: the terminals that end some path from a start state to it
// (epsilon edges after the terminal allowed), and whether some such path
// ends without a terminal: it reads none, or its last label is not a
// terminal.
struct PreviousTerminals {
  std::vector<absl::flat_hash_set<uint32_t>> terminals;
  std::vector<uint8_t> open;
};

PreviousTerminals previous_terminals(const NWA& nwa, uint32_t terminal_count) {
  const size_t n = nwa.num_states();
  const std::vector<NWAState>& states = nwa.states();
  PreviousTerminals prev{std::vector<absl::flat_hash_set<uint32_t>>(n), std::vector<uint8_t>(n, 0)};
  // A state is expanded at least once when first met, not only when its set
  // grows: the roots behind the start's epsilon edges receive no terminal
  // from it, and everything behind them would otherwise stay unvisited.
  std::vector<uint8_t> seen(n, 0);
  WorkQueue queue(n);
  auto reach = [&](StateId t, bool grew) {
    if (grew || !seen[t]) {
      seen[t] = 1;
      queue.push(t);
    }
  };
  auto open = [&](StateId t) {
    const bool grew = !prev.open[t];
    prev.open[t] = 1;
    return grew;
  };
  for (StateId s : nwa.start_states()) {
    check_state(s, n);
    open(s);
    reach(s, false);
  }
  while (!queue.empty()) {
    const StateId q = queue.pop();
    const std::vector<uint32_t> current(prev.terminals[q].begin(), prev.terminals[q].end());
    const bool q_open = prev.open[q] != 0;
    for (const WeightedTarget& e : states[q].epsilons) {
      check_state(e.target, n);
      bool grew = false;
      for (uint32_t t : current) grew |= prev.terminals[e.target].insert(t).second;
      if (q_open) grew |= open(e.target);
      reach(e.target, grew);
    }
    for (const auto& [label, edges] : states[q].transitions) {
      // A label that is no terminal leaves no known last terminal; its
      // targets are followed so that nothing behind them is missed.
      const bool terminal = is_terminal_label(label, terminal_count);
      for (const WeightedTarget& e : edges) {
        check_state(e.target, n);
        reach(e.target, terminal ? prev.terminals[e.target].insert(static_cast<uint32_t>(label)).second
                                 : open(e.target));
      }
    }
  }
  return prev;
}

// The one terminal every previous terminal of each state always allows, when
// there is exactly one. An open state (reached by a path that does not end in
// a terminal) gets none: what may follow there depends on the parser state
// the token starts in, so folding an edge into its final weight would allow a
// terminal the grammar may reject at that point.
std::vector<std::optional<uint32_t>> single_allowed_terminals(
    const PreviousTerminals& prev, std::span<const std::vector<uint32_t>> always_allowed) {
  const size_t n = prev.terminals.size();
  std::vector<std::optional<uint32_t>> single(n);
  std::vector<std::vector<uint32_t>> sorted(always_allowed.size());
  std::vector<uint8_t> sorted_ready(always_allowed.size(), 0);
  auto list_of = [&](uint32_t terminal) -> const std::vector<uint32_t>& {
    static const std::vector<uint32_t> kNone;
    if (terminal >= always_allowed.size()) return kNone;
    if (!sorted_ready[terminal]) {
      sorted[terminal] = always_allowed[terminal];
      std::sort(sorted[terminal].begin(), sorted[terminal].end());
      sorted[terminal].erase(std::unique(sorted[terminal].begin(), sorted[terminal].end()),
                             sorted[terminal].end());
      sorted_ready[terminal] = 1;
    }
    return sorted[terminal];
  };
  std::vector<uint32_t> allowed;
  std::vector<uint32_t> scratch;
  for (size_t q = 0; q < n; ++q) {
    if (prev.open[q] || prev.terminals[q].empty()) continue;
    bool first = true;
    for (uint32_t terminal : prev.terminals[q]) {
      const std::vector<uint32_t>& list = list_of(terminal);
      if (first) {
        allowed = list;
        first = false;
      } else {
        scratch.clear();
        std::set_intersection(allowed.begin(), allowed.end(), list.begin(), list.end(),
                              std::back_inserter(scratch));
        allowed.swap(scratch);
      }
      if (allowed.empty()) break;
    }
    if (allowed.size() == 1) single[q] = allowed.front();
  }
  return single;
}

// Per state, the union of the weights of the paths that reach it. Epsilon
// weights are not applied and every label is followed, which only makes the
// union larger; a fold that fits inside a larger union fits every path.
std::vector<Weight> reach_weights(const NWA& nwa) {
  const size_t n = nwa.num_states();
  const std::vector<NWAState>& states = nwa.states();
  std::vector<Weight> reach(n, Weight::empty());
  WorkQueue queue(n);
  for (StateId s : nwa.start_states()) {
    reach[s] = Weight::all();
    queue.push(s);
  }
  auto offer = [&](StateId t, const Weight& incoming) {
    Weight grown = Weight::union_(reach[t], incoming);
    if (!Weight::is_subset(grown, reach[t])) {
      reach[t] = std::move(grown);
      queue.push(t);
    }
  };
  while (!queue.empty()) {
    const StateId q = queue.pop();
    if (reach[q].is_empty()) continue;
    const Weight here = reach[q];
    for (const WeightedTarget& e : states[q].epsilons) offer(e.target, here);
    for (const auto& [label, edges] : states[q].transitions)
      for (const WeightedTarget& e : edges) offer(e.target, Weight::intersection(here, e.weight));
  }
  return reach;
}

}  // namespace

bool collapse_always_allowed(NWA& nwa, std::span<const std::vector<uint32_t>> always_allowed,
                             uint32_t terminal_count) {
  const size_t n = nwa.num_states();
  if (n == 0 || terminal_count == 0 || always_allowed.empty() ||
      std::all_of(always_allowed.begin(), always_allowed.end(),
                  [](const std::vector<uint32_t>& list) { return list.empty(); }))
    return false;
  const std::vector<StateId> order = topological_order(nwa);
  if (order.empty()) return false;

  const std::vector<std::optional<uint32_t>> single =
      single_allowed_terminals(previous_terminals(nwa, terminal_count), always_allowed);
  if (std::none_of(single.begin(), single.end(), [](const auto& a) { return a.has_value(); }))
    return false;

  const std::vector<Weight> reach = reach_weights(nwa);
  std::vector<std::optional<Weight>> finals(n);
  for (size_t s = 0; s < n; ++s) finals[s] = nwa.states()[s].final_weight;

  bool folded = false;
  std::vector<NWAState>* states = nullptr;
  // Successors first, so that a state whose own edge was folded offers its
  // new final weight to the predecessors visited later.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const StateId q = *it;
    if (!single[q] || reach[q].is_empty()) continue;
    if (states == nullptr) states = &nwa.states_mut();
    NWAState& state = (*states)[q];
    std::optional<Weight> final_weight = finals[q];
    const uint32_t a = *single[q];
    auto entry = a < terminal_count && a <= static_cast<uint32_t>(std::numeric_limits<Label>::max())
                     ? state.transitions.find(static_cast<Label>(a))
                     : state.transitions.end();
    if (entry != state.transitions.end()) {
      NwaEdgeList kept;
      for (const WeightedTarget& e : entry->second) {
        check_state(e.target, n);
        const std::optional<Weight>& target_final = finals[e.target];
        if (!target_final) {
          kept.push_back(e);
          continue;
        }
        const Weight reaching = Weight::intersection(reach[q], e.weight);
        if (reaching.is_empty() || !Weight::is_subset(reaching, *target_final)) {
          kept.push_back(e);
          continue;
        }
        folded = true;
        Weight gained = Weight::intersection(*target_final, e.weight);
        if (!gained.is_empty())
          final_weight = final_weight ? Weight::union_(*final_weight, gained) : std::move(gained);
      }
      if (kept.empty())
        state.transitions.erase(entry);
      else
        entry->second = std::move(kept);
    }
    state.final_weight = final_weight;
    finals[q] = std::move(final_weight);
  }
  const bool pruned = prune_unreachable_states(nwa);
  return folded || pruned;
}

void apply_disallowed_follow_constraints(NWA& nwa, const DisallowedFollowMap& disallowed,
                                         uint32_t terminal_count,
                                         std::optional<uint32_t> ignore_terminal,
                                         const lexer::BitSet* pass_through) {
  if (terminal_count == 0) return;
  // Indexed by terminal up to the largest restricted one, so the table's
  // size follows the map, not the terminal count.
  std::vector<const lexer::BitSet*> restriction;
  for (const auto& [terminal, set] : disallowed) {
    if (terminal >= terminal_count || set.is_zero()) continue;
    if (restriction.size() <= terminal) restriction.resize(size_t{terminal} + 1, nullptr);
    restriction[terminal] = &set;
  }
  if (restriction.empty()) return;

  const size_t n = nwa.num_states();
  const std::vector<NWAState>& states = nwa.states();
  // Context 0 stands for "no terminal yet", context c + 1 for terminal c.
  using Key = std::pair<StateId, uint32_t>;
  absl::flat_hash_map<Key, StateId> ids;
  std::deque<Key> queue;
  NWA out;
  auto id_of = [&](StateId q, uint32_t context) {
    check_state(q, n);
    auto [it, fresh] = ids.try_emplace(Key{q, context}, 0);
    if (fresh) {
      it->second = out.add_state();
      queue.push_back(Key{q, context});
    }
    return it->second;
  };
  std::vector<StateId> starts;
  starts.reserve(nwa.start_states().size());
  for (StateId s : nwa.start_states()) starts.push_back(id_of(s, 0));
  out.set_start_states(std::move(starts));

  while (!queue.empty()) {
    const auto [q, context] = queue.front();
    queue.pop_front();
    const StateId id = ids.at(Key{q, context});
    const NWAState& state = states[q];
    if (state.final_weight) out.set_final_weight(id, *state.final_weight);
    for (const WeightedTarget& e : state.epsilons) out.add_epsilon(id, id_of(e.target, context), e.weight);
    for (const auto& [label, edges] : state.transitions) {
      uint32_t after;
      if (label < 0 || (ignore_terminal && static_cast<uint32_t>(label) == *ignore_terminal) ||
          (pass_through != nullptr && pass_through->contains(static_cast<uint32_t>(label)))) {
        after = context;
      } else if (static_cast<uint32_t>(label) < terminal_count) {
        const lexer::BitSet* restricted =
            context == 0 || context - 1 >= restriction.size() ? nullptr : restriction[context - 1];
        if (restricted != nullptr && restricted->contains(static_cast<uint32_t>(label))) continue;
        after = static_cast<uint32_t>(label) + 1;
      } else {
        after = 0;
      }
      for (const WeightedTarget& e : edges) out.add_transition(id, label, id_of(e.target, after), e.weight);
    }
  }
  nwa = std::move(out);
}

}  // namespace zorvane::terminal_dwa::l2p::postprocess
