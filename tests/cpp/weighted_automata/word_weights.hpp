// Brute-force word weights of small acyclic NWAs and DWAs, and random small
// automata to feed them: the reference that determinisation, minimisation and
// epsilon elimination are checked against.
//
// The word weight of a word is the union, over every accepting path reading
// it, of the intersection of the path's weights (epsilon edges included) and
// the final weight of its last state. `nwa_word_weights` walks every path from
// every start state (exponential, so only for small automata) and keeps the
// words whose weight is not empty; `dwa_word_weights` does the same for a DWA
// from its start state. `describe_word_weight_difference` compares two such
// listings and names the first word that differs, for readable failures.
//
// Edges to ids past the state list are dead ends here, as they are for the
// algorithms. The walk refuses cycles (it would not end) by bounding the path
// length at the state count plus one and failing the test past it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::weighted_automata::testing {

using Word = std::vector<Label>;
// Only words with a non-empty weight are listed.
using WordWeights = std::map<Word, Weight>;

inline std::string word_text(const Word& word) {
  std::string out = "[";
  for (size_t i = 0; i < word.size(); ++i) out += (i ? ", " : "") + std::to_string(word[i]);
  return out + "]";
}

namespace detail {

inline void add_word(WordWeights& out, const Word& word, const Weight& w) {
  if (w.is_empty()) return;
  auto [it, fresh] = out.try_emplace(word, w);
  if (!fresh) it->second = Weight::union_(it->second, w);
}

inline void walk_nwa(const NWA& nwa, StateId s, const Weight& acc, Word& word, size_t steps,
                     WordWeights& out) {
  if (s >= nwa.num_states() || acc.is_empty()) return;
  if (steps > nwa.num_states() + 1) {
    ADD_FAILURE() << "word-weight walk found a cycle";
    return;
  }
  const NWAState& st = nwa.states()[s];
  if (st.final_weight) add_word(out, word, Weight::intersection(acc, *st.final_weight));
  for (const auto& [t, w] : st.epsilons)
    walk_nwa(nwa, t, Weight::intersection(acc, w), word, steps + 1, out);
  for (const auto& [label, edges] : st.transitions) {
    word.push_back(label);
    for (const auto& [t, w] : edges)
      walk_nwa(nwa, t, Weight::intersection(acc, w), word, steps + 1, out);
    word.pop_back();
  }
}

inline void walk_dwa(const DWA& dwa, StateId s, const Weight& acc, Word& word, WordWeights& out) {
  if (s >= dwa.num_states() || acc.is_empty()) return;
  if (word.size() > dwa.num_states() + 1) {
    ADD_FAILURE() << "word-weight walk found a cycle";
    return;
  }
  const DWAState& st = dwa.states()[s];
  if (st.final_weight) add_word(out, word, Weight::intersection(acc, *st.final_weight));
  for (const auto& [label, edge] : st.transitions.deref()) {
    word.push_back(label);
    walk_dwa(dwa, edge.target, Weight::intersection(acc, edge.weight), word, out);
    word.pop_back();
  }
}

}  // namespace detail

inline WordWeights nwa_word_weights(const NWA& nwa) {
  WordWeights out;
  Word word;
  for (StateId s : nwa.start_states()) detail::walk_nwa(nwa, s, Weight::all(), word, 0, out);
  return out;
}

inline WordWeights dwa_word_weights(const DWA& dwa) {
  WordWeights out;
  Word word;
  detail::walk_dwa(dwa, dwa.start_state(), Weight::all(), word, out);
  return out;
}

// nullopt when both list the same words with equal weights; otherwise the
// first differing word with both weights.
inline std::optional<std::string> describe_word_weight_difference(const WordWeights& expected,
                                                                  const WordWeights& actual) {
  auto e = expected.begin();
  auto a = actual.begin();
  while (e != expected.end() || a != actual.end()) {
    if (a == actual.end() || (e != expected.end() && e->first < a->first))
      return "word " + word_text(e->first) + ": expected " + e->second.debug() + ", got empty";
    if (e == expected.end() || a->first < e->first)
      return "word " + word_text(a->first) + ": expected empty, got " + a->second.debug();
    if (!(e->second == a->second))
      return "word " + word_text(e->first) + ": expected " + e->second.debug() + ", got " +
             a->second.debug();
    ++e;
    ++a;
  }
  return std::nullopt;
}

