// Runs the residual road on a lexer and a token list the way the kernel
// does (byte classes, projection, minimisation, backward classification,
// sparse rows), and checks the rows against the brute-force run of every
// token through the lexer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_projection.hpp"

namespace zorvane::terminal_dwa::l1::projected::residual_testing {

inline std::vector<uint32_t> transition_table_of(const lexer::Tokenizer& tok) {
  std::vector<uint32_t> table(size_t{tok.num_states()} * 256);
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    lexer::TransitionRow row;
    tok.fill_transition_row(s, row);
    std::copy(row.begin(), row.end(), table.begin() + size_t{s} * 256);
  }
  return table;
}

struct Pipeline {
  std::vector<std::string> unique;          // distinct tokens, sorted
  std::map<std::string, uint32_t> index;    // token -> unique index
  std::vector<uint8_t> relevant, reps;
  std::array<uint8_t, 256> byte_rep{};
  std::vector<uint32_t> table;
  ResidualProjection projection;
  ResidualTokenClasses classes;
  SparseTerminalRows rows;
  size_t roots_configurations = 0;
};

// Distinct reversed-suffix nodes, level by level, parents first.
inline void reverse_trie_of(const std::vector<std::string>& tokens, std::vector<uint32_t>& parent,
                            std::vector<uint8_t>& byte, std::vector<uint32_t>& token_node) {
  std::map<std::string, uint32_t> node_of = {{"", 0}};
  parent = {0xFFFFFFFFu};
  byte = {0};
  size_t longest = 0;
  for (const auto& t : tokens) longest = std::max(longest, t.size());
  for (size_t d = 1; d <= longest; ++d) {
    std::set<std::string> level;
    for (const auto& t : tokens) {
      if (t.size() >= d) level.insert(t.substr(t.size() - d));
    }
    for (const auto& suffix : level) {
      node_of[suffix] = static_cast<uint32_t>(parent.size());
      parent.push_back(node_of.at(suffix.substr(1)));
      byte.push_back(static_cast<uint8_t>(suffix[0]));
    }
  }
  token_node.clear();
  for (const auto& t : tokens) token_node.push_back(node_of.at(t));
}

inline Pipeline run_pipeline(const lexer::Tokenizer& tok, const std::vector<uint8_t>& active,
                             const std::vector<std::string>& tokens, bool grouped, bool direct,
                             const artifact::ManyToOneIdMap* state_map, bool skip_unmapped,
                             const ResidualClassifyOptions& options, bool trie, size_t threshold = SIZE_MAX,
                             size_t max_states = 2000000) {
  Pipeline p;
  std::set<std::string> distinct(tokens.begin(), tokens.end());
  p.unique.assign(distinct.begin(), distinct.end());
  for (uint32_t i = 0; i < p.unique.size(); ++i) p.index[p.unique[i]] = i;
  std::set<uint8_t> bytes;
  for (const auto& t : p.unique) bytes.insert(t.begin(), t.end());
  p.relevant.assign(bytes.begin(), bytes.end());
  p.table = transition_table_of(tok);
  // Byte classes: bytes whose columns agree in every state.
  std::map<std::vector<uint32_t>, uint8_t> rep_of_column;
  for (uint8_t b : p.relevant) {
    std::vector<uint32_t> col(tok.num_states());
    for (uint32_t s = 0; s < tok.num_states(); ++s) col[s] = p.table[size_t{s} * 256 + b];
    auto [it, inserted] = rep_of_column.emplace(col, b);
    if (inserted) p.reps.push_back(b);
    p.byte_rep[b] = it->second;
  }
  ResidualProjectionInput in;
  in.partition = "test";
  in.tokenizer = &tok;
  in.active_terminal_flags = active;
  in.transition_table = p.table;
  in.tokenizer_state_map = state_map;
  in.skip_unmapped_states = skip_unmapped;
  in.representative_bytes = p.reps;
  in.byte_representative = p.byte_rep;
  in.relevant_bytes = p.relevant;
  in.switch_threshold = threshold;
  in.max_states = max_states;
  in.try_direct = direct;
  in.grouped_minimize = grouped;
  p.projection = project_residual_machine(in);
  p.roots_configurations = p.projection.roots_configurations;
  if (p.projection.outcome != ResidualProjectionOutcome::Rows) return p;
  std::vector<std::span<const uint8_t>> spans;
  for (const auto& t : p.unique) spans.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  std::vector<uint32_t> parent, node, token_node;
  std::vector<uint8_t> node_byte;
  std::optional<ReverseTrieView> view;
  if (trie) {
    reverse_trie_of(p.unique, parent, node_byte, token_node);
    view = ReverseTrieView{parent, node_byte, token_node};
  }
  p.classes = classify_residual_tokens(p.projection.minimized, spans, view, options);
  const Projected& sc = *p.projection.scanner;
  p.rows = sparse_terminal_rows(p.projection.roots, p.classes, sc.active_terminals(), sc.active_terminal_groups(),
                                p.projection.minimized.class_count);
  return p;
}

