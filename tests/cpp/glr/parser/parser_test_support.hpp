// Helpers of the parser tests: hand-built tables, grammar tables from the
// LALR builder, stack lists of a graph, and a membership oracle.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/parser/reference.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/glr/table/lalr.hpp"

namespace zorvane::glr::testing {

using Stacks = std::vector<std::vector<uint32_t>>;

inline ParserGSS gss_of(const Stacks& stacks) {
  std::vector<ParserGSS::Stack> pairs;
  for (const auto& s : stacks) pairs.emplace_back(s, TerminalsDisallowed());
  return ParserGSS::from_stacks(pairs);
}

// The stacks of a graph, sorted, accumulators dropped.
inline Stacks stacks_of(const ParserGSS& g) {
  Stacks out;
  for (auto& [s, a] : normalized_concrete_stacks(g)) out.push_back(s);
  return out;
}

// A table of `states` states over `terminals` terminals; cells and gotos
// are added by the caller.
struct TableBuilder {
  GLRTable table;
  std::vector<std::vector<std::pair<uint32_t, Action>>> cells;
  std::vector<std::vector<std::pair<uint32_t, ShiftTarget>>> gotos;

  TableBuilder(uint32_t states, uint32_t terminals) : cells(states), gotos(states) {
    table.num_states = states;
    table.num_terminals = terminals;
  }
  TableBuilder& cell(uint32_t state, uint32_t terminal, Action a) {
    cells[state].emplace_back(terminal, std::move(a));
    return *this;
  }
  TableBuilder& go(uint32_t state, uint32_t nonterminal, uint32_t target, bool replace = false) {
    gotos[state].emplace_back(nonterminal, ShiftTarget{target, replace});
    return *this;
  }
  GLRTable build() {
    GLRTable t = table;
    for (auto& c : cells) t.action.push_back(ActionRow::from_pairs(c));
    for (auto& g : gotos) t.goto_rows.push_back(GotoRow::from_pairs(g));
    t.rebuild_advance_rows_from_actions();
    t.rebuild_guarded_shift_index();
    return t;
  }
};

// A context-free grammar over terminals 0..T-1 and nonterminals 0..N-1 with
// start nonterminal 0; rules as (lhs, rhs) with rhs symbols encoded as
// terminal t -> t, nonterminal n -> T + n.
struct Cfg {
  uint32_t num_terminals = 0;
  uint32_t num_nonterminals = 0;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> rules;

  bool is_terminal(uint32_t sym) const { return sym < num_terminals; }

  // The LALR table (the builder's augmented rule S' -> S comes first).
  GLRTable lalr_table() const {
    std::vector<Rule> rs;
    uint32_t aug = num_nonterminals;
    rs.push_back(Rule{aug, {grammar::Symbol::nonterminal(0)}});
    for (const auto& [lhs, rhs] : rules) {
      Rule r{lhs, {}};
      for (uint32_t s : rhs) {
        r.rhs.push_back(is_terminal(s) ? grammar::Symbol::terminal(s)
                                       : grammar::Symbol::nonterminal(s - num_terminals));
      }
      rs.push_back(std::move(r));
    }
    std::vector<std::string> tn, nn;
    for (uint32_t i = 0; i < num_terminals; ++i) tn.push_back(fmt::format("t{}", i));
    for (uint32_t i = 0; i <= num_nonterminals; ++i) nn.push_back(fmt::format("N{}", i));
    AnalyzedGrammar g =
        AnalyzedGrammar::from_composed_rules(std::move(rs), num_terminals, tn, nn, aug);
    return build_lalr_table_impl(g, false);
  }

  // exact[A][i][j]: A derives w[i..j); prefix[A][i]: A derives w[i..n)
  // followed by anything (every nonterminal is assumed productive).
  struct Oracle {
    bool in_language;
    bool viable_prefix;
  };
  Oracle check(const std::vector<uint32_t>& w) const {
    size_t n = w.size();
    std::vector<std::vector<std::vector<char>>> exact(
        num_nonterminals, std::vector<std::vector<char>>(n + 1, std::vector<char>(n + 1, 0)));
    std::vector<std::vector<char>> prefix(num_nonterminals, std::vector<char>(n + 1, 0));
    auto sym_exact = [&](uint32_t s, size_t i, size_t j) -> bool {
      if (is_terminal(s)) return j == i + 1 && w[i] == s;
      return exact[s - num_terminals][i][j] != 0;
    };
    auto sym_prefix = [&](uint32_t s, size_t j) -> bool {
      if (j == n) return true;
      if (is_terminal(s)) return j + 1 == n && w[j] == s;
      return prefix[s - num_terminals][j] != 0;
    };
    bool changed = true;
    while (changed) {
      changed = false;
      for (const auto& [lhs, rhs] : rules) {
        for (size_t i = 0; i <= n; ++i) {
          // reach[j]: rhs[0..m) derives w[i..j).
          std::vector<char> reach(n + 1, 0);
          reach[i] = 1;
          bool pre = rhs.empty() && i == n;
          for (uint32_t s : rhs) {
            std::vector<char> next(n + 1, 0);
            for (size_t j = i; j <= n; ++j) {
              if (!reach[j]) continue;
              if (sym_prefix(s, j)) pre = true;
              for (size_t k = j; k <= n; ++k) {
                if (sym_exact(s, j, k)) next[k] = 1;
              }
            }
            reach = std::move(next);
          }
          if (reach[n]) pre = true;
          for (size_t j = i; j <= n; ++j) {
            if (reach[j] && !exact[lhs][i][j]) {
              exact[lhs][i][j] = 1;
              changed = true;
            }
          }
          if (pre && !prefix[lhs][i]) {
            prefix[lhs][i] = 1;
            changed = true;
          }
        }
      }
    }
    return {exact[0][0][n] != 0, prefix[0][0] != 0};
  }
};

}  // namespace zorvane::glr::testing
