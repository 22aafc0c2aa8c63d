// Builds the ordinary L2P terminal NWA for a lexer and a small vocabulary
// (every raw lexer state its own tokenizer-state class, every token its own
// internal id), determinises it, and reads back the terminal sequences the
// automaton gives each (state, token); the reference lexes every token from
// every state by brute force.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/compiler/possible_matches/possible_matches_computer.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/terminal_coloring.hpp"
#include "zorvane/terminal_dwa/l2p/nwa_builder/trie_walk.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"
#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/determinize.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::terminal_dwa::testing {

namespace nwa_builder = l2p::nwa_builder;

using Sequence = std::vector<uint32_t>;
// Terminal sequence -> the (TSID, token) pairs that produce it.
using SequenceWeights = std::map<Sequence, weight::Weight>;

struct NwaBuildSetup {
  const lexer::Tokenizer* tokenizer = nullptr;
  std::vector<std::string> tokens;  // distinct, non-empty; token id = index
  std::optional<uint32_t> ignore_terminal;
  bool coloring_active = false;
  classify::TerminalColoring coloring;
  std::vector<uint8_t> active;  // one per terminal
  bool flat_table = false;      // hand the walk a dense transition table
};

struct BuiltNwa {
  weighted_automata::NWA nwa;
  nwa_builder::TerminalDwaBuildProfile profile;
};

inline artifact::InternalIdMap identity_id_map(uint32_t states, uint32_t tokens) {
  std::vector<uint32_t> s(states), t(tokens);
  for (uint32_t i = 0; i < states; ++i) s[i] = i;
  for (uint32_t i = 0; i < tokens; ++i) t[i] = i;
  artifact::InternalIdMap map;
  map.tokenizer_states = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(s), states);
  map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(t), tokens);
  return map;
}

inline vocab::VocabPrefixTree tree_of(const std::vector<std::string>& tokens) {
  std::vector<vocab::PrefixTreeEntry> entries;
  for (size_t i = 0; i < tokens.size(); ++i) {
    entries.emplace_back(i, std::vector<uint8_t>(tokens[i].begin(), tokens[i].end()));
  }
  return vocab::VocabPrefixTree::build_owned(std::move(entries));
}

// Final state 0 with the full final weight, start state 1, roots seeded for
// every raw state, then the trie walk.
inline BuiltNwa build_terminal_nwa(const NwaBuildSetup& setup) {
  const lexer::Tokenizer& tok = *setup.tokenizer;
  BuiltNwa out;
  out.nwa.add_state();
  out.nwa.add_state();
  out.nwa.set_final_weight(0, weight::Weight::all());
  out.nwa.set_start_states({1});
  const auto ids = identity_id_map(tok.num_states(), static_cast<uint32_t>(setup.tokens.size()));
  const auto roots = nwa_builder::seed_root_nodes_inner(tok, out.nwa, 1, ids, std::nullopt);
  const auto tree = tree_of(setup.tokens);
  compiler::possible_matches::PossibleMatchesComputer pm(tok);
  std::vector<uint32_t> flat;
  if (setup.flat_table) {
    for (uint32_t s = 0; s < tok.num_states(); ++s) {
      const auto row = tok.transition_row(s);
      flat.insert(flat.end(), row.begin(), row.end());
    }
  }
  std::optional<std::span<const uint32_t>> table;
  if (setup.flat_table) table = std::span<const uint32_t>(flat);
  out.profile = nwa_builder::build_nwa_via_trie_walk(tok, setup.coloring, setup.coloring_active,
                                                     setup.ignore_terminal, out.nwa, 0, tok.num_states(), tree.root,
                                                     roots, pm, table, setup.active);
  return out;
}

