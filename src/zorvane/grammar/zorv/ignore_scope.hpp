// Ignore declarations across zorv scopes. A NamedGrammar has one global
// ignore terminal; a grammar with subgrammars has one ignore declaration per
// scope. When every inline scope ignores exactly the root's ignore language
// the root's ignore terminal stays global; otherwise each scope with an
// ignore gets a skip rule (skip := eps | skip ignore), its parser rules are
// rewritten so the skip precedes every lexical atom, and its entry ends
// with the skip.
//
// Errors: grammar errors with fixed texts, first failing check reported.
// Threads: pure functions / single-use objects.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/grammar/zorv/parsed_scope.hpp"
#include "zorvane/lexer/ast/expr.hpp"

namespace zorvane::grammar::zorv {

// Checks one scope's ignore declaration; `ng` is named_grammar_for_scope.
[[nodiscard]] Result<void> validate_ignore_terminal(const NamedGrammar& ng,
                                                    const std::string& scope_name);

// Whether the scope and every inline scope below it ignore exactly
// `root_ignore_expr` (external subgrammars are not visited).
[[nodiscard]] Result<bool> scopes_match_ignore_language(const ParsedZorvScope& scope,
                                                        const lexer::Expr& root_ignore_expr,
                                                        const std::string& scope_name);

class IgnoreScopeRewriter {
 public:
  IgnoreScopeRewriter(std::string skip_rule, std::unordered_set<std::string> emitting_terminals,
                      std::unordered_set<std::string> subgrammar_names,
                      std::unordered_set<std::string>& used_names)
      : skip_rule_(std::move(skip_rule)),
        emitting_terminals_(std::move(emitting_terminals)),
        subgrammar_names_(std::move(subgrammar_names)),
        used_names_(used_names) {}

  [[nodiscard]] Result<GrammarExpr> rewrite_expr(const GrammarExpr& expr);
  GrammarExpr wrap_atom(const GrammarExpr& atom);
  bool contains_nonterminalish_ref(const GrammarExpr& expr) const;

  std::vector<NamedRule>& new_rules() { return new_rules_; }

 private:
  Result<GrammarExpr> rewrite_at(const GrammarExpr& expr, size_t depth);

  std::vector<NamedRule> new_rules_;
  std::string skip_rule_;
  std::unordered_set<std::string> emitting_terminals_;
  std::unordered_set<std::string> subgrammar_names_;
  std::unordered_set<std::string>& used_names_;
  std::unordered_map<GrammarExpr, std::string> atom_cache_;
};

}  // namespace zorvane::grammar::zorv
