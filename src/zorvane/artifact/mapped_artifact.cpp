#include "zorvane/artifact/mapped_artifact.hpp"

namespace zorvane::artifact {

void append_weight_refs(const DWA& dwa, WeightRefList& out) {
  for (const auto& state : dwa.states()) {
    if (state.final_weight) out.push_back(&*state.final_weight);
    for (const auto& [label, edge] : state.transitions.deref()) out.push_back(&edge.weight);
  }
}

void append_weight_refs_mut(DWA& dwa, WeightRefMutList& out) {
  // states_mut empties the transition-count and acyclicity caches: the
  // caller is about to rewrite weights, and a rewrite may empty a weight.
  for (auto& state : dwa.states_mut()) {
    if (state.final_weight) out.push_back(&*state.final_weight);
    // The write view makes the row owned, so rewriting never reaches a row
    // another state or automaton shares.
    for (auto& [label, edge] : state.transitions.deref_mut()) out.push_back(&edge.weight);
  }
}

void append_weight_refs(const NWA& nwa, WeightRefList& out) {
  for (const auto& state : nwa.states()) {
    if (state.final_weight) out.push_back(&*state.final_weight);
    for (const auto& [label, edges] : state.transitions) {
      for (const auto& edge : edges) out.push_back(&edge.weight);
    }
    for (const auto& edge : state.epsilons) out.push_back(&edge.weight);
  }
}

void append_weight_refs_mut(NWA& nwa, WeightRefMutList& out) {
  for (auto& state : nwa.states_mut()) {
    if (state.final_weight) out.push_back(&*state.final_weight);
    for (auto& [label, edges] : state.transitions) {
      for (auto& edge : edges) out.push_back(&edge.weight);
    }
    for (auto& edge : state.epsilons) out.push_back(&edge.weight);
  }
}

void append_weight_refs(const TerminalAutomaton& automaton, WeightRefList& out) {
  if (const DWA* dwa = automaton.dwa()) {
    append_weight_refs(*dwa, out);
  } else {
    append_weight_refs(*automaton.nwa(), out);
  }
}

void append_weight_refs_mut(TerminalAutomaton& automaton, WeightRefMutList& out) {
  if (DWA* dwa = automaton.dwa()) {
    append_weight_refs_mut(*dwa, out);
  } else {
    append_weight_refs_mut(*automaton.nwa(), out);
  }
}

}  // namespace zorvane::artifact
