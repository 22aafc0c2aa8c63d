// AnalyzedGrammar: a flat grammar prepared for LR/GLR table construction: the
// rules (with an augmented start rule when built from a GrammarDef), display
// names, the nullable nonterminals, FIRST and FOLLOW of every nonterminal,
// the rules grouped by left-hand side, and the attributes the table builders
// read from the GrammarDef. It also carries the table-build normal-form
// checks, which only report.
//
// Invariants: `first` and `follow` hold `num_nonterminals` sets of
// `num_terminals` + 1 bits, bit `num_terminals` standing for the end of
// input; `rules_by_lhs[a]` lists ascending positions in `rules`. The start of
// every analysed grammar, for reachability and the checks, is nonterminal
// `num_nonterminals` - 1 (0 when there are none): the augmented start when
// built by `from_grammar_def`. A direct-regular grammar is not analysed: its
// rule-derived fields are empty and `num_nonterminals` is 0.
//
// Cost: linear worklist fixed points (see grammar_sets.hpp). Built once,
// never changed afterwards; shared read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvane/glr/analysis/grammar_sets.hpp"

namespace zorvane::glr {

struct AnalyzedGrammar {
  std::vector<Rule> rules;
  std::vector<std::string> terminal_names;
  std::vector<std::string> nonterminal_names;
  std::vector<BitSet> first;
  std::vector<BitSet> follow;
  std::vector<std::vector<uint32_t>> rules_by_lhs;
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;
  BitSet special_token_terminals;
  std::map<uint32_t, uint32_t> residual_isolation_classes;
  std::set<uint32_t> nullable;
  uint32_t num_terminals = 0;
  uint32_t num_nonterminals = 0;
  bool requires_global_terminal_observation = false;

  // Never fails in the ordinary sense; a nonterminal id past
  // kMaxNonterminalId unwinds as a compile resource limit.
  static AnalyzedGrammar from_grammar_def(const grammar::GrammarDef& def);

  // Rules assembled by a caller; no augmented rule. The end-of-input bit goes
  // to FOLLOW(start).
  static AnalyzedGrammar from_composed_rules(std::vector<Rule> rules, uint32_t num_terminals,
                                             std::vector<std::string> terminal_names,
                                             std::vector<std::string> nonterminal_names,
                                             uint32_t start);

  // Nonterminals reachable from nonterminal `num_nonterminals` - 1; ids that
  // appear in right-hand sides but have no rules are reached too.
  std::set<uint32_t> reachable_nonterminals() const;

  // ---- Normal-form checks: nothing when the grammar passes, else the text.
  // Static table: nullable, zero-length and recursion checks.
  std::optional<std::string> check_table_build_normal_form() const;
  // Dynamic table: nullable and zero-length checks.
  std::optional<std::string> check_dynamic_table_build_normal_form() const;
  std::optional<std::string> check_no_nullable_nonterminals() const;
  std::optional<std::string> check_no_reachable_zero_length_productions() const;
  std::optional<std::string> check_recursion_boundedness() const;

 private:
  uint32_t analysis_start() const { return num_nonterminals == 0 ? 0 : num_nonterminals - 1; }
};

}  // namespace zorvane::glr
