// Small builders and brute-force word semantics for template automata tests.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/finite_automata/nfa.hpp"
#include "finite_automata/label_test_support.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_labels.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa::testing {

using finite_automata::unweighted_u32::dfa::DFA;
using finite_automata::unweighted_u32::nfa::NFA;

inline constexpr Label D = kDefaultLabel;
constexpr Label P(uint32_t s) { return push_label(s); }

struct Edge {
  StateId from;
  Label label;
  StateId to;
};

inline DFA dfa_of(size_t states, std::set<StateId> accepting, std::vector<Edge> edges,
                  StateId start = 0) {
  DFA d;
  d.states.resize(states);
  for (StateId s : accepting) d.states[s].is_accepting = true;
  for (const auto& e : edges) d.add_transition(e.from, e.label, e.to);
  d.start_state = start;
  return d;
}

using finite_automata::unweighted_u32::testing::invariant_message;

// Acceptance of a word of labels as they stand (DEFAULT is an ordinary label).
inline bool dfa_accepts(const DFA& d, const std::vector<Label>& word) {
  StateId s = d.start_state;
  for (Label l : word) {
    if (s >= d.states.size()) return false;
    auto it = d.states[s].transitions.find(l);
    if (it == d.states[s].transitions.end()) return false;
    s = it->second;
  }
  return s < d.states.size() && d.states[s].is_accepting;
}

inline bool nfa_accepts(const NFA& n, const std::vector<Label>& word) {
  auto close = [&](std::set<StateId> set) {
    std::vector<StateId> stack(set.begin(), set.end());
    while (!stack.empty()) {
      const StateId s = stack.back();
      stack.pop_back();
      if (s >= n.states.size()) continue;
      for (StateId t : n.states[s].epsilons)
        if (set.insert(t).second) stack.push_back(t);
    }
    return set;
  };
  std::set<StateId> cur = close({n.start_states.begin(), n.start_states.end()});
  for (Label l : word) {
    std::set<StateId> next;
    for (StateId s : cur) {
      if (s >= n.states.size()) continue;
      auto it = n.states[s].transitions.find(l);
      if (it != n.states[s].transitions.end()) next.insert(it->second.begin(), it->second.end());
    }
    cur = close(std::move(next));
  }
  for (StateId s : cur)
    if (s < n.states.size() && n.states[s].is_accepting) return true;
  return false;
}

// Concrete reading of DEFAULT: `wildcard` lets DEFAULT pop every symbol,
// otherwise DEFAULT only pops symbols without their own edge.
inline bool dfa_accepts_concrete(const DFA& d, const std::vector<Label>& word, bool wildcard) {
  std::set<StateId> cur{d.start_state};
  for (Label l : word) {
    std::set<StateId> next;
    for (StateId s : cur) {
      if (s >= d.states.size()) continue;
      const auto& e = d.states[s].transitions;
      auto it = e.find(l);
      if (it != e.end()) next.insert(it->second);
      auto def = e.find(kDefaultLabel);
      if (l >= 0 && def != e.end() && (wildcard || it == e.end())) next.insert(def->second);
    }
    cur = std::move(next);
  }
  for (StateId s : cur)
    if (s < d.states.size() && d.states[s].is_accepting) return true;
  return false;
}

// Every word over `alphabet` up to `max_len` labels, shortest first.
inline std::vector<std::vector<Label>> all_words(const std::vector<Label>& alphabet, size_t max_len) {
  std::vector<std::vector<Label>> out{{}};
  size_t begin = 0;
  for (size_t len = 1; len <= max_len; ++len) {
    const size_t end = out.size();
    for (size_t i = begin; i < end; ++i) {
      for (Label l : alphabet) {
        auto w = out[i];
        w.push_back(l);
        out.push_back(std::move(w));
      }
    }
    begin = end;
  }
  return out;
}

// A random acyclic DFA over `alphabet`: edges only go to higher states.
inline DFA random_acyclic_dfa(std::mt19937& rng, size_t states, const std::vector<Label>& alphabet,
                              double edge_p = 0.5) {
  DFA d;
  d.states.resize(states);
  std::bernoulli_distribution edge(edge_p), acc(0.35);
  for (StateId s = 0; s < states; ++s) {
    d.states[s].is_accepting = acc(rng);
    if (s + 1 == states) break;
    std::uniform_int_distribution<StateId> target(s + 1, static_cast<StateId>(states - 1));
    for (Label l : alphabet)
      if (edge(rng)) d.add_transition(s, l, target(rng));
  }
  return d;
}

}  // namespace zorvane::parser_dwa::templates::compile_dfa::testing
