#include "zorvane/terminal_dwa/l2p/postprocess/crossing_filter.hpp"

#include <absl/container/flat_hash_map.h>

#include <deque>
#include <utility>
#include <vector>

#include "zorvane/invariant/check.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess {

using weighted_automata::DWAState;
using weighted_automata::Label;
using weighted_automata::NWAState;
using weighted_automata::StateId;
using weighted_automata::WeightedTarget;

namespace {

// Whether reading `label` crosses out of the start component.
bool crosses(Label label, std::span<const uint32_t> terminal_owner, uint32_t start_component) {
  ZORVANE_ASSERT(label >= 0, "crossing filter: non-terminal label {}", label);
  ZORVANE_ASSERT(static_cast<size_t>(label) < terminal_owner.size(),
                 "crossing filter: terminal {} has no owner", label);
  return terminal_owner[static_cast<size_t>(label)] != start_component;
}

// The product states (old state, crossed flag) numbered in discovery order.
class CrossedProduct {
 public:
  explicit CrossedProduct(size_t old_states) : old_states_(old_states) {}

  // The new id of (state, crossed); `fresh` is set when it was just created.
  StateId id_of(StateId state, bool crossed, bool& fresh) {
    ZORVANE_ASSERT(state < old_states_, "crossing filter: state {} outside {} states", state,
                   old_states_);
    auto [it, inserted] =
        ids_.try_emplace(Key{state, crossed}, static_cast<StateId>(keys_.size()));
    fresh = inserted;
    if (inserted) {
      keys_.push_back(Key{state, crossed});
      queue_.push_back(it->second);
    }
    return it->second;
  }
  bool empty() const { return queue_.empty(); }
  // The next queued new id with its key.
  std::pair<StateId, std::pair<StateId, bool>> pop() {
    StateId id = queue_.front();
    queue_.pop_front();
    return {id, keys_[id]};
  }

 private:
  using Key = std::pair<StateId, bool>;
  size_t old_states_;
  absl::flat_hash_map<Key, StateId> ids_;
  std::vector<Key> keys_;
  std::deque<StateId> queue_;
};

}  // namespace

NWA filter_nwa_to_crossing_paths(const NWA& nwa, std::span<const uint32_t> terminal_owner,
                                 uint32_t start_component) {
  const std::vector<NWAState>& old_states = nwa.states();
  CrossedProduct product(old_states.size());
  std::vector<NWAState> states;
  auto id_of = [&](StateId state, bool crossed) {
    bool fresh = false;
    StateId id = product.id_of(state, crossed, fresh);
    if (fresh) states.emplace_back();
    return id;
  };
  std::vector<StateId> starts;
  starts.reserve(nwa.start_states().size());
  for (StateId s : nwa.start_states()) starts.push_back(id_of(s, false));

  while (!product.empty()) {
    const auto [id, key] = product.pop();
    const auto [q, crossed] = key;
    const NWAState& old = old_states[q];
    if (crossed && old.final_weight) states[id].final_weight = old.final_weight;
    for (const WeightedTarget& e : old.epsilons) {
      StateId target = id_of(e.target, crossed);
      states[id].epsilons.push_back(WeightedTarget{target, e.weight});
    }
    for (const auto& [label, edges] : old.transitions) {
      const bool after = crossed || crosses(label, terminal_owner, start_component);
      for (const WeightedTarget& e : edges) {
        StateId target = id_of(e.target, after);
        states[id].transitions[label].push_back(WeightedTarget{target, e.weight});
      }
    }
  }
  return NWA(std::move(states), std::move(starts));
}

NWA filter_nwa_to_crossing_paths(const NWA& nwa, const scope::BoundaryOwnership& ownership,
                                 uint32_t start_component) {
  return filter_nwa_to_crossing_paths(nwa, ownership.owners(), start_component);
}

DWA filter_dwa_to_crossing_paths(const DWA& dwa, std::span<const uint32_t> terminal_owner,
                                 uint32_t start_component) {
  const std::vector<DWAState>& old_states = dwa.states();
  CrossedProduct product(old_states.size());
  std::vector<DWAState> states;
  auto id_of = [&](StateId state, bool crossed) {
    bool fresh = false;
    StateId id = product.id_of(state, crossed, fresh);
    if (fresh) states.emplace_back();
    return id;
  };
  id_of(dwa.start_state(), false);

  while (!product.empty()) {
    const auto [id, key] = product.pop();
    const auto [q, crossed] = key;
    const DWAState& old = old_states[q];
    if (crossed && old.final_weight) states[id].final_weight = old.final_weight;
    // Packed rows are read in place.
    auto entries = old.transitions.entries();
    while (const auto entry = entries.next()) {
      // Every label is checked, crossed or not: a DWA reaching this filter
      // comes from a union of terminal families and must carry terminals only.
      const bool after = crosses(entry->label, terminal_owner, start_component) || crossed;
      const StateId target = id_of(entry->target, after);
      states[id].transitions.deref_mut().emplace(entry->label, WeightedTarget{target, *entry->weight});
    }
  }
  return DWA(std::move(states), 0);
}

}  // namespace zorvane::terminal_dwa::l2p::postprocess
