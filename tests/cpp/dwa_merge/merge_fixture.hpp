// Random partitions for the merge tests: local id maps over a small universe
// of lexer states and tokens, random acyclic terminal DWAs over the local
// ids, and the oracle that reads every input and every merged automaton back
// on the original ids.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zorvane/dwa_merge/merge.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/weighted_automata/determinize.hpp"

namespace zorvane::dwa_merge::testing {

using artifact::InternalIdMap;
using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using weighted_automata::DWA;
using weighted_automata::Label;

struct Universe {
  uint32_t states = 6;
  uint32_t tokens = 12;
  int labels = 3;
  size_t max_word = 3;
};

inline bool holds(const Weight& w, uint32_t tsid, uint32_t token) {
  if (w.is_full()) return true;
  return w.tokens_for_tsid(tsid).contains(token);
}

// Every state mapped into one of up to `classes` classes; tokens with
// owned[t] mapped into one of up to `token_classes` classes.
inline InternalIdMap random_map(std::mt19937& rng, const Universe& u, const std::vector<bool>& owned,
                                uint32_t classes, uint32_t token_classes) {
  InternalIdMap m;
  std::vector<uint32_t> states(u.states);
  for (auto& s : states) s = rng() % classes;
  m.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(states), classes);
  std::vector<uint32_t> tokens(u.tokens, kUnmapped);
  for (uint32_t t = 0; t < u.tokens; ++t)
    if (owned[t]) tokens[t] = rng() % token_classes;
  m.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(tokens), token_classes);
  return m;
}

inline Weight random_weight(std::mt19937& rng, uint32_t tsids, uint32_t tokens, bool non_empty) {
  if (rng() % 12 == 0) return Weight::all();
  for (;;) {
    std::map<uint32_t, std::vector<uint32_t>> items;
    for (uint32_t s = 0; s < tsids; ++s) {
      if (rng() % 2) continue;
      std::vector<uint32_t> set;
      for (uint32_t t = 0; t < tokens; ++t)
        if (rng() % 2) set.push_back(t);
      if (!set.empty()) items[s] = set;
    }
    Weight w = Weight::from_per_tsid_token_sets(items);
    if (!non_empty || !w.is_empty() || tsids == 0 || tokens == 0) return w;
  }
}

// An acyclic DWA over the map's local ids: edges go to higher states.
inline DWA random_dwa(std::mt19937& rng, const Universe& u, const InternalIdMap& m) {
  const uint32_t tsids = m.tokenizer_states.num_internal();
  const uint32_t tokens = static_cast<uint32_t>(m.num_internal_tokens());
  DWA dwa;
  const uint32_t n = 1 + rng() % 4;
  while (dwa.num_states() < n) dwa.add_state();
  for (uint32_t s = 0; s < n; ++s) {
    if (rng() % 3 != 0) dwa.set_final_weight(s, random_weight(rng, tsids, tokens, false));
    if (s + 1 == n) continue;
    for (Label l = 0; l < u.labels; ++l) {
      if (rng() % 3 == 0) continue;
      const uint32_t target = s + 1 + rng() % (n - s - 1);
      dwa.add_transition(s, l, target, random_weight(rng, tsids, tokens, false));
    }
  }
  return dwa;
}

// Start --label--> accepting state with the full final weight.
inline DWA random_immediate_dwa(std::mt19937& rng, const Universe& u, const InternalIdMap& m) {
  const uint32_t tsids = m.tokenizer_states.num_internal();
  const uint32_t tokens = static_cast<uint32_t>(m.num_internal_tokens());
  DWA dwa;
  const auto accept = dwa.add_state();
  dwa.set_final_weight(accept, Weight::all());
  bool any = false;
  for (Label l = 0; l < u.labels; ++l) {
    if (rng() % 3 == 0 && (any || l + 1 < u.labels)) continue;
    dwa.add_transition(0, l, accept, random_weight(rng, tsids, tokens, true));
    any = true;
  }
  return dwa;
}

enum class Domains { Disjoint, Overlapping };

// Which tokens each of `n` inputs maps.
inline std::vector<std::vector<bool>> random_domains(std::mt19937& rng, const Universe& u, size_t n,
                                                     Domains domains) {
  std::vector<std::vector<bool>> owned(n, std::vector<bool>(u.tokens, false));
  for (uint32_t t = 0; t < u.tokens; ++t) {
    if (domains == Domains::Disjoint) {
      const uint32_t owner = rng() % (n + 1);  // n: nobody
      if (owner < n) owned[owner][t] = true;
    } else {
      for (size_t i = 0; i < n; ++i) owned[i][t] = rng() % 5 < 3;
    }
  }
  return owned;
}

inline std::vector<std::vector<Label>> all_words(const Universe& u) {
  std::vector<std::vector<Label>> words{{}};
  for (size_t k = 0; k < words.size(); ++k) {
    if (words[k].size() == u.max_word) continue;
    for (Label l = 0; l < u.labels; ++l) {
      auto w = words[k];
      w.push_back(l);
      words.push_back(std::move(w));
    }
  }
  return words;
}

inline std::string word_text(const std::vector<Label>& w) {
  std::string out = "[";
  for (size_t i = 0; i < w.size(); ++i) out += (i ? "," : "") + std::to_string(w[i]);
  return out + "]";
}

// Empty when, for every (lexer state, token) and every word, the merged
// automaton (read through `global`) accepts exactly when some input does
// (read through its own map); else the first difference.
inline std::string compare_with_inputs(const std::vector<LocalIdMapTerminalDwa>& inputs, const DWA& merged,
                                       const InternalIdMap& global, const Universe& u) {
  for (const auto& word : all_words(u)) {
    std::vector<Weight> local;
    for (const auto& in : inputs) local.push_back(in.dwa.eval_word(word));
    const Weight got_weight = merged.eval_word(word);
    for (uint32_t s = 0; s < u.states; ++s) {
      for (uint32_t t = 0; t < u.tokens; ++t) {
        bool expected = false;
        for (size_t i = 0; i < inputs.size(); ++i) {
          const uint32_t ls = inputs[i].id_map.tokenizer_states.original_to_internal[s];
          const auto& lt = inputs[i].id_map.vocab_tokens.original_to_internal;
          if (ls == kUnmapped || t >= lt.size() || lt[t] == kUnmapped) continue;
          expected |= holds(local[i], ls, lt[t]);
        }
        const uint32_t gs = global.tokenizer_states.original_to_internal[s];
        const auto& gt = global.vocab_tokens.original_to_internal;
        const bool mapped = gs != kUnmapped && t < gt.size() && gt[t] != kUnmapped;
        const bool got = mapped && holds(got_weight, gs, gt[t]);
        if (got != expected) {
          return "state " + std::to_string(s) + " token " + std::to_string(t) + " word " + word_text(word) +
                 (expected ? ": inputs accept, merged does not" : ": merged accepts, inputs do not");
        }
      }
    }
  }
  return "";
}

template <class F>
std::string invariant_message(F&& f) {
  try {
    f();
  } catch (const invariant::InternalInvariantViolation& e) {
    return e.message;
  }
  return "<no failure>";
}

}  // namespace zorvane::dwa_merge::testing
