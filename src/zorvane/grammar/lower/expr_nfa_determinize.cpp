#include "zorvane/grammar/lower/expr_nfa_determinize.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "zorvane/finite_automata/determinize.hpp"
#include "zorvane/finite_automata/minimize_acyclic.hpp"
#include "zorvane/finite_automata/minimize_cyclic.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::grammar {

namespace {

using finite_automata::unweighted_u32::Label;
using finite_automata::unweighted_u32::StateId;
using finite_automata::unweighted_u32::nfa::NFAState;

// Labels up to this value are bucketed in a reusable per-label array.
constexpr uint32_t kDenseLabelLimit = 4095;

bool is_deterministic_shape(const LabelNfa& nfa) {
  if (nfa.start_states.size() != 1) return false;
  for (const NFAState& s : nfa.states) {
    if (!s.epsilons.empty()) return false;
    for (const auto& [label, targets] : s.transitions) {
      if (targets.size() > 1) return false;
    }
  }
  return true;
}

LabelDfa copy_deterministic(const LabelNfa& nfa) {
  LabelDfa out;
  const size_t n = nfa.states.size();
  std::vector<StateId> dfa_id(n, finite_automata::unweighted_u32::kNoState);
  std::vector<StateId> queue;
  const StateId start = nfa.start_states[0];
  dfa_id[start] = out.add_state();
  out.start_state = 0;
  queue.push_back(start);
  for (size_t head = 0; head < queue.size(); ++head) {
    const StateId q = queue[head];
    const StateId d = dfa_id[q];
    if (nfa.states[q].is_accepting) out.states[d].is_accepting = true;
    for (const auto& [label, targets] : nfa.states[q].transitions) {
      if (targets.empty()) continue;
      const StateId t = targets[0];
      if (t >= n) continue;
      if (dfa_id[t] == finite_automata::unweighted_u32::kNoState) {
        dfa_id[t] = out.add_state();
        queue.push_back(t);
      }
      out.add_transition(d, label, dfa_id[t]);
    }
  }
  return out;
}

LabelDfa determinize_general(const LabelNfa& nfa) {
  if (nfa.states.empty() || nfa.start_states.empty()) return LabelDfa::new_();
  const std::span<const NFAState> states(nfa.states);
  const size_t n = states.size();
  finite_automata::unweighted_u32::determinize::ClosureScratch closures(n);

  // The dense bucket array serves automata whose labels all lie in
  // 0..=kDenseLabelLimit; any other label makes every subset use an ordered
  // map. Both visit labels in ascending signed order, so they number alike.
  bool dense = true;
  uint32_t max_label = 0;
  bool any_label = false;
  for (const NFAState& s : nfa.states) {
    for (const auto& [label, targets] : s.transitions) {
      if (static_cast<uint32_t>(label) > kDenseLabelLimit) dense = false;
      any_label = true;
      max_label = std::max(max_label, static_cast<uint32_t>(label));
    }
  }
  std::vector<std::vector<StateId>> dense_targets(dense && any_label ? max_label + 1 : 0);
  std::vector<Label> touched;
  touched.reserve(64);
  std::map<Label, std::vector<StateId>> sparse_targets;

  LabelDfa out;
  absl::flat_hash_map<std::vector<StateId>, StateId> subset_ids;
  subset_ids.reserve(n);
  // `pending[id]` holds DFA state id's subset until it is expanded; ids are
  // handed out in discovery order, so expanding 0, 1, 2, ... is FIFO order.
  std::vector<std::vector<StateId>> pending;
  {
    std::vector<StateId> start = closures.epsilon_closure(states, nfa.start_states);
    out.add_state();
    out.start_state = 0;
    subset_ids.emplace(start, 0);
    pending.push_back(std::move(start));
  }

  auto target_id = [&](const std::vector<StateId>& seeds) -> std::optional<StateId> {
    const std::vector<StateId>& u = closures.epsilon_closure(states, seeds);
    if (u.empty()) return std::nullopt;
    auto it = subset_ids.find(u);
    if (it != subset_ids.end()) return it->second;
    if (out.states.size() >= kMaxExprNfaSubsetStates) {
      invariant::fail_compilation_resource_limit(
          "expression automaton determinisation exceeded 2097152 states");
    }
    const StateId id = out.add_state();
    subset_ids.emplace(u, id);
    pending.push_back(u);
    return id;
  };

  for (size_t id = 0; id < pending.size(); ++id) {
    const std::vector<StateId> subset = std::move(pending[id]);
    bool accepting = false;
    for (StateId s : subset) {
      const NFAState& state = states[s];
      accepting = accepting || state.is_accepting;
      for (const auto& [label, targets] : state.transitions) {
        if (dense) {
          auto& bucket = dense_targets[static_cast<uint32_t>(label)];
          if (bucket.empty()) touched.push_back(label);
          bucket.insert(bucket.end(), targets.begin(), targets.end());
          // A label whose target list is empty is still "seen"; an empty
          // bucket adds no edge below either way.
          if (targets.empty() && bucket.empty()) touched.pop_back();
        } else {
          auto& bucket = sparse_targets[label];
          bucket.insert(bucket.end(), targets.begin(), targets.end());
        }
      }
    }
    out.states[id].is_accepting = accepting;
    if (dense) {
      std::sort(touched.begin(), touched.end());
      for (Label label : touched) {
        auto& bucket = dense_targets[static_cast<uint32_t>(label)];
        if (auto t = target_id(bucket)) out.add_transition(static_cast<StateId>(id), label, *t);
        bucket.clear();
      }
      touched.clear();
    } else {
      for (auto& [label, bucket] : sparse_targets) {
        if (auto t = target_id(bucket)) out.add_transition(static_cast<StateId>(id), label, *t);
      }
      sparse_targets.clear();
    }
  }
  return out;
}

}  // namespace

