#include "zorvane/grammar/zorv/scope_symbols.hpp"

#include <fmt/format.h>

#include "zorvane/grammar/zorv/expr_walk.hpp"

namespace zorvane::grammar::zorv {

namespace {
Error gerr(std::string m) { return Error::grammar_parse(std::move(m)); }
}  // namespace

Result<ScopeSymbols> scope_symbol_kinds(const ParsedZorvScope& scope, const std::string& scope_name) {
  ScopeSymbols kinds;
  for (const NamedRule& r : scope.rules) {
    ScopedSymbolKind k = !r.is_terminal  ? ScopedSymbolKind::ParserRule
                         : r.is_internal ? ScopedSymbolKind::InternalTerminal
                                         : ScopedSymbolKind::EmittingTerminal;
    auto [it, fresh] = kinds.emplace(r.name, k);
    if (!fresh && it->second != k) {
      return std::unexpected(
          gerr(fmt::format("definition '{}' has conflicting kinds in {}", r.name, scope_name)));
    }
  }
  for (const auto& t : scope.external_terminals) {
    if (!kinds.emplace(t.name, ScopedSymbolKind::ExternalTerminal).second) {
      return std::unexpected(gerr(fmt::format("duplicate definition '{}' in {}", t.name, scope_name)));
    }
  }
  for (const auto& s : scope.subgrammars) {
    if (!kinds.emplace(s.name, ScopedSymbolKind::Subgrammar).second) {
      return std::unexpected(gerr(fmt::format(
          "subgrammar '{}' conflicts with another definition in {}", s.name, scope_name)));
    }
  }
  if (!scope.external_terminals.empty()) {
    for (const NamedRule& r : scope.rules) {
      if (!r.is_terminal) continue;
      for (const auto& t : scope.external_terminals) {
        if (grammar_expr_contains_ref(r.expr, t.name)) {
          return std::unexpected(gerr(
              fmt::format("external terminal '{}' cannot be referenced from terminal body '{}' in {}",
                          t.name, r.name, scope_name)));
        }
      }
    }
  }
  auto it = kinds.find(scope.start);
  if (it == kinds.end()) {
    return std::unexpected(gerr(fmt::format(
        "start '{}' is not defined in {}; definitions are scope-local", scope.start, scope_name)));
  }
  if (it->second == ScopedSymbolKind::InternalTerminal) {
    return std::unexpected(gerr(
        fmt::format("start '{}' in {} is an internal terminal", scope.start, scope_name)));
  }
  return kinds;
}

Result<void> validate_scope_for_v1_format(const ParsedZorvScope& scope,
                                          const std::string& scope_name) {
  if (auto k = scope_symbol_kinds(scope, scope_name); !k) return std::unexpected(k.error());
  for (const auto& s : scope.subgrammars) {
    if (!s.scope) continue;
    auto r = validate_scope_for_v1_format(*s.scope, fmt::format("{}::{}", scope_name, s.name));
    if (!r) return r;
  }
  return {};
}

std::vector<NamedRule> external_terminal_rules(const std::vector<ParsedExternalTerminal>& terms) {
  std::vector<NamedRule> out;
  for (const auto& t : terms) {
    GrammarExpr body;
    if (t.token_ids.size() == 1) {
      body = GrammarExpr::special_token(t.token_ids[0]);
    } else {
      std::vector<GrammarExpr> alts;
      for (uint32_t id : t.token_ids) alts.push_back(GrammarExpr::special_token(id));
      body = GrammarExpr::choice(std::move(alts));
    }
    out.push_back(NamedRule{t.name, std::move(body), false, false});
  }
  return out;
}

NamedGrammar named_grammar_for_scope(const ParsedZorvScope& scope) {
  NamedGrammar ng;
  ng.rules = scope.rules;
  for (auto& r : external_terminal_rules(scope.external_terminals)) ng.rules.push_back(std::move(r));
  ng.start = scope.start;
  ng.ignore_terminal = scope.ignore_terminal;
  ng.default_lexer_partition = scope.default_lexer_partition;
  ng.lexer_partitions = scope.lexer_partitions;
  ng.literal_lexer_partitions = scope.literal_lexer_partitions;
  if (scope.anonymous_literal_lexer_partition) {
    for (const auto& lit : ng.emitted_anonymous_literals()) {
      ng.literal_lexer_partitions.emplace(lit, *scope.anonymous_literal_lexer_partition);
    }
  }
  return ng;
}

std::string fresh_local_name(std::unordered_set<std::string>& used, const std::string& base) {
  if (used.insert(base).second) return base;
  for (uint64_t n = 1;; ++n) {
    std::string candidate = fmt::format("{}_{}", base, n);
    if (used.insert(candidate).second) return candidate;
  }
}

bool grammar_expr_contains_ref(const GrammarExpr& expr, std::string_view name) {
  return contains_ref_if(expr, [&](std::string_view n) { return n == name; });
}

namespace {

Result<GrammarExpr> rewrite_refs_at(const GrammarExpr& expr, const RenameMap& rename,
                                    const std::string& scope_name, size_t depth) {
  if (depth > kMaxRewriteDepth) return std::unexpected(gerr(rewrite_depth_message()));
  if (const auto* r = expr.as<GrammarExpr::RefNode>()) {
    auto it = rename.find(r->name);
    if (it == rename.end()) {
      return std::unexpected(gerr(fmt::format(
          "definition '{}' is not visible in {}; definitions are scope-local", r->name, scope_name)));
    }
    return GrammarExpr::ref(it->second);
  }
  return rebuild_with(
      expr,
      [&](const GrammarExpr& c) { return rewrite_refs_at(c, rename, scope_name, depth + 1); },
      NfaFlags::KeepMinimizedAndDirectEmit);
}

}  // namespace

Result<GrammarExpr> rewrite_scope_refs(const GrammarExpr& expr, const RenameMap& rename,
                                       const std::string& scope_name) {
  return rewrite_refs_at(expr, rename, scope_name, 0);
}

}  // namespace zorvane::grammar::zorv
