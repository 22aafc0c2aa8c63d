// The brute-force reference of the terminal DWA families and a reference L2P
// branch builder.
//
// Words of (raw lexer state, token): the token's bytes are run from the
// state; after at least one byte of the current terminal, a matched terminal
// may be completed strictly inside the token, after which lexing restarts at
// the lexer's start state (the next terminal must be allowed to follow the
// previous non-IGNORE terminal); at the end every matched or still possible
// terminal closes a word. IGNORE is transparent: it is dropped from words.
// The lexer takes each terminal's longest match: a terminal is not completed
// inside the token where the same lexeme matches it again on a later byte of
// the token. A match the token's own bytes cannot extend may end there, since
// later tokens may or may not extend it.
//
// The reference L2P builder gives a branch the words whose terminals are all
// active, as a word trie whose edge weights hold every (state, token) pair
// passing through them.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path.hpp"
#include "zorvane/terminal_dwa/families/families_driver.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::terminal_dwa::families::testing {

using Word = std::vector<uint32_t>;
using Words = std::set<Word>;

// Raw words (IGNORE kept) of `bytes` from `state`.
inline Words raw_words(const lexer::Tokenizer& tok, const classify::DisallowedFollowMap& disallowed,
                       std::optional<uint32_t> ignore, uint32_t state, std::span<const uint8_t> bytes) {
  Words out;
  const auto start_set = tok.epsilon_closure_states(std::vector<uint32_t>{0});
  // (states, position, word, bytes consumed since the last restart)
  std::function<void(std::vector<uint32_t>, size_t, Word&, bool)> walk = [&](std::vector<uint32_t> states,
                                                                              size_t pos, Word& word, bool moved) {
    if (states.empty()) return;
    auto last_real = [&]() -> std::optional<uint32_t> {
      for (size_t i = word.size(); i-- > 0;) {
        if (word[i] != ignore) return word[i];
      }
      return std::nullopt;
    };
    auto allowed = [&](uint32_t next) {
      if (next == ignore) return true;
      const auto prev = last_real();
      return !prev || classify::follow_allowed(&disallowed, *prev, next);
    };
    if (pos == bytes.size()) {
      std::set<uint32_t> ends;
      for (uint32_t s : states) {
        for (uint64_t t : tok.matched_terminals_iter(s)) ends.insert(static_cast<uint32_t>(t));
        for (uint64_t t : tok.possible_future_terminals_iter(s)) ends.insert(static_cast<uint32_t>(t));
      }
      for (uint32_t t : ends) {
        if (!allowed(t)) continue;
        word.push_back(t);
        out.insert(word);
        word.pop_back();
      }
      return;
    }
    if (moved) {
      std::set<uint32_t> done;
      for (uint32_t s : states) {
        for (uint64_t t : tok.matched_terminals_iter(s)) done.insert(static_cast<uint32_t>(t));
      }
      // Terminals that the rest of the token matches again in this lexeme.
      std::set<uint32_t> longer;
      auto ahead = states;
      for (size_t p = pos; p < bytes.size() && !ahead.empty(); ++p) {
        const auto next = tok.step_all(ahead, bytes[p]);
        ahead.assign(next.begin(), next.end());
        for (uint32_t s : ahead) {
          for (uint64_t t : tok.matched_terminals_iter(s)) longer.insert(static_cast<uint32_t>(t));
        }
      }
      for (uint32_t t : done) {
        if (!allowed(t) || longer.contains(t)) continue;
        word.push_back(t);
        walk(std::vector<uint32_t>(start_set.begin(), start_set.end()), pos, word, false);
        word.pop_back();
      }
    }
    const auto next = tok.step_all(states, bytes[pos]);
    walk(std::vector<uint32_t>(next.begin(), next.end()), pos + 1, word, true);
  };
  Word word;
  const auto first = tok.epsilon_closure_states(std::vector<uint32_t>{state});
  walk(std::vector<uint32_t>(first.begin(), first.end()), 0, word, false);
  return out;
}

inline Word without_ignore(const Word& w, std::optional<uint32_t> ignore) {
  Word out;
  for (uint32_t t : w) {
    if (t != ignore) out.push_back(t);
  }
  return out;
}

inline Words words(const lexer::Tokenizer& tok, const classify::DisallowedFollowMap& disallowed,
                   std::optional<uint32_t> ignore, uint32_t state, std::span<const uint8_t> bytes) {
  Words out;
  for (const auto& w : raw_words(tok, disallowed, ignore, state, bytes)) out.insert(without_ignore(w, ignore));
  return out;
}

// The words up to the fold of always-allowed tails: a last terminal that may
// follow the terminal before it in every grammar context tells the parser
// nothing, and the L2P build folds such tails into the word before them, so
// both sides are compared with them cut off.
inline Words without_always_allowed_tails(const Words& ws, const std::vector<std::vector<uint32_t>>& always) {
  Words out;
  for (Word w : ws) {
    while (w.size() >= 2 && w[w.size() - 2] < always.size() &&
           std::ranges::count(always[w[w.size() - 2]], w.back()) > 0) {
      w.pop_back();
    }
    out.insert(std::move(w));
  }
  return out;
}

