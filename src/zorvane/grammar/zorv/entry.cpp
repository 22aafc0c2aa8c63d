#include "zorvane/grammar/zorv/entry.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "zorvane/grammar/zorv/expr_walk.hpp"
#include "zorvane/grammar/zorv/lexer.hpp"
#include "zorvane/grammar/zorv/parser.hpp"
#include "zorvane/grammar/zorv/scope_symbols.hpp"
#include "zorvane/invariant/check.hpp"

namespace zorvane::grammar::zorv {

namespace {

std::unexpected<Error> gerr(std::string m) {
  return std::unexpected(Error::grammar_parse(std::move(m)));
}
std::string quoted(std::string_view s) { return error::debug_quote(s); }
std::string qualify(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : fmt::format("{}::{}", prefix, name);
}

void collect_external_terminal_names(const ParsedZorvScope& scope, const std::string& prefix,
                                     std::vector<std::string>& out) {
  for (const auto& t : scope.external_terminals) out.push_back(qualify(prefix, t.name));
  for (const auto& s : scope.subgrammars) {
    if (s.scope) collect_external_terminal_names(*s.scope, qualify(prefix, s.name), out);
  }
}

void collect_external_subgrammar_names(const ParsedZorvScope& scope, const std::string& prefix,
                                       std::vector<std::string>& out) {
  for (const auto& s : scope.subgrammars) {
    if (s.scope) {
      collect_external_subgrammar_names(*s.scope, qualify(prefix, s.name), out);
    } else {
      out.push_back(qualify(prefix, s.name));
    }
  }
}

bool contains_external_subgrammar(const ParsedZorvScope& scope) {
  for (const auto& s : scope.subgrammars) {
    if (!s.scope || contains_external_subgrammar(*s.scope)) return true;
  }
  return false;
}

void collect_expr_special_token_ids(const GrammarExpr& expr, std::set<uint32_t>& out) {
  for_each_node(expr, [&](const GrammarExpr& e) {
    if (const auto* t = e.as<GrammarExpr::SpecialTokenNode>()) out.insert(t->token_id);
  });
}

void collect_scope_special_token_ids(const ParsedZorvScope& scope, std::set<uint32_t>& out) {
  for (const auto& r : scope.rules) collect_expr_special_token_ids(r.expr, out);
  for (const auto& t : scope.external_terminals) out.insert(t.token_ids.begin(), t.token_ids.end());
  for (const auto& s : scope.subgrammars) {
    if (s.scope) collect_scope_special_token_ids(*s.scope, out);
  }
}

void assign_external_terminal_ids(ParsedZorvScope& scope, const std::string& prefix,
                                  const std::map<std::string, std::vector<uint32_t>>& bound) {
  for (auto& t : scope.external_terminals) {
    auto it = bound.find(qualify(prefix, t.name));
    ZORVANE_ASSERT(it != bound.end(), "declared external terminal must be bound");
    t.token_ids = it->second;
  }
  for (auto& s : scope.subgrammars) {
    if (s.scope) assign_external_terminal_ids(*s.scope, qualify(prefix, s.name), bound);
  }
}

Result<void> bind_inline_subgrammars(ParsedZorvScope& scope, const std::string& prefix,
                                     const std::map<std::string, const NamedGrammar*>& named,
                                     std::set<std::string>& used, uint32_t depth) {
  if (depth > kMaxInlineSubgrammarDepth) {
    return gerr("inline subgrammar nesting exceeded the maximum supported depth");
  }
  for (auto& s : scope.subgrammars) {
    std::string q = qualify(prefix, s.name);
    if (!s.scope) {
      auto it = named.find(q);
      if (it == named.end()) {
        return gerr(fmt::format("external subgrammar {} has no inline binding", quoted(q)));
      }
      const NamedGrammar& g = *it->second;
      auto spliced = std::make_unique<ParsedZorvScope>();
      spliced->rules = g.rules;
      spliced->start = g.start;
      spliced->ignore_terminal = g.ignore_terminal;
      spliced->default_lexer_partition = g.default_lexer_partition;
      spliced->lexer_partitions = g.lexer_partitions;
      spliced->literal_lexer_partitions = g.literal_lexer_partitions;
      used.insert(q);
      if (auto r = bind_inline_subgrammars(*spliced, q, named, used, depth + 1); !r) return r;
      s.scope = std::move(spliced);
    } else if (auto r = bind_inline_subgrammars(*s.scope, q, named, used, depth + 1); !r) {
      return r;
    }
  }
  return {};
}

Result<NamedGrammar> lower_without_placeholders(ParsedZorvScope scope) {
  auto lowered = lower_parsed_grammar(std::move(scope), {});
  if (!lowered) return std::unexpected(lowered.error());
  return std::move(lowered->grammar);
}

}  // namespace

Result<ParsedZorvScope> parse_zorv_scope(std::string_view text) {
  auto toks = Lexer(text).tokenize();
  if (!toks) return gerr(std::move(toks.error()));
  auto parser = ZorvParser::create(std::move(*toks));
  if (!parser) return gerr(std::move(parser.error()));
  auto scope = parser->parse_root_scope();
  if (!scope) return gerr(std::move(scope.error()));
  return std::move(*scope);
}

Result<void> bind_external_terminals(ParsedZorvScope& scope,
                                     std::span<const TerminalBinding> bindings) {
  std::vector<std::string> declared;
  collect_external_terminal_names(scope, "", declared);
  std::set<std::string> declared_set;
  for (const auto& n : declared) {
    if (!declared_set.insert(n).second) {
      return gerr(fmt::format("external terminal {} is declared more than once", quoted(n)));
    }
  }
  std::map<std::string, std::vector<uint32_t>> bound;
  for (const auto& b : bindings) {
    if (bound.contains(b.name)) {
      return gerr(fmt::format("external terminal binding {} was supplied more than once", quoted(b.name)));
    }
    if (b.token_ids.empty()) {
      return gerr(fmt::format("external terminal binding {} must contain at least one token ID",
                              quoted(b.name)));
    }
    std::set<uint32_t> ids;
    for (uint32_t id : b.token_ids) {
      if (!ids.insert(id).second) {
        return gerr(fmt::format("external terminal binding {} contains a duplicate token ID",
                                quoted(b.name)));
      }
    }
    bound.emplace(b.name, std::vector<uint32_t>(ids.begin(), ids.end()));
  }
  for (const auto& [name, ids] : bound) {
    if (!declared_set.contains(name)) {
      return gerr(fmt::format("exact-token binding was supplied for unknown external terminal {}",
                              quoted(name)));
    }
  }
  for (const auto& name : declared_set) {
    if (!bound.contains(name)) {
      return gerr(fmt::format(
          "ZORV declares external terminal {}, but no exact-token binding was supplied", quoted(name)));
    }
  }
  assign_external_terminal_ids(scope, "", bound);
  return {};
}

Result<uint32_t> next_free_token_id(const std::set<uint32_t>& used, uint32_t start) {
  // Walk the taken run above `start`; the set is ordered, so this is linear
  // in the ids actually taken, never in the id range.
  uint64_t candidate = start;
  for (auto it = used.lower_bound(start); it != used.end() && *it == candidate; ++it) ++candidate;
  if (candidate > UINT32_MAX) return gerr("no token ID is available for an external subgrammar placeholder");
  return static_cast<uint32_t>(candidate);
}

Result<NamedGrammar> from_zorv(std::string_view text) {
  return from_zorv_with_external_terminals(text, {});
}

Result<NamedGrammar> from_zorv_with_external_terminals(std::string_view text,
                                                       std::span<const TerminalBinding> terminals) {
  auto scope = parse_zorv_scope(text);
  if (!scope) return std::unexpected(scope.error());
  if (contains_external_subgrammar(*scope)) {
    return gerr("external subgrammars require from_zorv_with_external_subgrammars and explicit bindings");
  }
  if (auto b = bind_external_terminals(*scope, terminals); !b) return std::unexpected(b.error());
  return lower_without_placeholders(std::move(*scope));
}

Result<NamedGrammar> from_zorv_with_named_subgrammars_and_external_terminals(
    std::string_view text, std::span<const NamedSubgrammarBinding> subgrammars,
    std::span<const TerminalBinding> terminals) {
  std::map<std::string, const NamedGrammar*> named;
  for (const auto& s : subgrammars) {
    if (!named.emplace(s.name, &s.grammar).second) {
      return gerr(fmt::format("inline subgrammar binding {} was supplied more than once", quoted(s.name)));
    }
  }
  auto scope = parse_zorv_scope(text);
  if (!scope) return std::unexpected(scope.error());
  std::set<std::string> used;
  if (auto b = bind_inline_subgrammars(*scope, "", named, used, 0); !b) return std::unexpected(b.error());
  for (const auto& [name, g] : named) {
    if (!used.contains(name)) {
      return gerr(fmt::format("inline subgrammar binding {} did not match any external grammar occurrence",
                              quoted(name)));
    }
  }
  if (auto b = bind_external_terminals(*scope, terminals); !b) return std::unexpected(b.error());
  auto lowered = lower_parsed_grammar(std::move(*scope), {});
  if (!lowered) return std::unexpected(lowered.error());
  if (!lowered->placeholders.empty()) {
    return gerr("typed inline replacement left an unbound external placeholder");
  }
  return std::move(lowered->grammar);
}

Result<ZorvWithExternalSubgrammars> from_zorv_with_bindings_and_external_subgrammars(
    std::string_view text, uint32_t first_placeholder_id, std::span<const uint32_t> reserved,
    std::span<const TerminalBinding> terminals) {
  auto scope = parse_zorv_scope(text);
  if (!scope) return std::unexpected(scope.error());
  if (auto b = bind_external_terminals(*scope, terminals); !b) return std::unexpected(b.error());
  std::set<uint32_t> used(reserved.begin(), reserved.end());
  collect_scope_special_token_ids(*scope, used);
  std::vector<std::string> names;
  collect_external_subgrammar_names(*scope, "", names);
  PlaceholderTokens placeholders;
  uint32_t candidate = first_placeholder_id;
  for (size_t i = 0; i < names.size(); ++i) {
    auto id = next_free_token_id(used, candidate);
    if (!id) return std::unexpected(id.error());
    used.insert(*id);
    placeholders[names[i]] = *id;
    if (i + 1 < names.size()) {
      if (*id == UINT32_MAX) {
        return gerr("no token ID is available for another external subgrammar placeholder");
      }
      candidate = *id + 1;
    }
  }
  return lower_parsed_grammar(std::move(*scope), placeholders);
}

Result<ZorvExternalDeclarations> external_declarations(std::string_view text) {
  auto scope = parse_zorv_scope(text);
  if (!scope) return std::unexpected(scope.error());
  if (auto v = validate_scope_for_v1_format(*scope, "grammar"); !v) return std::unexpected(v.error());
  ZorvExternalDeclarations out;
  collect_external_terminal_names(*scope, "", out.terminals);
  collect_external_subgrammar_names(*scope, "", out.grammars);
  return out;
}

Result<std::vector<uint32_t>> special_token_ids(std::string_view text) {
  auto scope = parse_zorv_scope(text);
  if (!scope) return std::unexpected(scope.error());
  std::set<uint32_t> ids;
  collect_scope_special_token_ids(*scope, ids);
  return std::vector<uint32_t>(ids.begin(), ids.end());
}

}  // namespace zorvane::grammar::zorv
