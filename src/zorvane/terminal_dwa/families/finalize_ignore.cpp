#include "zorvane/terminal_dwa/families/finalize_ignore.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "zorvane/invariant/check.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::terminal_dwa::families::finalize_ignore {
namespace {

using weighted_automata::DWA;
using weighted_automata::Label;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;
using weighted_automata::Weight;

bool nwa_has_label(const NWA& nwa, Label label) {
  return std::any_of(nwa.states().begin(), nwa.states().end(),
                     [&](const auto& s) { return s.transitions.contains(label); });
}

// The IGNORE-edge fast path: the start's IGNORE edge leads to T, no other
// state has one, and T has no weighted outgoing edge. Then the edge only adds
// its weight met with T's final weight to the start's final weight.
bool erase_dwa_fast_path(DWA& dwa, Label ignore) {
  const auto start = dwa.start_state();
  if (start >= dwa.num_states()) return false;
  const auto* edge = dwa.states()[start].transitions.find(ignore);
  if (edge == nullptr) return false;
  for (uint32_t s = 0; s < dwa.num_states(); ++s) {
    if (s != start && dwa.states()[s].transitions.find(ignore) != nullptr) return false;
  }
  const uint32_t target = edge->target;
  if (target >= dwa.num_states()) return false;
  auto entries = dwa.states()[target].transitions.entries();
  while (auto e = entries.next()) {
    if (!e->weight->is_empty()) return false;
  }
  const Weight edge_weight = edge->weight;
  const auto& target_final = dwa.states()[target].final_weight;
  const Weight gained = target_final ? Weight::intersection(edge_weight, *target_final) : Weight::empty();
  dwa.invalidate_graph_caches();
  auto& start_state = dwa.states_mut()[start];
  start_state.transitions.deref_mut().erase(ignore);
  if (!gained.is_empty()) {
    start_state.final_weight =
        start_state.final_weight ? Weight::union_(*start_state.final_weight, gained) : gained;
  }
  return true;
}

}  // namespace

TerminalAutomaton erase_start_ignore_from_nwa(NWA nwa, uint32_t ignore) {
  const Label label = static_cast<Label>(ignore);
  const std::set<uint32_t> starts(nwa.start_states().begin(), nwa.start_states().end());
  for (uint32_t s = 0; s < nwa.num_states(); ++s) {
    ZORVANE_ASSERT(starts.contains(s) || !nwa.states()[s].transitions.contains(label),
                   "labelled IGNORE survived outside a terminal-family start state after TI expansion");
  }
  const std::vector<uint32_t> start_list = nwa.start_states();
  for (uint32_t s : start_list) {
    nwa.invalidate_caches();
    auto& state = nwa.states_mut()[s];
    auto it = state.transitions.find(label);
    if (it == state.transitions.end()) continue;
    auto removed = std::move(it->second);
    state.transitions.erase(it);
    for (auto& edge : removed) {
      if (!edge.weight.is_empty()) state.epsilons.push_back(std::move(edge));
    }
  }
  ZORVANE_ASSERT(!nwa_has_label(nwa, label), "final terminal family still contains a labelled IGNORE edge");
  return TerminalAutomaton(std::move(nwa));
}

TerminalAutomaton erase_ignore_after_ti(TerminalAutomaton automaton, std::optional<uint32_t> ignore_terminal) {
  if (!ignore_terminal) return automaton;
  const Label label = static_cast<Label>(*ignore_terminal);
  if (NWA* nwa = automaton.nwa()) {
    if (!nwa_has_label(*nwa, label)) return automaton;
    return erase_start_ignore_from_nwa(std::move(*nwa), *ignore_terminal);
  }
  DWA& dwa = *automaton.dwa();
  bool any = false;
  for (const auto& s : dwa.states()) any = any || s.transitions.find(label) != nullptr;
  if (!any) return automaton;
  if (erase_dwa_fast_path(dwa, label)) return automaton;
  return erase_start_ignore_from_nwa(dwa.to_nwa(), *ignore_terminal);
}

}  // namespace zorvane::terminal_dwa::families::finalize_ignore
