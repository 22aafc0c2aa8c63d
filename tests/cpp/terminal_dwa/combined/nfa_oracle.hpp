// Brute force for lexers with epsilon edges: an independent subset
// construction of the NFA (the tokenizer's own stepping, no configuration
// machinery) gives a flat view on which the longest-match oracle
// (terminal_dwa/longest_match_oracle.hpp) runs every token from the subset
// state of every raw state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "terminal_dwa/longest_match_oracle.hpp"
#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"

namespace zorvane::terminal_dwa::testing {

using equivalence::FlatDfaState;
using equivalence::kNone;
using equivalence::TokenizerView;

// The full subset construction over all 256 bytes. Raw states that neither
// match nor can still reach a (masked) terminal are dropped, and a step that
// leaves none is dead; a set without possible futures has no edges (no byte
// can lead it to a match). Such states differ only in where a doomed walk
// dies, which no lexer run can observe.
struct SubsetView {
  TokenizerView view;
  std::vector<uint32_t> raw_to_view;
};

inline SubsetView subset_view(const lexer::Tokenizer& tok, const std::vector<bool>* mask) {
  auto keep = [&](uint64_t g) { return mask == nullptr || (g < mask->size() && (*mask)[g]); };
  auto active = [&](uint32_t s) {
    for (uint64_t g : tok.matched_terminals_iter(s)) {
      if (keep(g)) return true;
    }
    for (uint64_t g : tok.possible_future_terminals_iter(s)) {
      if (keep(g)) return true;
    }
    return false;
  };
  auto project = [&](const std::vector<uint32_t>& set) {
    const auto closed = tok.epsilon_closure_states(set);
    std::set<uint32_t> out;
    for (uint32_t s : closed) {
      if (active(s)) out.insert(s);
    }
    return std::vector<uint32_t>(out.begin(), out.end());
  };
  SubsetView out;
  std::map<std::vector<uint32_t>, uint32_t> ids;
  std::vector<std::vector<uint32_t>> sets;
  auto intern = [&](std::vector<uint32_t> set) {
    auto [it, fresh] = ids.emplace(set, static_cast<uint32_t>(sets.size()));
    if (fresh) sets.push_back(std::move(set));
    return it->second;
  };
  auto seed = [&](uint32_t q) {
    return intern(project({q}));
  };
  out.view.start = seed(0);
  for (uint32_t q = 0; q < tok.num_states(); ++q) out.raw_to_view.push_back(seed(q));
  std::vector<uint32_t> table;
  for (size_t i = 0; i < sets.size(); ++i) {
    FlatDfaState st;
    std::set<uint64_t> matched, futures;
    for (uint32_t s : sets[i]) {
      for (uint64_t g : tok.matched_terminals_iter(s)) {
        if (keep(g)) matched.insert(g);
      }
      for (uint64_t g : tok.possible_future_terminals_iter(s)) {
        if (keep(g)) futures.insert(g);
      }
    }
    st.matched_groups.assign(matched.begin(), matched.end());
    st.future_groups.assign(futures.begin(), futures.end());
    out.view.states.push_back(st);
    table.resize((i + 1) * 256, kNone);
    if (st.future_groups.empty()) continue;
    for (int b = 0; b < 256; ++b) {
      const auto stepped = tok.step_all(sets[i], static_cast<uint8_t>(b));
      auto next = project(std::vector<uint32_t>(stepped.begin(), stepped.end()));
      if (!next.empty()) table[i * 256 + b] = intern(std::move(next));
    }
  }
  out.view.transitions = std::make_shared<const std::vector<uint32_t>>(std::move(table));
  return out;
}

inline std::set<std::set<uint64_t>> partition_of(const artifact::ManyToOneIdMap& map) {
  std::set<std::set<uint64_t>> out;
  for (const auto& members : map.internal_to_originals) out.insert(std::set<uint64_t>(members.begin(), members.end()));
  return out;
}

// Raw states grouped by the oracle's records from their subset states.
inline std::set<std::set<uint64_t>> oracle_raw_partition(const SubsetView& sv, const std::vector<std::string>& tokens,
                                                  const std::vector<lexer::BitSet>& rows) {
  const LongestMatchOracle oracle(sv.view, &rows, false, /*positions=*/true);
  std::map<uint32_t, std::vector<std::string>> records;
  std::map<std::vector<std::string>, std::set<uint64_t>> by_behaviour;
  for (uint32_t q = 0; q < sv.raw_to_view.size(); ++q) {
    const uint32_t v = sv.raw_to_view[q];
    auto it = records.find(v);
    if (it == records.end()) {
      std::vector<std::string> key;
      for (const auto& t : tokens) key.push_back(oracle.from_state(v, t));
      it = records.emplace(v, std::move(key)).first;
    }
    by_behaviour[it->second].insert(q);
  }
  std::set<std::set<uint64_t>> out;
  for (auto& [k, v] : by_behaviour) out.insert(v);
  return out;
}

// Every class of `finer` lies inside one class of `coarser`.
template <class Set>
bool refines(const std::set<Set>& finer, const std::set<Set>& coarser) {
  return std::all_of(finer.begin(), finer.end(), [&](const Set& cls) {
    return std::any_of(coarser.begin(), coarser.end(), [&](const Set& c) {
      return std::includes(c.begin(), c.end(), cls.begin(), cls.end());
    });
  });
}

// Token classes must be sound (members answer alike from every raw state)
// and, with `exact`, exactly the oracle's classes.
inline void expect_token_classes_match(const SubsetView& sv, const std::vector<std::string>& tokens,
                                const std::vector<lexer::BitSet>& rows, const artifact::ManyToOneIdMap& map,
                                bool exact = true) {
  std::set<size_t> states(sv.raw_to_view.begin(), sv.raw_to_view.end());
  const auto expected = oracle_token_classes(
      sv.view, tokens, std::vector<size_t>(states.begin(), states.end()), &rows);
  std::set<std::vector<size_t>> got;
  for (const auto& members : map.internal_to_originals) got.insert(std::vector<size_t>(members.begin(), members.end()));
  if (exact) {
    EXPECT_EQ(got, expected);
  } else {
    EXPECT_TRUE(refines(got, expected)) << "token classes coarser than the oracle";
  }
}

// A trim lexer: every state matches or can still reach a terminal, and
// every state with a byte edge can still reach one. Lexers compiled from
// terminals are trim; a random one may keep states that can never match,
// and where a doomed walk dies is no behaviour (the oracle ignores it) but
// may still split classes.
inline bool trim(const lexer::Tokenizer& tok) {
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    auto it = tok.transitions_from(s);
    const bool futures = !tok.possible_future_terminals(s).is_empty();
    if (it.next() && !futures) return false;
    if (!futures && tok.matched_terminal_bitset(s).is_empty()) return false;
  }
  return true;
}

}  // namespace zorvane::terminal_dwa::testing
