// Builders and brute-force reference semantics for the lexer NFA/DFA tests.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/nfa/nfa.hpp"

namespace zorvane::lexer::testing {

inline U8Set bytes(std::string_view s) {
  U8Set out;
  for (char c : s) out.insert(static_cast<uint8_t>(c));
  return out;
}

// A DFA over one group count from rows of (byte, target) and finalizer ids.
struct DfaSpec {
  std::vector<std::vector<std::pair<char, uint32_t>>> rows;
  std::vector<std::vector<uint32_t>> finals;
  uint64_t groups = 1;
};

inline DFA make_dfa(const DfaSpec& spec) {
  DFA dfa = DFA::new_(spec.rows.size());
  dfa.ensure_group_capacity(spec.groups);
  for (uint32_t s = 0; s < spec.rows.size(); ++s) {
    for (auto [b, t] : spec.rows[s]) dfa.add_transition(s, static_cast<uint8_t>(b), t);
    BitSet fin(spec.groups);
    if (s < spec.finals.size()) {
      for (uint32_t g : spec.finals[s]) fin.set(g);
    }
    dfa.overwrite_state_metadata(s, std::move(fin), BitSet(spec.groups));
  }
  return dfa;
}

inline std::set<uint32_t> to_set(const BitSet& b) {
  std::set<uint32_t> out;
  for (uint64_t p : b.iter()) out.insert(static_cast<uint32_t>(p));
  return out;
}

// Groups accepted by the NFA after reading `w` from its start.
inline std::set<uint32_t> nfa_accepts(const NFA& nfa, const std::string& w) {
  auto close = [&](std::set<uint32_t> cur) {
    std::vector<uint32_t> stack(cur.begin(), cur.end());
    while (!stack.empty()) {
      uint32_t s = stack.back();
      stack.pop_back();
      for (uint32_t t : nfa.states[s].epsilon_targets) {
        if (cur.insert(t).second) stack.push_back(t);
      }
    }
    return cur;
  };
  std::set<uint32_t> cur = close({nfa.start});
  for (char c : w) {
    std::set<uint32_t> next;
    for (uint32_t s : cur) {
      for (const auto& [label, t] : nfa.states[s].transitions) {
        if (label.contains(static_cast<uint8_t>(c))) next.insert(t);
      }
    }
    cur = close(std::move(next));
  }
  std::set<uint32_t> groups;
  for (uint32_t s : cur) groups.insert(nfa.states[s].finalizers.begin(), nfa.states[s].finalizers.end());
  return groups;
}

// The state reached from `from` by `w` in an epsilon-free DFA, or -1.
inline int64_t dfa_run(const DFA& dfa, uint32_t from, const std::string& w) {
  int64_t cur = from;
  for (char c : w) {
    auto t = dfa.step(static_cast<uint32_t>(cur), static_cast<uint8_t>(c));
    if (!t) return -1;
    cur = *t;
  }
  return cur;
}

inline std::set<uint32_t> dfa_accepts_from(const DFA& dfa, uint32_t from, const std::string& w) {
  int64_t s = dfa_run(dfa, from, w);
  if (s < 0) return {};
  return to_set(dfa.states()[static_cast<size_t>(s)].finalizers);
}

// All strings over `alphabet` of length 0..max_len.
inline std::vector<std::string> all_strings(std::string_view alphabet, size_t max_len) {
  std::vector<std::string> out{""};
  size_t begin = 0;
  for (size_t len = 1; len <= max_len; ++len) {
    size_t end = out.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

// Groups acceptable after at least one more byte, by search over the DFA.
inline std::set<uint32_t> dfa_futures(const DFA& dfa, uint32_t s) {
  std::vector<uint8_t> seen(dfa.states().size(), 0);
  std::deque<uint32_t> queue;
  for (const auto& [b, t] : dfa.states()[s].transitions.entries()) {
    if (!seen[t]) {
      seen[t] = 1;
      queue.push_back(t);
    }
  }
  std::set<uint32_t> out;
  while (!queue.empty()) {
    uint32_t u = queue.front();
    queue.pop_front();
    for (uint32_t g : to_set(dfa.states()[u].finalizers)) out.insert(g);
    for (const auto& [b, t] : dfa.states()[u].transitions.entries()) {
      if (!seen[t]) {
        seen[t] = 1;
        queue.push_back(t);
      }
    }
  }
  return out;
}

// A random NFA over the bytes of `alphabet`: labels are random subsets
// (sometimes empty), a few epsilon edges (cycles included), finalizers from
// 0..groups-1.
inline NFA random_nfa(std::mt19937& rng, uint32_t n, std::string_view alphabet, uint32_t groups,
                      double eps_rate) {
  NFA nfa;
  nfa.states = build_states(n);
  std::uniform_int_distribution<uint32_t> state(0, n - 1);
  std::uniform_real_distribution<double> unit(0, 1);
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t edges = std::uniform_int_distribution<uint32_t>(0, 3)(rng);
    for (uint32_t e = 0; e < edges; ++e) {
      U8Set label;
      for (char c : alphabet) {
        if (unit(rng) < 0.4) label.insert(static_cast<uint8_t>(c));
      }
      nfa.states[s].transitions.emplace_back(label, state(rng));
    }
    if (unit(rng) < eps_rate) nfa.states[s].epsilon_targets.push_back(state(rng));
    if (groups > 0 && unit(rng) < 0.3) {
      nfa.states[s].finalizers.insert(std::uniform_int_distribution<uint32_t>(0, groups - 1)(rng));
    }
  }
  nfa.start = state(rng);
  return nfa;
}

}  // namespace zorvane::lexer::testing