// ---- random small automata ----

struct RandomAutomatonShape {
  uint32_t states = 6;
  int32_t labels = 3;          // labels are drawn from [0, labels)
  uint32_t tsids = 3;          // TSIDs of random weights: [0, tsids)
  uint32_t tokens = 4;         // tokens of random weights: [0, tokens)
  double edge_chance = 0.35;   // per (source, later target, label)
  double epsilon_chance = 0.0; // per (source, later target)
  double final_chance = 0.4;
  uint32_t max_starts = 2;     // 0..max_starts start states, repeats allowed
};

// Draws weights over a small universe. A third of the draws reuse a weight
// already handed out (so transitions share identities), some are the full
// weight, and some are equal copies with an identity of their own, so code
// keyed by identity meets both cases.
class RandomWeights {
 public:
  RandomWeights(std::mt19937& rng, uint32_t tsids, uint32_t tokens)
      : rng_(rng), tsids_(tsids), tokens_(tokens) {}

  Weight fresh() {
    std::map<uint32_t, std::vector<uint32_t>> items;
    for (uint32_t t = 0; t < tsids_; ++t)
      for (uint32_t k = 0; k < tokens_; ++k)
        if (coin(0.55)) items[t].push_back(k);
    return Weight::from_per_tsid_token_sets(items);
  }

  Weight next() {
    if (!palette_.empty() && coin(0.33)) return palette_[pick(palette_.size())];
    if (coin(0.08)) return Weight::all();
    Weight w = fresh();
    if (coin(0.1) && !w.is_empty()) w = weight::finalize_weight_map_artifact_local(w.run_map());
    palette_.push_back(w);
    return w;
  }

  bool coin(double p) { return std::bernoulli_distribution(p)(rng_); }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937& rng_;
  uint32_t tsids_;
  uint32_t tokens_;
  std::vector<Weight> palette_;
};

// An acyclic NWA: every edge goes from a state to a later one.
inline NWA random_acyclic_nwa(std::mt19937& rng, const RandomAutomatonShape& shape) {
  RandomWeights weights(rng, shape.tsids, shape.tokens);
  NWA nwa;
  for (uint32_t i = 0; i < shape.states; ++i) nwa.add_state();
  for (StateId s = 0; s < shape.states; ++s) {
    for (StateId t = s + 1; t < shape.states; ++t) {
      for (Label l = 0; l < shape.labels; ++l)
        if (weights.coin(shape.edge_chance)) nwa.add_transition(s, l, t, weights.next());
      if (weights.coin(shape.epsilon_chance)) nwa.add_epsilon(s, t, weights.next());
    }
    if (weights.coin(shape.final_chance)) nwa.set_final_weight(s, weights.next());
  }
  std::vector<StateId> starts;
  uint32_t n_starts = static_cast<uint32_t>(weights.pick(shape.max_starts + 1));
  for (uint32_t i = 0; i < n_starts && shape.states > 0; ++i)
    starts.push_back(static_cast<StateId>(weights.pick(std::max<uint32_t>(1, shape.states / 2))));
  nwa.set_start_states(std::move(starts));
  return nwa;
}

// An acyclic DWA: at most one edge per (state, label), always to a later
// state; start state 0.
inline DWA random_acyclic_dwa(std::mt19937& rng, const RandomAutomatonShape& shape) {
  RandomWeights weights(rng, shape.tsids, shape.tokens);
  DWA dwa;
  for (uint32_t i = 1; i < shape.states; ++i) dwa.add_state();
  for (StateId s = 0; s + 1 < shape.states; ++s) {
    for (Label l = 0; l < shape.labels; ++l)
      if (weights.coin(shape.edge_chance * 2)) {
        StateId t = s + 1 + static_cast<StateId>(weights.pick(shape.states - s - 1));
        dwa.add_transition(s, l, t, weights.next());
      }
  }
  for (StateId s = 0; s < shape.states; ++s)
    if (weights.coin(shape.final_chance)) dwa.set_final_weight(s, weights.next());
  return dwa;
}

}  // namespace zorvane::weighted_automata::testing
