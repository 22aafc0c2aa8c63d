#include "zorvane/finite_automata/nfa.hpp"

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/acyclic.hpp"

namespace zorvane::finite_automata::unweighted_u32::nfa {

namespace {

void check_source(const NFA& nfa, StateId source) {
  if (source >= nfa.states.size()) [[unlikely]] {
    invariant::fail_internal_invariant(fmt::format(
        "index out of bounds: the len is {} but the index is {}", nfa.states.size(), source));
  }
}

}  // namespace

NFA NFA::new_() {
  NFA nfa;
  nfa.states.emplace_back();
  nfa.start_states.push_back(0);
  return nfa;
}

StateId NFA::add_state() {
  const auto id = static_cast<StateId>(states.size());
  states.emplace_back();
  return id;
}

void NFA::add_transition(StateId source, Label label, StateId target) {
  check_source(*this, source);
  states[source].transitions[label].push_back(target);
}

void NFA::add_epsilon(StateId source, StateId target) {
  check_source(*this, source);
  states[source].epsilons.push_back(target);
}

bool NFA::is_accepting(StateId state) const {
  return state < states.size() && states[state].is_accepting;
}

bool NFA::compute_is_acyclic() const {
  return util::kahn_is_acyclic(states.size(), [&](size_t s, auto&& visit) {
    for (const auto& entry : states[s].transitions) {
      for (StateId t : entry.second) visit(t);
    }
    for (StateId t : states[s].epsilons) visit(t);
  });
}

}  // namespace zorvane::finite_automata::unweighted_u32::nfa
