#include "zorvane/grammar/zorv/flatten.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "zorvane/grammar/zorv/ignore_scope.hpp"
#include "zorvane/grammar/zorv/lexer_groups.hpp"
#include "zorvane/grammar/zorv/scope_symbols.hpp"
#include "zorvane/invariant/check.hpp"

namespace zorvane::grammar::zorv {

Result<std::string> flatten_scope(const ParsedZorvScope& scope, bool is_root,
                                  const std::string& scope_name, const std::string& path,
                                  bool uniform_ignore, const PlaceholderTokens& placeholder_tokens,
                                  FlattenContext& context) {
  auto kinds_r = scope_symbol_kinds(scope, scope_name);
  if (!kinds_r) return std::unexpected(kinds_r.error());
  const ScopeSymbols& kinds = *kinds_r;
  NamedGrammar ng = named_grammar_for_scope(scope);
  if (auto v = validate_ignore_terminal(ng, scope_name); !v) return std::unexpected(v.error());

  std::unordered_set<std::string> emitting_kinds, subgrammar_names;
  for (const auto& [n, k] : kinds) {
    if (k == ScopedSymbolKind::EmittingTerminal) emitting_kinds.insert(n);
    if (k == ScopedSymbolKind::Subgrammar) subgrammar_names.insert(n);
  }
  uint64_t index = context.next_scope_index++;

  std::unordered_set<std::string> local_names;
  for (const auto& [n, k] : kinds) local_names.insert(n);
  std::vector<NamedRule> working = scope.rules;
  for (auto& r : external_terminal_rules(scope.external_terminals)) working.push_back(std::move(r));

  std::string entry = fresh_local_name(local_names, "__zorv_scope_entry");

  std::map<std::string, std::string> atom_groups;
  if (scope.default_lexer_partition) {
    DefaultPartitionAtomPromoter promoter(*scope.default_lexer_partition,
                                          ng.literal_lexer_partitions, emitting_kinds, local_names);
    for (NamedRule& r : working) {
      if (r.is_terminal) continue;
      auto body = promoter.rewrite_expr(r.expr);
      if (!body) return std::unexpected(body.error());
      r.expr = std::move(*body);
    }
    for (auto& r : promoter.new_rules()) working.push_back(std::move(r));
    atom_groups = promoter.atom_groups();
  }

  std::unordered_set<std::string> emitting;
  std::set<std::string> emitting_lexical;
  for (const NamedRule& r : working) {
    if (!r.is_terminal || r.is_internal) continue;
    emitting.insert(r.name);
    if (r.expr.kind() != GrammarExprKind::SpecialToken) emitting_lexical.insert(r.name);
  }

  if (!uniform_ignore && scope.ignore_terminal) {
    std::string skip = fresh_local_name(local_names, "__zorv_ignore_skip");
    std::vector<GrammarExpr> tail;
    tail.push_back(GrammarExpr::ref(skip));
    tail.push_back(GrammarExpr::ref(*scope.ignore_terminal));
    std::vector<GrammarExpr> alts;
    alts.push_back(GrammarExpr::epsilon());
    alts.push_back(GrammarExpr::sequence(std::move(tail)));
    working.push_back(NamedRule{skip, GrammarExpr::choice(std::move(alts)), false, false});
    IgnoreScopeRewriter rewriter(skip, emitting, subgrammar_names, local_names);
    for (NamedRule& r : working) {
      if (r.is_terminal || r.name == skip) continue;
      auto body = rewriter.rewrite_expr(r.expr);
      if (!body) return std::unexpected(body.error());
      r.expr = std::move(*body);
    }
    auto e = rewriter.rewrite_expr(GrammarExpr::ref(scope.start));
    if (!e) return std::unexpected(e.error());
    GrammarExpr entry_body;
    if (auto* seq = e->as_mut<GrammarExpr::SequenceNode>()) {
      seq->items.push_back(GrammarExpr::ref(skip));
      entry_body = std::move(*e);
    } else if (e->kind() == GrammarExprKind::Epsilon) {
      entry_body = GrammarExpr::ref(skip);
    } else {
      std::vector<GrammarExpr> items;
      items.push_back(std::move(*e));
      items.push_back(GrammarExpr::ref(skip));
      entry_body = GrammarExpr::sequence(std::move(items));
    }
    for (auto& r : rewriter.new_rules()) working.push_back(std::move(r));
    working.push_back(NamedRule{entry, std::move(entry_body), false, false});
  } else {
    working.push_back(NamedRule{entry, GrammarExpr::ref(scope.start), false, false});
  }

  std::set<std::string> all_names;
  for (const NamedRule& r : working) all_names.insert(r.name);
  for (const auto& n : subgrammar_names) all_names.insert(n);
  RenameMap rename;
  for (const std::string& n : all_names) {
    std::string global;
    if (is_root && kinds.contains(n)) {
      if (!context.used_rule_names.insert(n).second) {
        return std::unexpected(
            Error::grammar_parse(fmt::format("duplicate top-level definition '{}'", n)));
      }
      global = n;
    } else {
      std::string base = is_root ? n : fmt::format("__zorv_subgrammar_{}_{}", index, n);
      global = fresh_local_name(context.used_rule_names, base);
    }
    rename[n] = std::move(global);
  }

  ScopeLexerInputs lex{scope,  ng,    kinds,  emitting_lexical, atom_groups,
                       rename, is_root, index, scope_name};
  if (auto m = merge_scope_lexer_config(lex, context.used_group_names, context.terminal_groups,
                                        context.literal_group_assignments);
      !m) {
    return std::unexpected(m.error());
  }

  for (const ParsedSubgrammar& sub : scope.subgrammars) {
    std::string child_scope_name = fmt::format("{}::{}", scope_name, sub.name);
    std::string child_path = path.empty() ? sub.name : fmt::format("{}::{}", path, sub.name);
    auto g = rename.find(sub.name);
    ZORVANE_ASSERT(g != rename.end(), "subgrammar name must be allocated");
    if (!sub.scope) {
      auto id = placeholder_tokens.find(child_path);
      if (id == placeholder_tokens.end()) {
        return std::unexpected(Error::grammar_parse(fmt::format(
            "external subgrammar '{}' has no allocated placeholder token", child_path)));
      }
      context.rules.push_back(NamedRule{g->second, GrammarExpr::special_token(id->second), true, false});
      context.placeholders.push_back(ExternalSubgrammarPlaceholder{child_path, id->second});
    } else {
      auto child_entry = flatten_scope(*sub.scope, false, child_scope_name, child_path,
                                       uniform_ignore, placeholder_tokens, context);
      if (!child_entry) return child_entry;
      context.rules.push_back(NamedRule{g->second, GrammarExpr::ref(*child_entry), false, false});
    }
  }

  for (const NamedRule& r : working) {
    auto g = rename.find(r.name);
    ZORVANE_ASSERT(g != rename.end(), "working rule name must be allocated");
    auto body = rewrite_scope_refs(r.expr, rename, scope_name);
    if (!body) return std::unexpected(body.error());
    context.rules.push_back(NamedRule{g->second, std::move(*body), r.is_terminal, r.is_internal});
  }
  auto e = rename.find(entry);
  ZORVANE_ASSERT(e != rename.end(), "scope entry must be allocated");
  return e->second;
}

}  // namespace zorvane::grammar::zorv
