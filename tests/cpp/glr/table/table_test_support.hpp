// Test helpers for the GLR table: grammars from rule text, and a small
// reference GLR recogniser that applies a table's actions to explicit stacks
// of states (one stack per branch), used to check that a built table accepts
// exactly the strings a grammar derives.
#pragma once

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "glr/analysis/grammar_text.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"

namespace zorvane::glr {
// gtest prints actions through this.
inline std::ostream& operator<<(std::ostream& os, const Action& a) { return os << a.debug(); }
}  // namespace zorvane::glr

namespace zorvane::glr::testing {

// Rules as text (grammar_text.hpp), start S (nonterminal 0), terminals
// 0..num_terminals-1 as one-byte literals.
inline AnalyzedGrammar analyzed(std::string_view text, uint32_t num_terminals) {
  grammar::GrammarDef def;
  def.rules = parse_rules(text);
  def.start = 0;
  for (uint32_t t = 0; t < num_terminals; ++t) {
    def.terminals.push_back(grammar::Terminal::literal(t, {static_cast<uint8_t>('a' + t)}));
  }
  return AnalyzedGrammar::from_grammar_def(def);
}

// The outcome of a recognition: accepted or not, or nullopt when a bound was
// hit (stack depth or branch count), so the caller can skip that case.
inline std::optional<bool> recognise(const GLRTable& table, const std::vector<uint32_t>& input,
                                     size_t max_depth = 64, size_t max_stacks = 4096) {
  using Stack = std::vector<uint32_t>;
  std::set<Stack> current{{0}};
  bool overflow = false;
  // Applies one (possibly reducing) closure step for terminal t; returns the
  // stacks after consuming t and whether some branch accepted.
  auto step = [&](uint32_t t, bool& accepted) {
    std::set<Stack> seen;
    std::vector<Stack> work(current.begin(), current.end());
    std::set<Stack> shifted;
    auto push_work = [&](Stack s) {
      if (s.size() > max_depth || seen.size() > max_stacks) {
        overflow = true;
        return;
      }
      if (seen.insert(s).second) work.push_back(std::move(s));
    };
    for (const Stack& s : work) seen.insert(s);
    auto apply_goto = [&](Stack s, uint32_t nonterminal) {
      if (s.empty()) return;
      const ShiftTarget* g = table.goto_rows[s.back()].get(nonterminal);
      if (g == nullptr) return;
      if (g->replace_top) s.pop_back();
      s.push_back(g->target);
      push_work(std::move(s));
    };
    auto reduce = [&](const Stack& s, uint32_t nonterminal, uint32_t pop) {
      if (pop >= s.size()) return;  // no exposed state below
      Stack r(s.begin(), s.end() - pop);
      apply_goto(std::move(r), nonterminal);
    };
    auto shift = [&](const Stack& s, uint32_t target, bool replace_top) {
      Stack r = s;
      if (replace_top) r.pop_back();
      r.push_back(target);
      shifted.insert(std::move(r));
    };
    for (size_t i = 0; i < work.size(); ++i) {
      const Stack s = work[i];
      const Action* a = table.action[s.back()].get(t);
      if (a == nullptr) continue;
      switch (a->kind()) {
        case ActionKind::Shift:
          shift(s, a->as<action::Shift>().target, a->as<action::Shift>().replace_top);
          break;
        case ActionKind::Reduce:
          reduce(s, a->as<action::Reduce>().nonterminal, a->as<action::Reduce>().pop);
          break;
        case ActionKind::Accept:
          accepted = true;
          break;
        case ActionKind::Split: {
          const auto& sp = a->as<action::Split>();
          if (sp.shift) shift(s, sp.shift->target, sp.shift->replace_top);
          for (const ReduceEntry& r : sp.reduces) reduce(s, r.nonterminal, r.pop);
          if (sp.accept) accepted = true;
          break;
        }
        case ActionKind::ReplaceShifts:
          for (uint32_t x : *a->as<action::ReplaceShifts>().states) shift(s, x, true);
          break;
        case ActionKind::StackShifts:
          for (const StackShift& ss : a->as<action::StackShifts>().shifts) {
            if (ss.pop > s.size()) continue;
            Stack r(s.begin(), s.end() - ss.pop);
            r.insert(r.end(), ss.pushes.begin(), ss.pushes.end());
            if (!r.empty()) shifted.insert(std::move(r));
          }
          break;
        case ActionKind::GuardedStackShifts:
          for (const GuardedStackShift& gs : a->as<action::GuardedStackShifts>().shifts) {
            bool holds = true;
            for (const StackShiftGuard& g : gs.guards) {
              holds = holds && g.pop < s.size() &&
                      std::find(g.states.begin(), g.states.end(), s[s.size() - 1 - g.pop]) != g.states.end();
            }
            if (!holds || gs.pop > s.size()) continue;
            Stack r(s.begin(), s.end() - gs.pop);
            r.insert(r.end(), gs.pushes.begin(), gs.pushes.end());
            if (!r.empty()) shifted.insert(std::move(r));
          }
          break;
        case ActionKind::Skip:
          shifted.insert(s);
          break;
        default:
          break;
      }
    }
    return shifted;
  };
  for (uint32_t t : input) {
    bool accepted = false;
    current = step(t, accepted);
    if (overflow) return std::nullopt;
    if (current.empty()) return false;
  }
  bool accepted = false;
  step(kEndOfInput, accepted);
  if (overflow) return std::nullopt;
  return accepted;
}

inline std::vector<uint32_t> word(std::string_view s) {
  std::vector<uint32_t> out;
  for (char c : s) out.push_back(static_cast<uint32_t>(c - 'a'));
  return out;
}

// Every string over `num_terminals` letters up to `max_len`.
inline std::vector<std::string> all_strings(uint32_t num_terminals, size_t max_len) {
  std::vector<std::string> out{""};
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() == max_len) continue;
    for (uint32_t t = 0; t < num_terminals; ++t) out.push_back(out[i] + static_cast<char>('a' + t));
  }
  return out;
}

// A random grammar over S, A, B and terminals a, b, c in the rule text that
// `analyzed` reads; S always has a terminal-only first alternative.
inline std::string random_grammar(std::mt19937& rng) {
  const char* nts = "SAB";
  std::uniform_int_distribution<int> n_alts(1, 3), len(0, 3), pick(0, 5), nt(0, 2);
  std::string text;
  for (int a = 0; a < 3; ++a) {
    if (!text.empty()) text += "; ";
    text += std::string(1, nts[a]) + " ->";
    const int alts = n_alts(rng);
    for (int k = 0; k < alts; ++k) {
      if (k > 0) text += " |";
      const int l = len(rng);
      // Mostly non-empty alternatives; at least one terminal-only one for S.
      for (int i = 0; i < l; ++i) {
        const int p = pick(rng);
        text += ' ';
        text += p < 3 ? static_cast<char>('a' + p) : nts[nt(rng)];
      }
      if (l == 0 && a == 0 && k == 0) text += " a";
    }
  }
  return text;
}

}  // namespace zorvane::glr::testing
