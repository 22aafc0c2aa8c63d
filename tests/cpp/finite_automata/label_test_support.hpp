// Test support for the label automata: random small automata and a
// brute-force reference that enumerates every word up to a length bound.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/finite_automata/nfa.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::finite_automata::unweighted_u32::testing {

using dfa::DFA;
using nfa::NFA;

// Runs `f` and returns the message of the internal invariant violation it
// raised, or "<no failure>".
template <class F>
std::string invariant_message(F&& f) {
  try {
    f();
  } catch (const invariant::InternalInvariantViolation& v) {
    return v.message;
  }
  return "<no failure>";
}

// Labels used by the random automata: negative, zero and positive.
inline const std::vector<Label>& test_alphabet() {
  static const std::vector<Label> labels{-3, 0, 2};
  return labels;
}

// What a word does from a state: no path, a path to a rejecting state, or a
// path to an accepting state.
enum Outcome : uint8_t { kNoPath = 0, kRejects = 1, kAccepts = 2 };

// Outcomes of every word over `test_alphabet()` of length <= `max_len`, in
// length-then-lexicographic order, starting from `start` (a state id, or
// anything out of range for "no path").
inline std::vector<uint8_t> dfa_outcomes(const DFA& d, uint64_t start, size_t max_len) {
  std::vector<uint8_t> out;
  const auto& alphabet = test_alphabet();
  // Frontier of (state or -1) for all words of the current length.
  std::vector<int64_t> frontier{start < d.states.size() ? static_cast<int64_t>(start) : -1};
  for (size_t len = 0;; ++len) {
    for (int64_t s : frontier) {
      out.push_back(s < 0 ? kNoPath : d.states[s].is_accepting ? kAccepts : kRejects);
    }
    if (len == max_len) break;
    std::vector<int64_t> next;
    next.reserve(frontier.size() * alphabet.size());
    for (int64_t s : frontier) {
      for (Label a : alphabet) {
        int64_t t = -1;
        if (s >= 0) {
          auto it = d.states[s].transitions.find(a);
          if (it != d.states[s].transitions.end() && it->second < d.states.size()) t = it->second;
        }
        next.push_back(t);
      }
    }
    frontier.swap(next);
  }
  return out;
}

inline std::set<uint32_t> nfa_closure(const NFA& n, std::set<uint32_t> set) {
  std::vector<uint32_t> stack(set.begin(), set.end());
  while (!stack.empty()) {
    uint32_t s = stack.back();
    stack.pop_back();
    for (uint32_t t : n.states[s].epsilons) {
      if (t < n.states.size() && set.insert(t).second) stack.push_back(t);
    }
  }
  return set;
}

// The same enumeration for an NFA, by the textbook set simulation: an empty
// set is "no path".
inline std::vector<uint8_t> nfa_outcomes(const NFA& n, size_t max_len) {
  std::set<uint32_t> start;
  for (uint32_t s : n.start_states) {
    if (s < n.states.size()) start.insert(s);
  }
  std::vector<uint8_t> out;
  std::vector<std::set<uint32_t>> frontier{nfa_closure(n, start)};
  for (size_t len = 0;; ++len) {
    for (const auto& set : frontier) {
      if (set.empty()) {
        out.push_back(kNoPath);
      } else {
        bool acc = std::any_of(set.begin(), set.end(), [&](uint32_t s) { return n.states[s].is_accepting; });
        out.push_back(acc ? kAccepts : kRejects);
      }
    }
    if (len == max_len) break;
    std::vector<std::set<uint32_t>> next;
    for (const auto& set : frontier) {
      for (Label a : test_alphabet()) {
        std::set<uint32_t> step;
        for (uint32_t s : set) {
          auto it = n.states[s].transitions.find(a);
          if (it == n.states[s].transitions.end()) continue;
          for (uint32_t t : it->second) {
            if (t < n.states.size()) step.insert(t);
          }
        }
        next.push_back(nfa_closure(n, std::move(step)));
      }
    }
    frontier.swap(next);
  }
  return out;
}

// Accept/reject only: "no path" and "rejects" are the same word verdict.
inline std::vector<bool> language_of(const std::vector<uint8_t>& outcomes) {
  std::vector<bool> out;
  out.reserve(outcomes.size());
  for (uint8_t o : outcomes) out.push_back(o == kAccepts);
  return out;
}

