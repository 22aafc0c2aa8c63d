// Helpers for the minimisation tests: compact DWA construction, random
// acyclic DWAs and a brute-force comparison of two DWAs on every word that
// has a path in either of them (every other word weighs nothing in both).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::weighted_automata::testing {

struct Edge {
  StateId from;
  Label label;
  StateId to;
  Weight weight;
};

// A weight from TSID → tokens.
inline Weight WM(const std::map<uint32_t, std::vector<uint32_t>>& items) {
  return Weight::from_per_tsid_token_sets(items);
}

inline DWA make_dwa(size_t n, const std::vector<Edge>& edges,
                    const std::vector<std::pair<StateId, Weight>>& finals, StateId start = 0) {
  DWA d(std::vector<DWAState>(n), start);
  for (const Edge& e : edges) d.add_transition(e.from, e.label, e.to, e.weight);
  for (const auto& [s, w] : finals) d.set_final_weight(s, w);
  return d;
}

// Every word read along some path from the start (the empty word included).
inline void collect_path_words(const DWA& d, std::set<std::vector<Label>>& out) {
  if (d.start_state() >= d.num_states()) {
    out.insert({});
    return;
  }
  std::vector<std::pair<StateId, std::vector<Label>>> stack{{d.start_state(), {}}};
  while (!stack.empty()) {
    auto [s, word] = std::move(stack.back());
    stack.pop_back();
    out.insert(word);
    for (const auto& [label, edge] : d.states()[s].transitions.deref()) {
      if (edge.target >= d.num_states()) continue;
      std::vector<Label> next = word;
      next.push_back(label);
      stack.emplace_back(edge.target, std::move(next));
    }
  }
}

inline std::string word_text(const std::vector<Label>& w) {
  std::string s = "[";
  for (size_t i = 0; i < w.size(); ++i) s += (i ? "," : "") + std::to_string(w[i]);
  return s + "]";
}

// The first word on which the two DWAs differ, as text; empty when none.
inline std::string language_difference(const DWA& a, const DWA& b) {
  std::set<std::vector<Label>> words;
  collect_path_words(a, words);
  collect_path_words(b, words);
  for (const auto& w : words) {
    const Weight x = a.eval_word(w);
    const Weight y = b.eval_word(w);
    if (!(x == y)) return word_text(w) + ": " + x.debug() + " vs " + y.debug();
  }
  return {};
}

// A random acyclic DWA: transitions only go to higher state ids; weights
// over `tsids` TSIDs and tokens 0..3, some empty or full.
inline DWA random_acyclic_dwa(std::mt19937& rng, size_t n, int labels, uint32_t tsids) {
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<uint32_t>(k)); };
  auto random_weight = [&]() {
    const int kind = pick(12);
    if (kind == 0) return Weight::all();
    if (kind == 1) return Weight::empty();
    std::map<uint32_t, std::vector<uint32_t>> m;
    for (uint32_t t = 0; t < tsids; ++t)
      for (uint32_t tok = 0; tok < 4; ++tok)
        if (pick(3) != 0) m[t].push_back(tok);
    return WM(m);
  };
  DWA d(std::vector<DWAState>(n), 0);
  for (StateId s = 0; s + 1 < n; ++s)
    for (int l = 0; l < labels; ++l)
      if (pick(3) != 0) {
        const StateId t = s + 1 + static_cast<StateId>(rng() % (n - s - 1));
        d.add_transition(s, l, t, random_weight());
      }
  for (StateId s = 0; s < n; ++s)
    if (pick(2) == 0) d.set_final_weight(s, random_weight());
  return d;
}

}  // namespace zorvane::weighted_automata::testing
