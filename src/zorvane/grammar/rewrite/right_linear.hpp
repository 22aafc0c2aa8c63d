// Right-linear compression: a NamedGrammar whose parser rules refer to other
// parser rules only at their very end (after substituting small
// non-recursive "macro" rules) needs no parse stack; its parser rules are
// replaced by one rule, named like the start rule, whose body is an ExprNFA
// (one state per parser rule plus one accepting state; pieces without parser
// references label the edges, tail references are epsilon edges).
//
// `compress_right_linear_grammar_impl` is all or nothing: it answers false
// and leaves the grammar as it was when the grammar has an ignore terminal or
// lexer partitions, fewer parser rules than asked, a start that is not a
// parser rule, or any rule that is not right-linear.
// `compress_large_right_linear_grammar` tries that first and otherwise
// compresses the first start alternative whose reachable region of non-macro
// rules (32 or more) is right-linear into a new internal rule
// "__zorvane_regular_region_{n}", then prunes unreachable rules.
//
// A rule name defined several times means the choice of its definitions (as
// choice factoring treats it), so no alternative of a repeated name is lost.
//
// Determinism: state ids, compile order, queues and dependent lists are
// sorted by name. Nesting: expressions nested deeper than the lowering limit
// are not compressed (the call answers false). Environment: read on every
// call (ZORVANE_GLR_TABLE_CONSTRUCTION, ZORVANE_DISABLE_RIGHT_LINEAR_COMPRESSION,
// profile switches ZORVANE_PROFILE_COMPILE / _SUMMARY).
//
// Never fails. Threads: pure functions of their arguments (and environment).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zorvane/grammar/lower/expr_nfa_builder.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar::right_linear {

inline constexpr uint64_t kMaxMacroSize = 64;
inline constexpr size_t kMinParserRules = 32;

struct ExpandedMacro {
  GrammarExpr expr;
  uint64_t size = 0;
};

using Macros = std::unordered_map<std::string, ExpandedMacro>;
using NameSet = std::unordered_set<std::string>;

class RightLinearBuilder {
 public:
  // Absent when `entry` is not among `parser_names`. The entry gets state 0,
  // the other names 1, 2, ... in ascending order, then the accepting state.
  static std::optional<RightLinearBuilder> make(const NameSet& parser_names, const std::string& entry);

  bool has_parser_ref(const GrammarExpr& expr) const;
  // False when `expr` is not right-linear between `from` and `to`.
  bool compile(const GrammarExpr& expr, uint32_t from, uint32_t to);

  ExprNfaBuilder builder;
  std::unordered_map<std::string, uint32_t> state_of_name;
  const NameSet* parser_names = nullptr;
  uint32_t accept_state = 0;
};

// Names of Refs that are not terminal names (undefined names included).
std::set<std::string> nonterminal_dependencies(const GrammarExpr& expr, const NameSet& terminal_names);
std::optional<ExpandedMacro> expand_with_known_macros(const GrammarExpr& expr, const NameSet& terminal_names,
                                                      const Macros& macros);
Macros discover_macros(const std::unordered_map<std::string, const GrammarExpr*>& rules_by_name,
                       const NameSet& terminal_names, const std::vector<std::string>& parser_rule_names,
                       const std::string& start);
GrammarExpr rewrite_macros(const GrammarExpr& expr, const NameSet& terminal_names, const Macros& macros);

bool compress_right_linear_grammar_impl(NamedGrammar& grammar, size_t min_parser_rules, bool profile);
bool compress_large_right_linear_grammar(NamedGrammar& grammar);
// Keeps the rules whose names are reachable from the start (terminals
// included); every definition of a reachable name stays.
void retain_reachable_rules(NamedGrammar& grammar);

}  // namespace zorvane::grammar::right_linear
