#include "zorvane/weighted_automata/nwa.hpp"
#include "zorvane/util/acyclic.hpp"

#include <fmt/format.h>


namespace zorvane::weighted_automata {
namespace {

bool edge_lists_equal(const NwaEdgeList& a, const NwaEdgeList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

template <class F>
void for_each_edge(const NWAState& s, F&& f) {
  for (const auto& [label, edges] : s.transitions) {
    for (const auto& e : edges) f(e);
  }
  for (const auto& e : s.epsilons) f(e);
}

}  // namespace

bool operator==(const NWAState& a, const NWAState& b) {
  if (!optional_weights_equal(a.final_weight, b.final_weight)) return false;
  if (a.transitions.size() != b.transitions.size()) return false;
  for (auto ia = a.transitions.begin(), ib = b.transitions.begin(); ia != a.transitions.end();
       ++ia, ++ib) {
    if (ia->first != ib->first || !edge_lists_equal(ia->second, ib->second)) return false;
  }
  return edge_lists_equal(a.epsilons, b.epsilons);
}

std::string NWAState::debug() const {
  auto edges = [](const NwaEdgeList& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
      fmt::format_to(std::back_inserter(out), "{}({}, {})", i ? ", " : "", list[i].target,
                     list[i].weight.debug());
    }
    return out + "]";
  };
  std::string labelled = "{";
  bool first = true;
  for (const auto& [label, list] : transitions) {
    fmt::format_to(std::back_inserter(labelled), "{}{}: {}", first ? "" : ", ", label, edges(list));
    first = false;
  }
  labelled += "}";
  return fmt::format("NWAState {{ final_weight: {}, transitions: {}, epsilons: {} }}",
                     debug_optional_weight(final_weight), labelled, edges(epsilons));
}

StateId NWA::add_state() {
  states_.emplace_back();
  return static_cast<StateId>(states_.size() - 1);
}

void NWA::add_transition(StateId from, Label label, StateId to, Weight weight) {
  invalidate_caches();
  if (from >= states_.size()) return;
  states_[from].transitions[label].push_back(WeightedTarget{to, std::move(weight)});
}

void NWA::add_epsilon(StateId from, StateId to, Weight weight) {
  invalidate_caches();
  if (from >= states_.size()) return;
  states_[from].epsilons.push_back(WeightedTarget{to, std::move(weight)});
}

void NWA::set_final_weight(StateId state, Weight weight) {
  if (state >= states_.size()) return;
  states_[state].final_weight = std::move(weight);
}

std::vector<NWAState>& NWA::states_mut() {
  invalidate_caches();
  return states_;
}

std::pair<std::vector<NWAState>, std::vector<StateId>> NWA::into_parts() && {
  invalidate_caches();
  return {std::move(states_), std::move(start_states_)};
}

void NWA::invalidate_caches() {
  num_transitions_cache_.reset();
  is_acyclic_cache_.reset();
}

size_t NWA::num_transitions() const {
  return num_transitions_cache_.get_or_init([&] {
    size_t n = 0;
    for (const auto& s : states_) {
      n += s.epsilons.size();
      for (const auto& [label, edges] : s.transitions) n += edges.size();
    }
    return n;
  });
}

bool NWA::is_acyclic() const {
  return is_acyclic_cache_.get_or_init([&] { return compute_is_acyclic(); });
}

bool NWA::compute_is_acyclic() const {
  return util::kahn_is_acyclic(states_.size(), [&](size_t s, auto&& visit) {
    for_each_edge(states_[s], [&](const WeightedTarget& e) { visit(e.target); });
  });
}

std::vector<StateId> NWA::append_with_body(const NWA& other) {
  if (&other == this) {
    // Appending an automaton to itself: work from a snapshot.
    const NWA snapshot = other;
    return append_with_body(snapshot);
  }
  invalidate_caches();
  const StateId offset = static_cast<StateId>(states_.size());
  states_.reserve(states_.size() + other.states_.size());
  for (const auto& src : other.states_) {
    NWAState copy;
    copy.final_weight = src.final_weight;
    for (const auto& [label, edges] : src.transitions) {
      NwaEdgeList shifted;
      shifted.reserve(edges.size());
      for (const auto& e : edges) shifted.push_back(WeightedTarget{e.target + offset, e.weight});
      copy.transitions.emplace_hint(copy.transitions.end(), label, std::move(shifted));
    }
    copy.epsilons.reserve(src.epsilons.size());
    for (const auto& e : src.epsilons) {
      copy.epsilons.push_back(WeightedTarget{e.target + offset, e.weight});
    }
    states_.push_back(std::move(copy));
  }
  std::vector<StateId> starts;
  starts.reserve(other.start_states_.size());
  for (StateId s : other.start_states_) starts.push_back(s + offset);
  return starts;
}

std::vector<StateId> NWA::union_in_place(const NWA& other, const std::vector<StateId>& starts) {
  std::vector<StateId> shifted = append_with_body(other);
  std::vector<StateId> joined;
  joined.reserve(starts.size() + shifted.size());
  joined.insert(joined.end(), starts.begin(), starts.end());
  joined.insert(joined.end(), shifted.begin(), shifted.end());
  return joined;
}

}  // namespace zorvane::weighted_automata
