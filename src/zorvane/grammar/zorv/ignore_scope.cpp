#include "zorvane/grammar/zorv/ignore_scope.hpp"

#include <fmt/format.h>

#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/grammar/zorv/expr_walk.hpp"
#include "zorvane/grammar/zorv/scope_symbols.hpp"

namespace zorvane::grammar::zorv {

namespace {
std::unexpected<Error> gerr(std::string m) { return std::unexpected(Error::grammar_parse(std::move(m))); }
}  // namespace

Result<void> validate_ignore_terminal(const NamedGrammar& ng, const std::string& scope_name) {
  if (!ng.ignore_terminal) return {};
  const std::string& name = *ng.ignore_terminal;
  const NamedRule* rule = nullptr;
  for (const NamedRule& r : ng.rules) {
    if (r.name == name) {
      rule = &r;
      break;
    }
  }
  if (!rule) {
    return gerr(fmt::format("ignore terminal '{}' is not defined in {}; definitions are scope-local",
                            name, scope_name));
  }
  if (!rule->is_terminal || rule->is_internal) {
    return gerr(fmt::format("ignore '{}' in {} must name a local emitting terminal", name, scope_name));
  }
  if (rule->expr.kind() == GrammarExprKind::SpecialToken) {
    return gerr("a special LLM token terminal cannot be the ignore terminal");
  }
  auto resolved = resolved_named_terminal_exprs(ng);
  if (!resolved) return std::unexpected(resolved.error());
  auto it = resolved->find(name);
  if (it == resolved->end()) {
    return gerr(fmt::format("ignore terminal '{}' could not be resolved in {}", name, scope_name));
  }
  if (it->second.is_nullable()) {
    return gerr(fmt::format("ignore terminal '{}' in {} must consume at least one byte", name,
                            scope_name));
  }
  for (const NamedRule& r : ng.rules) {
    if (!r.is_terminal && grammar_expr_contains_ref(r.expr, name)) {
      return gerr(fmt::format(
          "ignore terminal '{}' is referenced explicitly by parser rule '{}' in {}; ignored "
          "terminals are implicit at grammar boundaries and between lexical atoms",
          name, r.name, scope_name));
    }
  }
  return {};
}

Result<bool> scopes_match_ignore_language(const ParsedZorvScope& scope,
                                          const lexer::Expr& root_ignore_expr,
                                          const std::string& scope_name) {
  NamedGrammar ng = named_grammar_for_scope(scope);
  if (auto v = validate_ignore_terminal(ng, scope_name); !v) return std::unexpected(v.error());
  if (!ng.ignore_terminal) return false;
  auto resolved = resolved_named_terminal_exprs(ng);
  if (!resolved) return std::unexpected(resolved.error());
  auto it = resolved->find(*ng.ignore_terminal);
  if (it == resolved->end()) {
    return gerr(fmt::format("ignore terminal '{}' could not be resolved in {}", *ng.ignore_terminal,
                            scope_name));
  }
  if (!(it->second == root_ignore_expr)) return false;
  for (const auto& s : scope.subgrammars) {
    if (!s.scope) continue;
    auto r = scopes_match_ignore_language(*s.scope, root_ignore_expr,
                                          fmt::format("{}::{}", scope_name, s.name));
    if (!r || !*r) return r;
  }
  return true;
}

bool IgnoreScopeRewriter::contains_nonterminalish_ref(const GrammarExpr& expr) const {
  return contains_ref_if(expr, [&](std::string_view n) {
    return emitting_terminals_.empty() || !emitting_terminals_.contains(std::string(n));
  });
}

GrammarExpr IgnoreScopeRewriter::wrap_atom(const GrammarExpr& atom) {
  if (auto it = atom_cache_.find(atom); it != atom_cache_.end()) return GrammarExpr::ref(it->second);
  std::string name = fresh_local_name(used_names_, "__zorv_ignored_atom");
  std::vector<GrammarExpr> items;
  items.push_back(GrammarExpr::ref(skip_rule_));
  items.push_back(atom);
  new_rules_.push_back(NamedRule{name, GrammarExpr::sequence(std::move(items)), false, false});
  atom_cache_.emplace(atom, name);
  return GrammarExpr::ref(name);
}

Result<GrammarExpr> IgnoreScopeRewriter::rewrite_expr(const GrammarExpr& expr) {
  return rewrite_at(expr, 0);
}

Result<GrammarExpr> IgnoreScopeRewriter::rewrite_at(const GrammarExpr& expr, size_t depth) {
  if (depth > kMaxRewriteDepth) return gerr(rewrite_depth_message());
  switch (expr.kind()) {
    case GrammarExprKind::Ref: {
      const std::string& n = expr.as<GrammarExpr::RefNode>()->name;
      if (emitting_terminals_.contains(n) || subgrammar_names_.contains(n)) return wrap_atom(expr);
      return expr;
    }
    case GrammarExprKind::Epsilon:
      return expr;
    case GrammarExprKind::Literal:
    case GrammarExprKind::SpecialToken:
    case GrammarExprKind::CharClass:
    case GrammarExprKind::Regex:
    case GrammarExprKind::LexerDfa:
    case GrammarExprKind::AnyByte:
      return wrap_atom(expr);
    case GrammarExprKind::Exclude:
    case GrammarExprKind::Intersect:
      if (!contains_nonterminalish_ref(expr)) return wrap_atom(expr);
      break;
    default:
      break;
  }
  return rebuild_with(
      expr, [&](const GrammarExpr& c) { return rewrite_at(c, depth + 1); }, NfaFlags::ClearAll);
}

}  // namespace zorvane::grammar::zorv
