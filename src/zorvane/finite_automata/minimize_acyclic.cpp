#include "zorvane/finite_automata/minimize_acyclic.hpp"

#include <chrono>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::finite_automata::unweighted_u32::minimize_acyclic {

namespace {

constexpr size_t kProfileMinStates = 1024;
constexpr uint32_t kDeadClass = 0;

// Post-order of `reverse_topological_order` once the start is known valid.
std::vector<size_t> post_order_from(const dfa::DFA& dfa, size_t start) {
  using Iter = std::map<Label, StateId>::const_iterator;
  const size_t n = dfa.states.size();
  std::vector<bool> visited(n, false);
  std::vector<size_t> order;
  std::vector<std::pair<size_t, Iter>> stack;
  visited[start] = true;
  stack.emplace_back(start, dfa.states[start].transitions.begin());
  while (!stack.empty()) {
    auto& [state, it] = stack.back();
    const auto end = dfa.states[state].transitions.end();
    while (it != end && (it->second >= n || visited[it->second])) ++it;
    if (it == end) {
      order.push_back(state);
      stack.pop_back();
      continue;
    }
    const size_t child = it->second;
    ++it;
    visited[child] = true;
    // `state` and `it` may dangle after this push; they are not used again.
    stack.emplace_back(child, dfa.states[child].transitions.begin());
  }
  return order;
}

// Class of every state by signature, and the representative of every class
// (index 0, the dead class, has none).
struct Classification {
  std::vector<uint32_t> class_of;
  std::vector<size_t> representative;
};

Classification state_signature(const dfa::DFA& dfa, const std::vector<size_t>& order) {
  const size_t n = dfa.states.size();
  Classification c;
  c.class_of.assign(n, kDeadClass);
  c.representative.push_back(0);  // placeholder for the dead class
  absl::flat_hash_map<StateSignature, uint32_t> classes;
  classes.emplace(StateSignature{}, kDeadClass);
  StateSignature sig;
  for (size_t s : order) {
    const dfa::DFAState& state = dfa.states[s];
    sig.is_accepting = state.is_accepting;
    sig.edges.clear();
    for (const auto& [label, target] : state.transitions) {
      if (target >= n || c.class_of[target] == kDeadClass) continue;
      sig.edges.emplace_back(label, c.class_of[target]);
    }
    auto [it, inserted] = classes.try_emplace(sig, static_cast<uint32_t>(classes.size()));
    if (inserted) c.representative.push_back(s);
    c.class_of[s] = it->second;
  }
  return c;
}

// One state per non-dead class, taken from its representative.
dfa::DFA build_minimized_acyclic_dfa(const dfa::DFA& dfa, const Classification& c) {
  const size_t n = dfa.states.size();
  const uint32_t start_class = c.class_of[dfa.start_state];
  if (start_class == kDeadClass) return dfa::DFA::new_();
  const size_t live = c.representative.size() - 1;
  dfa::DFA out;
  out.states.resize(live);
  for (size_t cls = 1; cls <= live; ++cls) {
    const size_t rep = c.representative[cls];
    ZORVANE_ASSERT(rep < n && c.class_of[rep] == cls,
                   "every non-dead acyclic DFA class has a representative");
    const dfa::DFAState& from = dfa.states[rep];
    dfa::DFAState& to = out.states[cls - 1];
    to.is_accepting = from.is_accepting;
    for (const auto& [label, target] : from.transitions) {
      if (target >= n || c.class_of[target] == kDeadClass) continue;
      // Ascending labels: appending at the end is the cheap insertion.
      to.transitions.emplace_hint(to.transitions.end(), label, c.class_of[target] - 1);
    }
  }
  out.start_state = start_class - 1;
  return out;
}

}  // namespace

std::vector<size_t> reverse_topological_order(const dfa::DFA& dfa) {
  if (dfa.start_state >= dfa.states.size()) [[unlikely]] {
    invariant::fail_internal_invariant(
        fmt::format("index out of bounds: the len is {} but the index is {}", dfa.states.size(),
                    dfa.start_state));
  }
  return post_order_from(dfa, dfa.start_state);
}

dfa::DFA minimize_acyclic(const dfa::DFA& dfa) {
  if (dfa.states.empty()) return dfa;
  const bool profile =
      dfa.states.size() >= kProfileMinStates && util::switches::profile_compile();
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const std::vector<size_t> order = reverse_topological_order(dfa);
  const auto t1 = Clock::now();
  const Classification c = state_signature(dfa, order);
  const auto t2 = Clock::now();
  dfa::DFA out = build_minimized_acyclic_dfa(dfa, c);
  const auto t3 = Clock::now();
  if (profile) {
    auto ms = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    const bool start_dead = c.class_of[dfa.start_state] == kDeadClass;
    util::ProfileLine("minimize_acyclic")
        .kv("states", dfa.states.size())
        .kv("transitions", dfa.transition_count())
        .kv("classes", start_dead ? size_t{0} : c.representative.size() - 1)
        .ms("topo_ms", ms(t0, t1))
        .ms("classify_ms", ms(t1, t2))
        .ms("build_ms", ms(t2, t3))
        .ms("total_ms", ms(t0, t3))
        .emit();
  }
  return out;
}

AcyclicDfaReindex reindex_minimized_acyclic_order(const dfa::DFA& dfa) {
  AcyclicDfaReindex r;
  if (dfa.states.empty()) return r;
  r.order = reverse_topological_order(dfa);
  r.old_to_new.assign(dfa.states.size(), kNoState);
  for (size_t i = 0; i < r.order.size(); ++i) r.old_to_new[r.order[i]] = static_cast<StateId>(i);
  r.new_start = r.old_to_new[dfa.start_state];
  return r;
}

dfa::DFA reindex_minimized_acyclic_dfa(const dfa::DFA& dfa) {
  if (dfa.states.empty()) return dfa;
  const AcyclicDfaReindex r = reindex_minimized_acyclic_order(dfa);
  const size_t n = dfa.states.size();
  dfa::DFA out;
  out.states.resize(r.order.size());
  for (size_t i = 0; i < r.order.size(); ++i) {
    const dfa::DFAState& from = dfa.states[r.order[i]];
    dfa::DFAState& to = out.states[i];
    to.is_accepting = from.is_accepting;
    for (const auto& [label, target] : from.transitions) {
      if (target >= n || r.old_to_new[target] == kNoState) continue;
      to.transitions.emplace_hint(to.transitions.end(), label, r.old_to_new[target]);
    }
  }
  out.start_state = r.new_start;
  return out;
}

}  // namespace zorvane::finite_automata::unweighted_u32::minimize_acyclic
