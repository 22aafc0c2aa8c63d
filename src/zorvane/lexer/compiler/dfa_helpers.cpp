#include "zorvane/lexer/compiler/dfa_helpers.hpp"

#include <utility>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::lexer {

namespace {
bool accepts(const DFAState& s) { return !s.finalizers.is_empty(); }
}  // namespace

std::vector<bool> productive_dfa_states(const DFA& dfa) {
  const auto& states = dfa.states();
  const size_t n = states.size();
  // Reverse edges in CSR form: predecessors of t are preds[offsets[t]..offsets[t+1]).
  std::vector<uint32_t> offsets(n + 1, 0);
  for (const DFAState& s : states) {
    for (const auto& [byte, target] : s.transitions) {
      if (target < n) ++offsets[target + 1];
    }
  }
  for (size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<uint32_t> preds(offsets[n]);
  std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
  for (size_t i = 0; i < n; ++i) {
    for (const auto& [byte, target] : states[i].transitions) {
      if (target < n) preds[fill[target]++] = static_cast<uint32_t>(i);
    }
  }
  std::vector<bool> marked(n, false);
  std::vector<uint32_t> stack;
  for (size_t i = 0; i < n; ++i) {
    if (accepts(states[i])) {
      marked[i] = true;
      stack.push_back(static_cast<uint32_t>(i));
    }
  }
  while (!stack.empty()) {
    uint32_t t = stack.back();
    stack.pop_back();
    for (uint32_t k = offsets[t]; k < offsets[t + 1]; ++k) {
      uint32_t p = preds[k];
      if (!marked[p]) {
        marked[p] = true;
        stack.push_back(p);
      }
    }
  }
  return marked;
}

bool dfa_is_nonnullable_and_prefix_free(const DFA& dfa) {
  const auto& states = dfa.states();
  if (states.empty() || accepts(states[0])) return false;
  std::vector<bool> productive = productive_dfa_states(dfa);
  for (const DFAState& s : states) {
    if (!accepts(s)) continue;
    for (const auto& [byte, target] : s.transitions) {
      if (target < productive.size() && productive[target]) return false;
    }
  }
  return true;
}

void mark_state_accepting(DFA& dfa, uint32_t state) {
  dfa.ensure_group_capacity(1);
  if (state >= dfa.num_states()) return;
  BitSet finalizers = dfa.states()[state].finalizers;
  BitSet futures = dfa.states()[state].possible_future_group_ids;
  finalizers.set(0);
  futures.set(0);
  dfa.overwrite_state_metadata(state, std::move(finalizers), std::move(futures));
}

DFA prepend_literal_prefix_to_dfa(std::span<const uint8_t> prefix, DFA dfa) {
  if (prefix.empty()) return dfa;
  const size_t n = dfa.num_states();
  if (prefix.size() + n > 0xFFFFFFFFu) {
    invariant::fail_compilation_resource_limit("lexer DFA state ID overflow");
  }
  const uint32_t k = static_cast<uint32_t>(prefix.size());
  const uint64_t g = dfa.num_groups();
  std::vector<DFAState> states;
  states.reserve(k + n);
  for (uint32_t i = 0; i < k; ++i) {
    DFAState s;
    s.finalizers = BitSet(g);
    s.possible_future_group_ids = BitSet(g);
    s.possible_future_group_ids.set(0);  // ignored when g is 0
    s.transitions = CharTransitions<uint32_t>({{prefix[i], i + 1}});
    states.push_back(std::move(s));
  }
  for (const DFAState& old : dfa.states()) {
    DFAState s;
    s.finalizers = old.finalizers;
    s.possible_future_group_ids = old.possible_future_group_ids;
    CharTransitions<uint32_t>::Entries entries(old.transitions.begin(), old.transitions.end());
    for (auto& [byte, target] : entries) target += k;
    s.transitions = CharTransitions<uint32_t>(std::move(entries));
    states.push_back(std::move(s));
  }
  // Group byte sets start empty: the prefix changes which bytes a group reads.
  return DFA::from_parts(std::move(states), std::vector<U8Set>(g));
}

std::optional<uint32_t> explicit_dead_sink_state(const DFA& dfa) {
  const auto& states = dfa.states();
  for (size_t i = 0; i < states.size(); ++i) {
    const DFAState& s = states[i];
    if (accepts(s) || s.transitions.size() != 256) continue;
    bool self = true;
    for (const auto& [byte, target] : s.transitions) {
      if (target != i) {
        self = false;
        break;
      }
    }
    if (self) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

bool dfa_has_same_numbered_layout(const DFA& a, const DFA& b) {
  if (a.group_id_to_u8set() != b.group_id_to_u8set()) return false;
  if (a.num_states() != b.num_states()) return false;
  for (size_t i = 0; i < a.num_states(); ++i) {
    const DFAState& x = a.states()[i];
    const DFAState& y = b.states()[i];
    if (!(x.transitions == y.transitions) || x.epsilon_targets != y.epsilon_targets ||
        !(x.finalizers == y.finalizers) ||
        !(x.possible_future_group_ids == y.possible_future_group_ids)) {
      return false;
    }
  }
  return true;
}

}  // namespace zorvane::lexer