// The reference L2P branch builder.
inline L2pBranchBuilder reference_l2p_builder() {
  return [](const L2pBranchRequest& rq) -> std::optional<LocalIdMapTerminalDwa> {
    const auto& tok = *rq.tokenizer;
    const uint32_t n = tok.num_states();
    const auto ignore = rq.ignore_terminal;
    std::vector<uint32_t> ids;
    for (const auto e : rq.vocab->entries()) ids.push_back(e.id);
    if (ids.empty()) return std::nullopt;
    // Trie of words: node -> label -> node, with (tsid -> tokens) per edge and final.
    struct Node {
      std::map<uint32_t, uint32_t> next;
      std::map<uint32_t, std::map<uint32_t, std::vector<uint32_t>>> edge_pairs;
      std::map<uint32_t, std::vector<uint32_t>> final_pairs;
    };
    std::vector<Node> nodes(1);
    for (uint32_t k = 0; k < ids.size(); ++k) {
      const auto bytes = *rq.vocab->get(ids[k]);
      for (uint32_t s = 0; s < n; ++s) {
        for (const auto& raw : raw_words(tok, *rq.disallowed_follows, ignore, s, bytes)) {
          bool active = true;
          for (uint32_t t : raw) active = active && t < rq.active_terminals->size() && (*rq.active_terminals)[t];
          if (!active) continue;
          uint32_t node = 0;
          for (uint32_t t : without_ignore(raw, ignore)) {
            auto it = nodes[node].next.find(t);
            uint32_t child;
            if (it == nodes[node].next.end()) {
              child = static_cast<uint32_t>(nodes.size());
              nodes[node].next[t] = child;
              nodes.emplace_back();
            } else {
              child = it->second;
            }
            auto& list = nodes[node].edge_pairs[t][s];
            if (list.empty() || list.back() != k) list.push_back(k);
            node = child;
          }
          auto& fin = nodes[node].final_pairs[s];
          if (fin.empty() || fin.back() != k) fin.push_back(k);
        }
      }
    }
    weighted_automata::DWA dwa;
    for (size_t i = 1; i < nodes.size(); ++i) dwa.add_state();
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      for (const auto& [label, child] : nodes[i].next) {
        dwa.add_transition(i, static_cast<int32_t>(label), child,
                           weight::Weight::from_per_tsid_token_sets(nodes[i].edge_pairs[label]));
      }
      if (!nodes[i].final_pairs.empty()) {
        dwa.set_final_weight(i, weight::Weight::from_per_tsid_token_sets(nodes[i].final_pairs));
      }
    }
    LocalIdMapTerminalDwa out;
    std::vector<uint32_t> states(n);
    for (uint32_t s = 0; s < n; ++s) states[s] = s;
    out.id_map.tokenizer_states =
        artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(states, states);
    std::vector<uint32_t> o2i(ids.back() + 1, artifact::kUnmapped);
    for (uint32_t k = 0; k < ids.size(); ++k) o2i[ids[k]] = k;
    out.id_map.vocab_tokens = artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(o2i, ids);
    out.dwa = std::move(dwa);
    return out;
  };
}

// The words a family accepts for (raw state, token).
inline void family_words(const MappedTerminalAutomaton& family, uint32_t state, uint32_t token, Words& out) {
  const auto& so = family.id_map.tokenizer_states.original_to_internal;
  const auto& to = family.id_map.vocab_tokens.original_to_internal;
  if (state >= so.size() || token >= to.size()) return;
  const uint32_t tsid = so[state], itok = to[token];
  if (tsid == artifact::kUnmapped || itok == artifact::kUnmapped) return;
  auto holds = [&](const weight::Weight& w) {
    if (w.is_full()) return true;
    const auto* set = w.token_set_for_tsid_ref(tsid);
    return set != nullptr && (*set)->contains(itok);
  };
  Word word;
  if (const auto* dwa = family.artifact.dwa()) {
    std::function<void(uint32_t)> walk = [&](uint32_t q) {
      const auto& st = dwa->states()[q];
      if (st.final_weight && holds(*st.final_weight)) out.insert(word);
      auto entries = st.transitions.entries();
      while (auto e = entries.next()) {
        if (!holds(*e->weight)) continue;
        word.push_back(static_cast<uint32_t>(e->label));
        walk(e->target);
        word.pop_back();
      }
    };
    walk(dwa->start_state());
    return;
  }
  const auto* nwa = family.artifact.nwa();
  std::function<void(uint32_t)> walk = [&](uint32_t q) {
    const auto& st = nwa->states()[q];
    if (st.final_weight && holds(*st.final_weight)) out.insert(word);
    for (const auto& e : st.epsilons) {
      if (holds(e.weight)) walk(e.target);
    }
    for (const auto& [label, edges] : st.transitions) {
      for (const auto& e : edges) {
        if (!holds(e.weight)) continue;
        word.push_back(static_cast<uint32_t>(label));
        walk(e.target);
        word.pop_back();
      }
    }
  };
  for (uint32_t s : nwa->start_states()) walk(s);
}

}  // namespace zorvane::terminal_dwa::families::testing
