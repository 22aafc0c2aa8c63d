// Random characterizations and the reference language of a characterization:
// the set of label words its entries spell out, built by plain recursion.
#pragma once

#include <map>
#include <random>
#include <set>
#include <vector>

#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/parser_dwa/templates/characterize/terminal_characterization.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_labels.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa::testing {

using characterize::MatcherList;
using characterize::StackMatcher;
using characterize::TerminalCharacterization;
using Word = std::vector<Label>;

// Every word spelled by a pop list (one label per matcher) followed by `tails`.
inline std::set<Word> spell(const MatcherList& pop, const std::set<Word>& tails) {
  std::set<Word> heads{{}};
  for (const auto& m : pop) {
    std::vector<Label> options;
    if (m.kind == StackMatcher::Kind::Any) options = {kDefaultLabel};
    if (m.kind == StackMatcher::Kind::State) options = {static_cast<Label>(m.state)};
    if (m.kind == StackMatcher::Kind::States)
      for (uint32_t s : m.states) options.push_back(static_cast<Label>(s));
    std::set<Word> next;
    for (const auto& h : heads)
      for (Label l : options) {
        auto w = h;
        w.push_back(l);
        next.insert(std::move(w));
      }
    heads = std::move(next);
  }
  std::set<Word> out;
  for (const auto& h : heads)
    for (const auto& t : tails) {
      auto w = h;
      w.insert(w.end(), t.begin(), t.end());
      out.insert(std::move(w));
    }
  return out;
}

inline std::set<Word> push_word(const std::vector<uint32_t>& pushes) {
  Word w;
  for (uint32_t s : pushes) w.push_back(push_label(s));
  return {w};
}

inline std::set<Word> nt_language(const TerminalCharacterization& c, uint32_t nt) {
  std::set<Word> out;
  for (const auto& e : c.nt_escapes)
    if (e.source_nonterminal == nt) out.merge(spell(e.pop, push_word(e.pushes)));
  for (const auto& r : c.nt_rereduces)
    if (r.source_nonterminal == nt && c.all_nts.contains(r.target_nonterminal))
      out.merge(spell(r.pop, nt_language(c, r.target_nonterminal)));
  return out;
}

inline std::set<Word> reference_language(const TerminalCharacterization& c) {
  std::set<Word> out;
  for (const auto& e : c.escapes) out.merge(spell(e.pop, push_word(e.pushes)));
  for (const auto& r : c.reduces)
    if (c.all_nts.contains(r.nonterminal)) out.merge(spell(r.pop, nt_language(c, r.nonterminal)));
  return out;
}

// Every word of an acyclic DFA (DEFAULT as a plain label).
inline std::set<Word> dfa_language(const finite_automata::unweighted_u32::dfa::DFA& d) {
  std::set<Word> out;
  std::vector<std::pair<StateId, Word>> stack{{d.start_state, {}}};
  while (!stack.empty()) {
    auto [s, w] = std::move(stack.back());
    stack.pop_back();
    if (s >= d.states.size()) continue;
    if (d.states[s].is_accepting) out.insert(w);
    for (const auto& [l, t] : d.states[s].transitions) {
      auto next = w;
      next.push_back(l);
      stack.emplace_back(t, std::move(next));
    }
  }
  return out;
}

// Re-reductions only go from a lower to a higher nonterminal, so no cycle.
inline TerminalCharacterization random_characterization(std::mt19937& rng, uint32_t symbols = 4) {
  auto matcher = [&]() {
    switch (rng() % 4) {
      case 0:
        return StackMatcher::any();
      case 1: {
        const uint32_t a = rng() % symbols;
        return StackMatcher::many({a, a + 1 + static_cast<uint32_t>(rng() % 2)});
      }
      default:
        return StackMatcher::single(rng() % symbols);
    }
  };
  auto pop = [&](size_t max) {
    MatcherList out;
    for (size_t n = rng() % (max + 1); n > 0; --n) out.push_back(matcher());
    return out;
  };
  auto pushes = [&]() {
    std::vector<uint32_t> out;
    for (size_t n = rng() % 3; n > 0; --n) out.push_back(rng() % symbols);
    return out;
  };
  TerminalCharacterization c;
  for (size_t n = rng() % 3; n > 0; --n) c.escapes.push_back({pop(2), pushes()});
  for (size_t n = rng() % 3; n > 0; --n) {
    MatcherList p = pop(1);
    p.insert(p.begin(), StackMatcher::single(rng() % symbols));
    if (rng() % 3 == 0) p.push_back(StackMatcher::any());
    c.reduces.push_back({std::move(p), static_cast<uint32_t>(rng() % 3)});
  }
  for (size_t n = rng() % 4; n > 0; --n) c.nt_escapes.push_back({static_cast<uint32_t>(rng() % 3), pop(2), pushes()});
  for (size_t n = rng() % 3; n > 0; --n) {
    const uint32_t from = rng() % 2;
    c.nt_rereduces.push_back({from, pop(2), from + 1 + static_cast<uint32_t>(rng() % (2 - from))});
  }
  if (rng() % 4 == 0) {
    c.canonicalize();
  } else {
    for (uint32_t nt = 0; nt < 3; ++nt)
      if (rng() % 4) c.all_nts.insert(nt);  // sometimes a nonterminal has no state
  }
  return c;
}

}  // namespace zorvane::parser_dwa::templates::compile_dfa::testing
