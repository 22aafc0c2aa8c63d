// The lowering context: one mutable `Lowerer` threads through a lowering run
// from a NamedGrammar to a GrammarDef. It hands out nonterminal ids, keeps
// the terminal registry (one terminal per distinct pattern, literal, special
// token or terminal expression) and lowers expressions to flat rules:
// nested expressions to symbols, counted repetitions, non-empty forms,
// exact alternative subtraction, expression automata, the direct-regular
// automaton and separated sequences. The driver (lower.hpp) sets it up,
// lowers every named rule and builds the GrammarDef from it.
//
// Ids: nonterminals share one space handed out from `next_nonterminal_id`
// in order of first need (named rules on first use, anonymous ones when
// lowering invents them, blocks for automaton states). Terminal ids are
// positions in `terminals`. Only lookups touch the hash maps, so no output
// depends on their iteration order.
//
// Names: "__terminal_expr_{}" and "__nonnullable_terminal_{}" take the
// current `anonymous_count` (naming does not advance it);
// "__nonnullable_ref_{}" takes the rule name.
//
// Failures are grammar errors (Error kind GrammarParse) returned by value;
// the run ends with the first. Recursion over user-shaped trees and chains
// of rule references is bounded by the lowering depth guard.
//
// Threads: one context belongs to one lowering run on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/lower/expr_nfa_determinize.hpp"
#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar {

// Separated-sequence shape, repeat-tree shape and mode. Mode 2 reads both
// shapes from the environment; bit 0 of the mode picks right recursion
// (N -> s N) for `*` and `+` instead of left recursion (N -> N s).
struct LoweringOptions {
  uint8_t sep_shape = 0;
  uint8_t repeat_shape = 0;
  uint8_t mode = 2;
};

class Lowerer {
 public:
  using Bytes = std::vector<uint8_t>;

  // ---- Output ----
  std::vector<Rule> rules;
  std::vector<Terminal> terminals;
  std::optional<DirectRegularAutomaton> direct_regular_automaton;

  // ---- Terminal registry ----
  std::unordered_map<std::string, TerminalId> pattern_terminal_ids;  // "{pattern}:{utf8}"
  std::map<Bytes, std::pair<TerminalId, std::string>> literal_terminals;
  std::unordered_map<uint64_t, std::vector<TerminalId>> expr_terminal_buckets;
  std::unordered_map<uint32_t, TerminalId> special_token_terminals;
  std::unordered_map<std::string, NonterminalId> nonterminal_ids;
  // Display name -> terminal id; a later registration under the same name
  // replaces the entry, whatever kind of terminal it is.
  std::unordered_map<std::string, TerminalId> terminal_ids_by_name;
  // Terminal rule name -> the terminal the rule itself defines. Display
  // names of literals and patterns share `terminal_ids_by_name` with rule
  // names, so a rule "foo" and a literal "foo" collide there; lookups that
  // mean the rule go through this table first.
  std::unordered_map<std::string, TerminalId> rule_terminal_ids;
  std::map<TerminalId, std::string> terminal_names;

  // ---- Named rules (filled by the driver) ----
  std::unordered_set<std::string> internal_terminal_names;
  std::unordered_map<std::string, const GrammarExpr*> rule_exprs;
  std::unordered_map<std::string, bool> terminal_rule_flags;
  NullableTable nullable_rules;
  TerminalRuleTable terminal_rule_exprs;
  TerminalExprCache resolved_terminal_exprs;

  // ---- Memos ----
  std::unordered_map<std::string, NonterminalId> nonempty_rule_memo;
  std::map<std::vector<Bytes>, NonterminalId> shared_literal_choices;
  std::unordered_map<uint64_t, std::vector<std::pair<GrammarExpr, Symbol>>> structural_memo;
  std::map<std::pair<Symbol, uint64_t>, NonterminalId> exact_repeat_memo;
  std::map<std::tuple<Symbol, uint64_t, uint64_t>, NonterminalId> range_repeat_memo;
  std::map<std::pair<Symbol, uint64_t>, NonterminalId> max_repeat_memo;

  NonterminalId next_nonterminal_id = 0;
  uint32_t anonymous_count = 0;
  bool memoize_structure = false;
  LoweringOptions options;

  // ---- Ids and terminals ----
  NonterminalId nonterminal_id(const std::string& name);
  NonterminalId anonymous_nonterminal();
  TerminalId terminal_id(const std::string& name, const std::string& pattern, bool utf8);
  TerminalId literal_terminal_id(const Bytes& bytes);
  TerminalId special_terminal_id(const std::string& name, uint32_t token_id);
  TerminalId register_terminal_expr(const std::string& name, lexer::Expr expr);
  [[nodiscard]] Result<lexer::Expr> resolve_terminal_expr(const std::optional<std::string>& name,
                                                          const GrammarExpr& expr);
  void add_rule(NonterminalId lhs, std::vector<Symbol> rhs);

