// Lexer groups across zorv scopes. In a grammar with subgrammars each
// scope's lexer groups are scope-local; these pieces carry them through
// flattening:
//  - DefaultPartitionAtomPromoter: in a scope with a catch-all group, turns
//    the anonymous lexical atoms of parser rules into named terminals so
//    each can carry a group (a flattened grammar has no catch-all);
//  - merge_scope_lexer_config: gives a scope's groups global names and
//    records the global group of its grouped terminals and literals;
//  - canonicalize_flattened_lexer_partitions: merges groups that hold
//    lexically identical terminals or the same literal, naming each merged
//    group by its smallest member name.
//
// Determinism: every output map is ordered; hash maps are used only for
// lookups. Threads: pure functions / single-use objects.
#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/grammar/zorv/parsed_scope.hpp"
#include "zorvane/grammar/zorv/scope_symbols.hpp"
#include "zorvane/lexer/ast/expr.hpp"

namespace zorvane::grammar::zorv {

class DefaultPartitionAtomPromoter {
 public:
  DefaultPartitionAtomPromoter(std::string default_group,
                               std::map<std::vector<uint8_t>, std::string> literal_groups,
                               std::unordered_set<std::string> emitting_terminals,
                               std::unordered_set<std::string>& used_names)
      : default_group_(std::move(default_group)),
        literal_groups_(std::move(literal_groups)),
        emitting_terminals_(std::move(emitting_terminals)),
        used_names_(used_names) {}

  [[nodiscard]] Result<GrammarExpr> rewrite_expr(const GrammarExpr& expr);
  GrammarExpr promote_atom(const GrammarExpr& atom);
  bool contains_nonterminal_ref(const GrammarExpr& expr) const;

  std::vector<NamedRule>& new_rules() { return new_rules_; }
  const std::map<std::string, std::string>& atom_groups() const { return atom_groups_; }

 private:
  Result<GrammarExpr> rewrite_at(const GrammarExpr& expr, size_t depth);

  std::vector<NamedRule> new_rules_;
  std::string default_group_;
  std::map<std::vector<uint8_t>, std::string> literal_groups_;
  std::unordered_set<std::string> emitting_terminals_;
  std::unordered_set<std::string>& used_names_;
  std::unordered_map<GrammarExpr, std::string> atom_cache_;
  std::map<std::string, std::string> atom_groups_;
};

struct ScopeLexerInputs {
  const ParsedZorvScope& scope;
  const NamedGrammar& ng;
  const ScopeSymbols& kinds;
  // Emitting terminal rule names whose body is not a special token.
  const std::set<std::string>& terminals;
  const std::map<std::string, std::string>& atom_groups;
  const RenameMap& rename;
  bool is_root;
  uint64_t scope_index;
  const std::string& scope_name;
};

[[nodiscard]] Result<void> merge_scope_lexer_config(
    const ScopeLexerInputs& in, std::unordered_set<std::string>& used_group_names,
    std::map<std::string, std::string>& terminal_groups,
    std::vector<std::pair<std::vector<uint8_t>, std::string>>& literal_group_assignments);

struct CanonicalPartitions {
  std::map<std::string, std::string> lexer_partitions;
  std::map<std::vector<uint8_t>, std::string> literal_lexer_partitions;
};

CanonicalPartitions canonicalize_flattened_lexer_partitions(
    const std::map<std::string, std::string>& terminal_groups,
    const std::vector<std::pair<std::vector<uint8_t>, std::string>>& literal_group_assignments,
    const std::map<std::string, lexer::Expr>& resolved);

}  // namespace zorvane::grammar::zorv
