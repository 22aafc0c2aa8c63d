#include "zorvane/parser_dwa/templates/compile_dfa/default_specialization.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "zorvane/invariant/check.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {

using finite_automata::unweighted_u32::kNoState;
using finite_automata::unweighted_u32::dfa::DFA;
using finite_automata::unweighted_u32::dfa::DFAState;

namespace {

using StateSet = std::vector<StateId>;  // ascending, duplicate-free

bool in_range(const DFA& d, StateId s) { return s < d.states.size(); }

std::optional<StateId> default_target(const DFAState& s) {
  auto it = s.transitions.find(kDefaultLabel);
  if (it == s.transitions.end()) return std::nullopt;
  return it->second;
}

DFA reachable_copy(const DFA& t) {
  DFA out = DFA::new_();
  std::vector<StateId> image(t.states.size(), kNoState);
  std::deque<StateId> queue{t.start_state};
  image[t.start_state] = 0;
  while (!queue.empty()) {
    const StateId s = queue.front();
    queue.pop_front();
    const StateId n = image[s];
    ZORVANE_ASSERT(n != kNoState, "reachable source state has a BFS id");
    out.states[n].is_accepting = t.states[s].is_accepting;
    for (const auto& [label, target] : t.states[s].transitions) {
      if (image[target] == kNoState) {
        image[target] = out.add_state();
        queue.push_back(target);
      }
      out.add_transition(n, label, image[target]);
    }
  }
  return out;
}

void insert_sorted(StateSet& set, StateId s) {
  auto it = std::lower_bound(set.begin(), set.end(), s);
  if (it == set.end() || *it != s) set.insert(it, s);
}

DFA subset_specialization(const DFA& t) {
  DFA out = DFA::new_();
  std::map<StateSet, StateId> ids;
  std::deque<StateSet> queue;
  StateSet start{t.start_state};
  ids.emplace(start, 0);
  queue.push_back(std::move(start));
  std::map<Label, StateSet> by_label;
  while (!queue.empty()) {
    StateSet set = std::move(queue.front());
    queue.pop_front();
    auto found = ids.find(set);
    ZORVANE_ASSERT(found != ids.end(), "specialisation subset has no state");
    const StateId n = found->second;
    StateSet defaults;
    by_label.clear();
    for (StateId s : set) {
      if (!in_range(t, s)) continue;
      if (t.states[s].is_accepting) out.states[n].is_accepting = true;
      for (const auto& [label, target] : t.states[s].transitions) {
        insert_sorted(label == kDefaultLabel ? defaults : by_label[label], target);
      }
    }
    // Under the wildcard reading DEFAULT also pops every explicit symbol.
    for (auto& [label, targets] : by_label) {
      if (label >= 0)
        for (StateId d : defaults) insert_sorted(targets, d);
    }
    if (!defaults.empty()) by_label[kDefaultLabel] = defaults;
    for (auto& [label, targets] : by_label) {
      auto [it, inserted] = ids.try_emplace(targets, 0);
      if (inserted) {
        it->second = out.add_state();
        queue.push_back(targets);
      }
      out.add_transition(n, label, it->second);
    }
  }
  return out;
}

}  // namespace

bool template_has_scalar_default_semantics(const std::vector<DFAState>& states) {
  for (const auto& s : states) {
    const auto d = default_target(s);
    if (!d) continue;
    for (const auto& [label, target] : s.transitions) {
      if (label >= 0 && label != kDefaultLabel && target != *d) return false;
    }
  }
  return true;
}

DFA specialize_template_dfa_defaults_for_commit_determinized(const DFA& t) {
  const bool targets_in_range = std::all_of(t.states.begin(), t.states.end(), [&](const DFAState& s) {
    return std::all_of(s.transitions.begin(), s.transitions.end(),
                       [&](const auto& e) { return in_range(t, e.second); });
  });
  DFA out = in_range(t, t.start_state) && targets_in_range &&
                    template_has_scalar_default_semantics(t.states)
                ? reachable_copy(t)
                : subset_specialization(t);
  if (template_validation_enabled()) {
    if (auto w = find_default_specialization_mismatch(t, out)) {
      invariant::fail_internal_invariant(
          "commit DEFAULT specialization changed concrete action semantics; witness: " +
          format_witness(*w));
    }
  }
  return out;
}

DFA specialize_template_dfa_defaults_for_commit_split_input(const DFA& t) {
  return specialize_template_dfa_defaults_for_commit_determinized(t);
}

namespace {

StateId opt_state(const DFA& d, StateId s) { return in_range(d, s) ? s : kNoState; }
bool accepting(const DFA& d, StateId s) { return s != kNoState && d.states[s].is_accepting; }

bool has_default_edge(const DFA& d) {
  return std::any_of(d.states.begin(), d.states.end(),
                     [](const DFAState& s) { return s.transitions.contains(kDefaultLabel); });
}

void explicit_labels(const DFA& d, StateId s, std::set<Label>& out) {
  if (s == kNoState) return;
  for (const auto& e : d.states[s].transitions)
    if (e.first != kDefaultLabel) out.insert(e.first);
}

constexpr const char* kAlphabetExhausted = "finite local template alphabet must leave a stack label unused";

}  // namespace

std::optional<Witness> find_default_specialization_mismatch(const DFA& t, const DFA& s) {
  if (has_default_edge(t) || has_default_edge(s)) {
    return find_default_specialization_mismatch_with_wildcards(t, s);
  }
  return find_pair_mismatch(t, s, PairReading::Explicit);
}

std::optional<Witness> find_default_specialization_mismatch_with_wildcards(const DFA& t,
                                                                           const DFA& s) {
  if (template_has_scalar_default_semantics(t.states)) {
    return find_pair_mismatch(t, s, PairReading::Fallback, kAlphabetExhausted);
  }
  // Sets of template states (wildcard reading) against one specialised state.
  using Key = std::pair<StateSet, StateId>;
  std::set<Key> seen;
  std::deque<std::pair<Key, Witness>> queue;
  Key start{{t.start_state}, opt_state(s, s.start_state)};
  seen.insert(start);
  queue.emplace_back(std::move(start), Witness{});
  std::set<Label> labels;
  while (!queue.empty()) {
    auto [key, word] = std::move(queue.front());
    queue.pop_front();
    const auto& [set, q] = key;
    const bool set_accepts = std::any_of(set.begin(), set.end(), [&](StateId x) {
      return in_range(t, x) && t.states[x].is_accepting;
    });
    if (set_accepts != accepting(s, q)) return word;
    labels.clear();
    for (StateId x : set)
      if (in_range(t, x)) explicit_labels(t, x, labels);
    explicit_labels(s, q, labels);
    labels.insert(fresh_pop_symbol(labels, kAlphabetExhausted));
    for (Label label : labels) {
      StateSet next;
      for (StateId x : set) {
        if (!in_range(t, x)) continue;
        const auto& edges = t.states[x].transitions;
        if (auto it = edges.find(label); it != edges.end()) insert_sorted(next, it->second);
        if (label >= 0)
          if (auto d = default_target(t.states[x])) insert_sorted(next, *d);
      }
      Key next_key{std::move(next), fallback_step(s, q, label)};
      if (seen.contains(next_key)) continue;
      seen.insert(next_key);
      Witness next_word = word;
      next_word.push_back(label);
      queue.emplace_back(std::move(next_key), std::move(next_word));
    }
  }
  return std::nullopt;
}

}  // namespace zorvane::parser_dwa::templates::compile_dfa