// Every word of the determinised automaton with its weight (the automaton is
// acyclic, so the walk ends).
inline SequenceWeights words_of(const weighted_automata::NWA& nwa) {
  auto dwa = weighted_automata::determinize(nwa);
  if (!dwa) {
    ADD_FAILURE() << "determinize failed: " << dwa.error().message();
    return {};
  }
  SequenceWeights out;
  struct Item {
    uint32_t state;
    Sequence word;
    weight::Weight w;
  };
  std::vector<Item> stack{{dwa->start_state(), {}, weight::Weight::all()}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const auto& state = dwa->states()[item.state];
    if (state.final_weight) {
      weight::Weight w = weight::Weight::intersection(item.w, *state.final_weight);
      if (!w.is_empty()) out[item.word] = w;
    }
    for (const auto& [label, edge] : state.transitions.deref()) {
      weight::Weight w = weight::Weight::intersection(item.w, edge.weight);
      if (w.is_empty()) continue;
      Sequence word = item.word;
      word.push_back(static_cast<uint32_t>(label));
      stack.push_back({edge.target, std::move(word), std::move(w)});
    }
  }
  return out;
}

// The reference: each terminal takes its longest match inside the token and
// the lexer restarts after it; a token ends with a terminal completed exactly
// at its end or still possible from a state the lexer stands in at the end.
// An ignore terminal after the first terminal leaves no label.
class LexingOracle {
 public:
  LexingOracle(const lexer::Tokenizer& tok, std::optional<uint32_t> ignore, const std::vector<uint8_t>& active)
      : tok_(tok), ignore_(ignore), active_(active) {}

  SequenceWeights all(const std::vector<std::string>& tokens) const {
    std::map<Sequence, std::map<uint32_t, std::vector<uint32_t>>> pairs;
    for (uint32_t s = 0; s < tok_.num_states(); ++s) {
      for (uint32_t k = 0; k < tokens.size(); ++k) {
        std::set<Sequence> seqs;
        lex(tokens[k], s, 0, {}, true, seqs);
        for (const auto& seq : seqs) pairs[seq][s].push_back(k);
      }
    }
    SequenceWeights out;
    for (auto& [seq, per_tsid] : pairs) out[seq] = weight::Weight::from_per_tsid_token_sets(per_tsid);
    return out;
  }

 private:
  bool active(uint64_t t) const { return t < active_.size() && active_[t] != 0; }

  void push(Sequence& seq, uint32_t t, bool at_root) const {
    if (ignore_ == t && !at_root) return;
    seq.push_back(t);
  }

  void lex(const std::string& token, uint32_t start, size_t pos, Sequence seq, bool at_root,
           std::set<Sequence>& out) const {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(token.data()) + pos, token.size() - pos);
    const auto run = tok_.execute_from_state(bytes, start);
    for (uint32_t e : run.end_states) {
      for (uint64_t f : tok_.possible_future_terminals_iter(e)) {
        if (!active(f)) continue;
        Sequence next = seq;
        push(next, static_cast<uint32_t>(f), at_root);
        out.insert(std::move(next));
      }
    }
    std::set<std::pair<uint32_t, size_t>> seen;
    for (const auto& m : run.matches) {
      if (!active(m.id) || !seen.emplace(m.id, m.width).second) continue;
      Sequence next = seq;
      push(next, m.id, at_root);
      if (pos + m.width == token.size()) {
        out.insert(std::move(next));
      } else {
        lex(token, 0, pos + m.width, std::move(next), false, out);
      }
    }
  }

  const lexer::Tokenizer& tok_;
  std::optional<uint32_t> ignore_;
  const std::vector<uint8_t>& active_;
};

// "" when equal, else the first differing sequence with both weights.
inline std::string diff(const SequenceWeights& got, const SequenceWeights& want) {
  auto show = [](const Sequence& s) {
    std::string out = "[";
    for (uint32_t t : s) out += std::to_string(t) + " ";
    return out + "]";
  };
  for (const auto& [seq, w] : want) {
    auto it = got.find(seq);
    if (it == got.end()) return "missing " + show(seq) + " " + w.debug();
    if (!(it->second == w)) return "differs " + show(seq) + " got " + it->second.debug() + " want " + w.debug();
  }
  for (const auto& [seq, w] : got) {
    if (!want.contains(seq)) return "extra " + show(seq) + " " + w.debug();
  }
  return "";
}

}  // namespace zorvane::terminal_dwa::testing
