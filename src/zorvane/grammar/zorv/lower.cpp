#include "zorvane/grammar/zorv/lower.hpp"

#include <fmt/format.h>

#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/grammar/zorv/ignore_scope.hpp"
#include "zorvane/grammar/zorv/lexer_groups.hpp"
#include "zorvane/grammar/zorv/scope_symbols.hpp"

namespace zorvane::grammar::zorv {

Result<ZorvWithExternalSubgrammars> lower_parsed_grammar(ParsedZorvScope scope,
                                                         const PlaceholderTokens& placeholder_tokens) {
  const std::string root = "grammar";
  if (auto k = scope_symbol_kinds(scope, root); !k) return std::unexpected(k.error());
  NamedGrammar ng = named_grammar_for_scope(scope);
  if (auto v = validate_ignore_terminal(ng, root); !v) return std::unexpected(v.error());
  if (scope.subgrammars.empty()) return ZorvWithExternalSubgrammars{std::move(ng), {}};

  bool uniform_ignore = false;
  if (ng.ignore_terminal) {
    auto resolved = resolved_named_terminal_exprs(ng);
    if (!resolved) return std::unexpected(resolved.error());
    auto it = resolved->find(*ng.ignore_terminal);
    if (it == resolved->end()) {
      return std::unexpected(Error::grammar_parse(fmt::format(
          "ignore terminal '{}' could not be resolved in {}", *ng.ignore_terminal, root)));
    }
    auto m = scopes_match_ignore_language(scope, it->second, root);
    if (!m) return std::unexpected(m.error());
    uniform_ignore = *m;
  }
  std::optional<std::string> kept_ignore;
  if (uniform_ignore) kept_ignore = ng.ignore_terminal;

  FlattenContext context;
  auto entry = flatten_scope(scope, true, root, "", uniform_ignore, placeholder_tokens, context);
  if (!entry) return std::unexpected(entry.error());

  NamedGrammar flat;
  flat.rules = std::move(context.rules);
  flat.start = *entry;
  auto resolved = resolved_named_terminal_exprs(flat);
  if (!resolved) return std::unexpected(resolved.error());
  CanonicalPartitions parts = canonicalize_flattened_lexer_partitions(
      context.terminal_groups, context.literal_group_assignments, *resolved);
  flat.ignore_terminal = std::move(kept_ignore);
  flat.lexer_partitions = std::move(parts.lexer_partitions);
  flat.literal_lexer_partitions = std::move(parts.literal_lexer_partitions);
  return ZorvWithExternalSubgrammars{std::move(flat), std::move(context.placeholders)};
}

}  // namespace zorvane::grammar::zorv
