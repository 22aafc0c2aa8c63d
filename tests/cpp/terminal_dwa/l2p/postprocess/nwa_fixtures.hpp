// Small NWAs for the post-processing pass tests: a compact builder from edge
// tables, a language check through determinisation and difference search, a
// state permutation and an isomorphism test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "weighted_automata/test_weights.hpp"
#include "weighted_automata/word_weights.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/weighted_automata/determinize.hpp"
#include "zorvane/weighted_automata/difference.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess::testing {

using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::Label;
using weighted_automata::NWA;
using weighted_automata::NWAState;
using weighted_automata::StateId;
using weighted_automata::WeightedTarget;
using weighted_automata::testing::local_copy;
using weighted_automata::testing::W;

// Marks an epsilon edge in an edge table.
inline constexpr std::optional<Label> kEps = std::nullopt;

struct Edge {
  StateId from;
  std::optional<Label> label;  // kEps: epsilon
  StateId to;
  Weight weight = Weight::all();
};

struct Final {
  StateId state;
  Weight weight = Weight::all();
};

inline NWA make_nwa(uint32_t states, std::vector<StateId> starts, const std::vector<Edge>& edges,
                    const std::vector<Final>& finals) {
  NWA nwa;
  for (uint32_t i = 0; i < states; ++i) nwa.add_state();
  for (const Edge& e : edges) {
    if (e.label)
      nwa.add_transition(e.from, *e.label, e.to, e.weight);
    else
      nwa.add_epsilon(e.from, e.to, e.weight);
  }
  for (const Final& f : finals) nwa.set_final_weight(f.state, f.weight);
  nwa.set_start_states(std::move(starts));
  return nwa;
}

// The message of the internal invariant violation `f` raises, or "" when it
// returns.
template <class F>
std::string invariant_message(F&& f) {
  try {
    f();
  } catch (const invariant::InternalInvariantViolation& e) {
    return e.message;
  }
  return "";
}

inline DWA determinized(const NWA& nwa) {
  auto dwa = weighted_automata::determinize(nwa);
  if (!dwa) {
    ADD_FAILURE() << "determinize failed: " << dwa.error().message();
    return DWA();
  }
  return std::move(*dwa);
}

// nullopt when both DWAs give every word the same weight, else a differing
// word in text.
inline std::optional<std::string> dwa_difference(const DWA& a, const DWA& b) {
  auto diff = weighted_automata::find_difference(a, b);
  if (!diff) return "difference search failed: " + diff.error().message();
  if (!*diff) return std::nullopt;
  return weighted_automata::format_label_word(**diff);
}

// Determinises both NWAs and compares them.
inline std::optional<std::string> language_difference(const NWA& a, const NWA& b) {
  return dwa_difference(determinized(a), determinized(b));
}

// An NWA that gives each listed word its weight: one chain of states per word
// from a shared start state.
inline NWA nwa_of_words(const weighted_automata::testing::WordWeights& words) {
  NWA nwa;
  const StateId start = nwa.add_state();
  for (const auto& [word, w] : words) {
    StateId at = start;
    for (Label l : word) {
      const StateId next = nwa.add_state();
      nwa.add_transition(at, l, next, Weight::all());
      at = next;
    }
    nwa.set_final_weight(at, w);
  }
  nwa.set_start_states({start});
  return nwa;
}

// Random acyclic NWAs with epsilon edges, some empty weights, and states that
// start states do not reach or that reach no final state.
inline NWA random_nwa(std::mt19937& rng, uint32_t states, int32_t labels, double empty_chance) {
  weighted_automata::testing::RandomAutomatonShape shape;
  shape.states = states;
  shape.labels = labels;
  shape.edge_chance = 0.3;
  shape.epsilon_chance = 0.15;
  shape.final_chance = 0.3;
  NWA nwa = weighted_automata::testing::random_acyclic_nwa(rng, shape);
  std::bernoulli_distribution empty(empty_chance);
  std::vector<NWAState>& raw = nwa.states_mut();
  for (NWAState& s : raw) {
    for (WeightedTarget& e : s.epsilons)
      if (empty(rng)) e.weight = Weight::empty();
    for (auto& [label, edges] : s.transitions)
      for (WeightedTarget& e : edges)
        if (empty(rng)) e.weight = Weight::empty();
    if (s.final_weight && empty(rng)) s.final_weight = Weight::empty();
  }
  return nwa;
}

// The same automaton with state s renamed perm[s].
inline NWA permuted(const NWA& nwa, const std::vector<StateId>& perm) {
  std::vector<NWAState> states(nwa.num_states());
  for (StateId s = 0; s < nwa.num_states(); ++s) {
    NWAState copy = nwa.states()[s];
    for (WeightedTarget& e : copy.epsilons) e.target = perm[e.target];
    for (auto& [label, edges] : copy.transitions)
      for (WeightedTarget& e : edges) e.target = perm[e.target];
    states[perm[s]] = std::move(copy);
  }
  std::vector<StateId> starts;
  for (StateId s : nwa.start_states()) starts.push_back(perm[s]);
  return NWA(std::move(states), std::move(starts));
}

inline std::vector<StateId> random_permutation(std::mt19937& rng, size_t n) {
  std::vector<StateId> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);
  return perm;
}

// Numbers the states of acyclic NWAs by structure: two states get one number
// when their final weights are equal and their lists, read as multisets of
// (number of target, weight), are equal label by label. One numbering serves
// several NWAs.
class StructureNumbering {
 public:
  std::vector<size_t> number(const NWA& nwa) {
    std::vector<std::optional<size_t>> memo(nwa.num_states());
    std::vector<size_t> out;
    for (StateId s = 0; s < nwa.num_states(); ++s) out.push_back(of(nwa, s, memo));
    return out;
  }

 private:
  size_t of(const NWA& nwa, StateId s, std::vector<std::optional<size_t>>& memo) {
    if (memo[s]) return *memo[s];
    const NWAState& st = nwa.states()[s];
    auto list = [&](const std::vector<WeightedTarget>& edges) {
      std::vector<std::string> parts;
      for (const WeightedTarget& e : edges)
        parts.push_back(std::to_string(of(nwa, e.target, memo)) + "/" + e.weight.debug());
      std::sort(parts.begin(), parts.end());
      std::string text = "[";
      for (const std::string& p : parts) text += p + ",";
      return text + "]";
    };
    std::string key = st.final_weight ? "F" + st.final_weight->debug() : "-";
    key += "E" + list(st.epsilons);
    for (const auto& [label, edges] : st.transitions) key += "L" + std::to_string(label) + list(edges);
    auto [it, fresh] = ids_.try_emplace(key, ids_.size());
    memo[s] = it->second;
    return it->second;
  }

  std::map<std::string, size_t> ids_;
};

// For NWAs in which no two states have equal structure (canonical forms):
// whether a renumbering of states turns a into b, start lists included.
inline bool isomorphic(const NWA& a, const NWA& b) {
  if (a.num_states() != b.num_states() || a.start_states().size() != b.start_states().size())
    return false;
  StructureNumbering numbering;
  std::vector<size_t> na = numbering.number(a);
  std::vector<size_t> nb = numbering.number(b);
  for (size_t i = 0; i < a.start_states().size(); ++i)
    if (na[a.start_states()[i]] != nb[b.start_states()[i]]) return false;
  std::sort(na.begin(), na.end());
  std::sort(nb.begin(), nb.end());
  return na == nb;
}

}  // namespace zorvane::terminal_dwa::l2p::postprocess::testing
