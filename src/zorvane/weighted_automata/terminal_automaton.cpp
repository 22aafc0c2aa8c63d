#include "zorvane/weighted_automata/terminal_automaton.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

namespace zorvane::weighted_automata {

AutomatonStats nwa_stats(const NWA& nwa) {
  AutomatonStats st;
  absl::flat_hash_set<uintptr_t> seen_weights;
  absl::flat_hash_set<uintptr_t> seen_token_sets;
  auto account = [&](const Weight& w) {
    if (seen_weights.insert(w.identity()).second) st.interned_ranges += w.run_count();
    for (const auto& run : w.runs()) {
      if (seen_token_sets.insert(run.tokens.identity()).second) {
        st.interned_ranges += run.tokens->range_count();
      }
    }
  };
  std::vector<StateId> targets;
  for (const auto& s : nwa.states()) {
    if (s.final_weight) account(*s.final_weight);
    targets.clear();
    for (const auto& [label, edges] : s.transitions) {
      for (const auto& e : edges) {
        targets.push_back(e.target);
        account(e.weight);
      }
    }
    for (const auto& e : s.epsilons) {
      targets.push_back(e.target);
      account(e.weight);
    }
    std::sort(targets.begin(), targets.end());
    st.distinct_targets +=
        static_cast<uint64_t>(std::unique(targets.begin(), targets.end()) - targets.begin());
  }
  st.states = nwa.num_states();
  st.transitions = nwa.num_transitions();
  return st;
}

std::vector<StateId> TerminalAutomaton::start_states() const {
  if (const DWA* d = dwa()) return {d->start_state()};
  return nwa()->body();
}

AutomatonStats TerminalAutomaton::stats() const {
  if (const DWA* d = dwa()) {
    const DwaStats s = d->stats();
    return {s.states, s.transitions, s.edges, s.weight_storage};
  }
  return nwa_stats(*nwa());
}

}  // namespace zorvane::weighted_automata