  // ---- Expressions to symbols ----
  [[nodiscard]] Result<Symbol> lower_expr(const GrammarExpr& expr);
  [[nodiscard]] Result<Symbol> lower_expr_terminalish(const GrammarExpr& expr);
  // Appends the rules that define `lhs` as `expr`. `exclusive` says that no
  // other expression adds rules to `lhs`: only then may `*` and `+` recurse
  // on `lhs` itself (N -> N s would otherwise repeat the other alternatives'
  // strings too); shared, they get a nonterminal of their own.
  [[nodiscard]] Result<void> emit(NonterminalId lhs, const GrammarExpr& expr, bool exclusive = true);

  // ---- Repetition ----
  uint8_t repeat_shape() const;
  uint8_t sep_shape() const;
  std::vector<Symbol> repeat_rhs(NonterminalId lhs, Symbol item) const;
  [[nodiscard]] Result<NonterminalId> repeat_exact_nonterminal(Symbol item, uint64_t n,
                                                               uint8_t shape);
  [[nodiscard]] Result<NonterminalId> repeat_max_nonterminal(Symbol item, uint64_t k);
  [[nodiscard]] Result<NonterminalId> repeat_range_nonterminal(Symbol item, uint64_t min,
                                                               uint64_t max, uint8_t shape);
  [[nodiscard]] Result<void> emit_repeat_range(NonterminalId lhs, const GrammarExpr& expr,
                                               uint64_t min, std::optional<uint64_t> max);

  // ---- Non-empty forms ----
  [[nodiscard]] Result<std::optional<Symbol>> lower_nonnullable_expr_symbol(const GrammarExpr& expr);
  [[nodiscard]] Result<void> emit_nonnullable_expr(NonterminalId lhs, const GrammarExpr& expr,
                                                   bool exclusive = true);
  [[nodiscard]] Result<std::optional<Symbol>> nonnullable_terminal_symbol(const GrammarExpr& expr);
  [[nodiscard]] Result<Symbol> lower_nonnullable_named_rule(const std::string& name);

  // ---- Exact alternative subtraction ----
  // None when `expr` is not a subtraction from a nonterminal rule.
  [[nodiscard]] Result<std::optional<GrammarExpr>> exact_nonterminal_subtraction_expr(
      const GrammarExpr& expr);
  [[nodiscard]] Result<std::vector<GrammarExpr>> exact_subtraction_alternatives(
      const std::string& left_name, const GrammarExpr& right);
  [[nodiscard]] Result<GrammarExpr> canonical_exact_expr(const GrammarExpr& expr);

  // ---- Expression automata ----
  [[nodiscard]] Result<std::vector<NonterminalId>> expr_nfa_state_nonterminals(uint64_t count,
                                                                               uint32_t start);
  [[nodiscard]] Result<void> emit_expr_nfa(NonterminalId lhs, const ExprNFA& nfa);
  [[nodiscard]] Result<void> emit_expr_dfa_leftlinear(NonterminalId lhs, const ExprNFA& nfa,
                                                      const LabelDfa& dfa);
  [[nodiscard]] Result<std::vector<Symbol>> lower_expr_nfa_transition_symbols(
      const GrammarExpr& expr);
  [[nodiscard]] Result<void> emit_direct_regular_expr(DirectRegularAutomaton& automaton,
                                                      const GrammarExpr& expr, uint32_t from,
                                                      uint32_t to);

  // ---- Separated sequences ----
  [[nodiscard]] Result<std::pair<Symbol, bool>> lower_separated_sequence_inner(
      const std::vector<GrammarExpr::SeparatedItem>& items, const GrammarExpr& separator,
      uint8_t shape);
  [[nodiscard]] Result<std::optional<Symbol>> lower_sepseq_repetition_item_nonempty_symbol(
      const GrammarExpr& item, const GrammarExpr& separator, uint64_t min,
      std::optional<uint64_t> max);

 private:
  [[nodiscard]] Result<GrammarExpr> canonical_exact_expr_inner(
      const GrammarExpr& expr, std::unordered_set<std::string>& in_progress,
      std::unordered_map<std::string, GrammarExpr>& cache, uint64_t& budget);
  [[nodiscard]] Result<void> emit_expr_nfa_direct(NonterminalId lhs, const ExprNFA& nfa);
  [[nodiscard]] Result<void> emit_expr_nfa_carried(NonterminalId lhs, const ExprNFA& nfa,
                                                   const LabelDfa& dfa);
  [[nodiscard]] Result<void> emit_direct_regular(const ExprNFA& nfa);
};

// Environment readers of lowering (read on every call).
// ZORVANE_ORDERED_OBJECT_SHAPE: trimmed, ASCII lower case; "balanced" 0,
// "right"/"factored" 2, "leftbalanced"/"left-balanced"/"left_balanced" 3,
// anything else 1.
uint8_t comma_sep_shape();
// ZORVANE_REPEAT_TREE_SHAPE, exact text: unset/"balanced" 0, "left" 1,
// "countdown"/"deterministic" 3, "leftbalanced"/"left_balanced" 4, else 2.
uint8_t repeat_tree_shape_from_env();
// ZORVANE_LEFT_REPEAT_RANGE_BACK_BUCKET / ZORVANE_RIGHT_REPEAT_RANGE_FRONT_BUCKET:
// untrimmed, optional "+", decimal u64; otherwise 128.
uint64_t left_repeat_range_back_bucket();
uint64_t right_repeat_range_front_bucket();

}  // namespace zorvane::grammar
