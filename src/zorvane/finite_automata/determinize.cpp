#include "zorvane/finite_automata/determinize.hpp"

#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "zorvane/invariant/check.hpp"

namespace zorvane::finite_automata::unweighted_u32::determinize {

const std::vector<StateId>& ClosureScratch::epsilon_closure(std::span<const nfa::NFAState> states,
                                                            std::span<const StateId> seeds) {
  // A scratch sized for a smaller automaton grows rather than read past its
  // stamps.
  if (stamps_.size() < states.size()) stamps_.resize(states.size(), 0);
  stack_.clear();
  result_.clear();
  if (++generation_ == 0) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    generation_ = 1;
  }
  const size_t n = states.size();
  auto visit = [&](StateId s) {
    if (s >= n || stamps_[s] == generation_) return;
    stamps_[s] = generation_;
    stack_.push_back(s);
    result_.push_back(s);
  };
  for (StateId seed : seeds) visit(seed);
  while (!stack_.empty()) {
    const StateId s = stack_.back();
    stack_.pop_back();
    for (StateId t : states[s].epsilons) visit(t);
  }
  std::sort(result_.begin(), result_.end());
  return result_;
}

dfa::DFA determinize(const nfa::NFA& nfa) {
  if (!nfa.compute_is_acyclic()) {
    invariant::fail_internal_invariant("determinize: input NFA is cyclic");
  }
  dfa::DFA out = dfa::DFA::new_();
  if (nfa.states.empty() || nfa.start_states.empty()) return out;

  const std::span<const nfa::NFAState> states(nfa.states);
  const size_t n = states.size();
  ClosureScratch scratch(n);

  // Subsets are sorted id lists. `pending[id]` holds DFA state id's subset
  // until it is expanded; the queue is FIFO and ids are handed out in
  // discovery order, so expanding ids 0, 1, 2, ... is the queue order.
  absl::flat_hash_map<std::vector<StateId>, StateId> subset_ids;
  std::vector<std::vector<StateId>> pending;
  {
    std::vector<StateId> start = scratch.epsilon_closure(states, nfa.start_states);
    subset_ids.emplace(start, 0);
    pending.push_back(std::move(start));
  }

  absl::flat_hash_map<Label, std::vector<StateId>> buckets;
  std::vector<Label> touched;
  std::vector<StateId> single(1);

  for (size_t id = 0; id < pending.size(); ++id) {
    const std::vector<StateId> subset = std::move(pending[id]);
    bool accepting = false;
    for (StateId s : subset) {
      const nfa::NFAState& state = states[s];
      accepting = accepting || state.is_accepting;
      for (const auto& [label, targets] : state.transitions) {
        if (targets.empty()) continue;
        auto& bucket = buckets[label];
        if (bucket.empty()) touched.push_back(label);
        bucket.insert(bucket.end(), targets.begin(), targets.end());
      }
    }
    out.states[id].is_accepting = accepting;
    std::sort(touched.begin(), touched.end());

    for (Label label : touched) {
      auto it = buckets.find(label);
      ZORVANE_ASSERT(it != buckets.end(), "touched determinization label must have a target bucket");
      const std::vector<StateId>& bucket = it->second;
      const std::vector<StateId>* target_subset;
      // Shortcut for the common single target without epsilons. An
      // out-of-range target takes the closure path, which drops it.
      if (bucket.size() == 1 && bucket[0] < n && states[bucket[0]].epsilons.empty()) {
        single[0] = bucket[0];
        target_subset = &single;
      } else {
        target_subset = &scratch.epsilon_closure(states, bucket);
      }
      if (target_subset->empty()) continue;
      StateId target;
      if (auto found = subset_ids.find(*target_subset); found != subset_ids.end()) {
        target = found->second;
      } else {
        target = out.add_state();
        subset_ids.emplace(*target_subset, target);
        pending.push_back(*target_subset);
      }
      out.states[id].transitions.insert_or_assign(label, target);
    }

    for (Label label : touched) {
      auto it = buckets.find(label);
      ZORVANE_ASSERT(it != buckets.end(), "touched determinization label must remain allocated");
      it->second.clear();
    }
    touched.clear();
  }
  return out;
}

}  // namespace zorvane::finite_automata::unweighted_u32::determinize