// The active terminals matched or still possible after `token` from `state`.
inline std::set<uint32_t> oracle_cell(const lexer::Tokenizer& tok, const std::vector<uint8_t>& active,
                                      uint32_t state, const std::string& token) {
  const auto closure = tok.singleton_epsilon_closure(state);
  lexer::StateIdList cur(closure.begin(), closure.end());
  for (char c : token) {
    cur = tok.step_all(std::span<const uint32_t>(cur.data(), cur.size()), static_cast<uint8_t>(c));
    if (cur.empty()) break;
  }
  std::set<uint32_t> out;
  for (uint32_t s : cur) {
    for (const auto* set : {&tok.matched_terminal_bitset(s), &tok.possible_future_terminals(s)}) {
      for (uint64_t t : set->iter()) {
        if (t < active.size() && active[t] != 0) out.insert(static_cast<uint32_t>(t));
      }
    }
  }
  return out;
}

inline void expect_rows_match_oracle(const lexer::Tokenizer& tok, const std::vector<uint8_t>& active,
                                     const Pipeline& p, size_t stride) {
  size_t mismatches = 0;
  for (uint32_t s = 0; s < tok.num_states(); s += static_cast<uint32_t>(stride)) {
    const auto& row = p.rows.terminal_rows[p.rows.row_of_state[s]];
    std::map<uint32_t, std::set<uint32_t>> terminals_of_class;
    for (const auto& [t, k] : row) terminals_of_class[k].insert(t);
    for (size_t u = 0; u < p.unique.size(); ++u) {
      const auto want = oracle_cell(tok, active, s, p.unique[u]);
      const auto& got = terminals_of_class[p.classes.token_class[u]];
      if (got != want && ++mismatches <= 5) {
        ADD_FAILURE() << "state " << s << " token \"" << p.unique[u].substr(0, 40) << "\": " << got.size()
                      << " terminals, want " << want.size();
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Each pattern compiled alone, the automata placed side by side under a
// root with epsilon edges, and the tokenizer told where every state stands
// in its terminal's own automaton. `conflicting`: one extra state that
// stands in two classes of terminal 0 at once (its closure reaches two
// different states of that terminal), which the direct machine refuses.
inline lexer::Tokenizer coordinated_tokenizer(const std::vector<std::string>& patterns, bool conflicting) {
  std::vector<std::shared_ptr<const lexer::DFA>> dfas;
  for (const auto& p : patterns) dfas.push_back(std::make_shared<const lexer::DFA>(terminal_dwa::testing::tokenizer_of({p}).dfa()));
  uint32_t total = 1;
  std::vector<uint32_t> base;
  for (const auto& d : dfas) {
    base.push_back(total);
    total += static_cast<uint32_t>(d->num_states());
  }
  const uint32_t extra = total;
  if (conflicting) ++total;
  const auto T = static_cast<uint32_t>(patterns.size());
  lexer::DFA dfa = lexer::DFA::new_(total);
  dfa.ensure_group_capacity(T);
  std::vector<std::vector<lexer::TerminalResidualCoordinates::Pair>> rows(total);
  for (uint32_t t = 0; t < T; ++t) {
    dfa.add_epsilon_transition(0, base[t]);
    for (uint32_t d = 0; d < dfas[t]->num_states(); ++d) {
      const auto& st = dfas[t]->states()[d];
      for (const auto& [b, target] : st.transitions.entries()) dfa.add_transition(base[t] + d, b, base[t] + target);
      lexer::BitSet fin = lexer::BitSet::new_(T), fut = lexer::BitSet::new_(T);
      if (st.finalizers.contains(0)) fin.set(t);
      if (st.possible_future_group_ids.contains(0)) fut.set(t);
      dfa.overwrite_state_metadata(base[t] + d, fin, fut);
      rows[base[t] + d].emplace_back(t, d);
    }
  }
  if (conflicting) {
    dfa.add_epsilon_transition(extra, base[0]);
    dfa.add_epsilon_transition(extra, base[0] + 1);
  }
  auto tok = lexer::Tokenizer::from_parts(std::move(dfa), T, std::make_shared<const std::vector<lexer::Expr>>());
  lexer::set_terminal_residual_coordinates(tok, lexer::TerminalResidualCoordinates::from_rows_and_dfas(rows, dfas));
  return tok;
}

}  // namespace zorvane::terminal_dwa::l1::projected::residual_testing