inline std::vector<uint32_t> reachable(const DFA& d) {
  std::vector<uint32_t> out;
  if (d.start_state >= d.states.size()) return out;
  std::vector<bool> seen(d.states.size());
  std::vector<uint32_t> stack{d.start_state};
  seen[d.start_state] = true;
  while (!stack.empty()) {
    uint32_t s = stack.back();
    stack.pop_back();
    out.push_back(s);
    for (const auto& [label, t] : d.states[s].transitions) {
      if (t < d.states.size() && !seen[t]) {
        seen[t] = true;
        stack.push_back(t);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A random permutation of 0..n-1.
inline std::vector<uint32_t> random_permutation(std::mt19937& rng, size_t n) {
  std::vector<uint32_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint32_t>(i);
  std::shuffle(p.begin(), p.end(), rng);
  return p;
}

inline Label random_label(std::mt19937& rng) {
  const auto& a = test_alphabet();
  return a[std::uniform_int_distribution<size_t>(0, a.size() - 1)(rng)];
}

// An acyclic NFA: edges only go forward in a hidden topological order, which
// a permutation then hides from the ids. Some start ids are out of range.
inline NFA random_acyclic_nfa(std::mt19937& rng, size_t max_states) {
  const size_t n = std::uniform_int_distribution<size_t>(1, max_states)(rng);
  const auto perm = random_permutation(rng, n);
  std::uniform_int_distribution<int> pct(0, 99);
  NFA out;
  out.states.resize(n);
  for (size_t i = 0; i < n; ++i) {
    auto& state = out.states[perm[i]];
    state.is_accepting = pct(rng) < 35;
    if (i + 1 == n) continue;
    std::uniform_int_distribution<size_t> later(i + 1, n - 1);
    const int edges = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int e = 0; e < edges; ++e) state.transitions[random_label(rng)].push_back(perm[later(rng)]);
    if (pct(rng) < 25) state.epsilons.push_back(perm[later(rng)]);
    if (pct(rng) < 5) state.transitions[random_label(rng)];  // an empty target list
  }
  const int starts = std::uniform_int_distribution<int>(0, 2)(rng);
  for (int k = 0; k < starts; ++k) {
    out.start_states.push_back(pct(rng) < 10 ? static_cast<uint32_t>(n + 1)
                                             : perm[std::uniform_int_distribution<size_t>(0, n - 1)(rng)]);
  }
  return out;
}

// An acyclic DFA with hidden topological order and some unreachable states.
inline DFA random_acyclic_dfa(std::mt19937& rng, size_t max_states) {
  const size_t n = std::uniform_int_distribution<size_t>(1, max_states)(rng);
  const auto perm = random_permutation(rng, n);
  std::uniform_int_distribution<int> pct(0, 99);
  DFA out;
  out.states.resize(n);
  for (size_t i = 0; i < n; ++i) {
    auto& state = out.states[perm[i]];
    state.is_accepting = pct(rng) < 45;
    if (i + 1 == n) continue;
    std::uniform_int_distribution<size_t> later(i + 1, n - 1);
    for (Label a : test_alphabet()) {
      if (pct(rng) < 55) state.transitions[a] = perm[later(rng)];
    }
  }
  out.start_state = perm[std::uniform_int_distribution<size_t>(0, n / 2)(rng)];
  return out;
}

// Any DFA: cycles, self-loops, out-of-range targets, sometimes a start out of
// range.
inline DFA random_dfa(std::mt19937& rng, size_t max_states) {
  const size_t n = std::uniform_int_distribution<size_t>(1, max_states)(rng);
  std::uniform_int_distribution<int> pct(0, 99);
  std::uniform_int_distribution<uint32_t> any(0, static_cast<uint32_t>(n - 1));
  DFA out;
  out.states.resize(n);
  for (auto& state : out.states) {
    state.is_accepting = pct(rng) < 35;
    for (Label a : test_alphabet()) {
      const int r = pct(rng);
      if (r < 55) {
        state.transitions[a] = any(rng);
      } else if (r < 60) {
        state.transitions[a] = static_cast<uint32_t>(n + 2);
      }
    }
  }
  out.start_state = pct(rng) < 5 ? static_cast<uint32_t>(n) : any(rng);
  return out;
}

// The same behaviour spread over redundant states: every state of `base`
// gets one to three copies, each edge leads to a random copy of its target,
// and the start is a random copy of the old start. Out-of-range targets stay
// out of range. Acyclic inputs stay acyclic.
inline DFA with_redundant_copies(std::mt19937& rng, const DFA& base) {
  const size_t n = base.states.size();
  std::vector<std::vector<uint32_t>> copies(n);
  uint32_t next = 0;
  for (size_t s = 0; s < n; ++s) {
    const int k = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int c = 0; c < k; ++c) copies[s].push_back(next++);
  }
  auto pick = [&](uint32_t s) -> uint32_t {
    if (s >= n) return next + 5;  // out of range in the copy too
    const auto& c = copies[s];
    return c[std::uniform_int_distribution<size_t>(0, c.size() - 1)(rng)];
  };
  DFA out;
  out.states.resize(next);
  for (size_t s = 0; s < n; ++s) {
    for (uint32_t id : copies[s]) {
      out.states[id].is_accepting = base.states[s].is_accepting;
      for (const auto& [label, target] : base.states[s].transitions) {
        out.states[id].transitions[label] = pick(target);
      }
    }
  }
  out.start_state = base.start_state < n ? pick(base.start_state) : next;
  return out;
}

}  // namespace zorvane::finite_automata::unweighted_u32::testing