LabelDfa determinize_label_nfa(const LabelNfa& nfa) {
  if (is_deterministic_shape(nfa)) {
    if (nfa.states.empty()) return LabelDfa::new_();
    if (nfa.start_states[0] < nfa.states.size()) return copy_deterministic(nfa);
  }
  return determinize_general(nfa);
}

LabelDfa determinize_and_minimize_label_nfa(const LabelNfa& nfa, bool is_minimized,
                                            const std::optional<LabelDfa>& minimized_dfa) {
  namespace ma = finite_automata::unweighted_u32::minimize_acyclic;
  namespace mc = finite_automata::unweighted_u32::minimize_cyclic;
  // The cached automaton is trusted only when its start is a real state; a
  // damaged cache falls back to determinising the NFA itself.
  if (is_minimized && minimized_dfa && minimized_dfa->compute_is_acyclic() &&
      (minimized_dfa->states.empty() || minimized_dfa->start_state < minimized_dfa->states.size())) {
    return ma::reindex_minimized_acyclic_dfa(*minimized_dfa);
  }
  const bool profile = nfa.states.size() >= 1024 && util::switches::profile_compile();
  const auto t0 = std::chrono::steady_clock::now();
  LabelDfa d = determinize_label_nfa(nfa);
  const auto t1 = std::chrono::steady_clock::now();
  LabelDfa result;
  if (d.compute_is_acyclic()) {
    result = is_minimized ? ma::reindex_minimized_acyclic_dfa(d) : ma::minimize_acyclic(d);
  } else {
    result = mc::minimize_cyclic(d);
  }
  if (profile) {
    util::ProfileLine("expr_nfa_detmin")
        .kv("nfa_states", nfa.states.size())
        .kv("pre_states", d.states.size())
        .kv("pre_transitions", d.transition_count())
        .kv("post_states", result.states.size())
        .kv("post_transitions", result.transition_count())
        .ms("determinize_ms", util::elapsed_ms(t0) - util::elapsed_ms(t1))
        .ms("minimize_ms", util::elapsed_ms(t1))
        .ms("total_ms", util::elapsed_ms(t0))
        .emit();
  }
  return result;
}

}  // namespace zorvane::grammar
