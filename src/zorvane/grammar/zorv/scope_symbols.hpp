// Per-scope building blocks of zorv lowering: the symbol table of one scope
// with its checks, the NamedGrammar of one scope, the rules that stand for
// external terminals, fresh local names and the renaming of references,
// which is where scope-local visibility is enforced.
//
// A scope sees its own rules, terminals and external terminals and the
// subgrammars declared directly in it, nothing of enclosing or nested
// scopes. Scope names in messages: "grammar" for the root, "{parent}::{sub}"
// below it.
//
// Errors: grammar errors (Error::grammar_parse) with fixed texts; the first
// failing check is reported. Threads: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/grammar/zorv/parsed_scope.hpp"

namespace zorvane::grammar::zorv {

enum class ScopedSymbolKind : uint8_t {
  ParserRule,
  EmittingTerminal,
  InternalTerminal,
  ExternalTerminal,
  Subgrammar,
};

using ScopeSymbols = std::map<std::string, ScopedSymbolKind>;
using RenameMap = std::unordered_map<std::string, std::string>;

[[nodiscard]] Result<ScopeSymbols> scope_symbol_kinds(const ParsedZorvScope& scope,
                                                      const std::string& scope_name);
// scope_symbol_kinds of the scope and, recursively, of every nested body.
[[nodiscard]] Result<void> validate_scope_for_v1_format(const ParsedZorvScope& scope,
                                                        const std::string& scope_name);

// One parser rule per external terminal: its single special token, or a
// Choice of one special token per bound id.
std::vector<NamedRule> external_terminal_rules(const std::vector<ParsedExternalTerminal>& terms);

// The scope's own grammar (rules, extern token rules, start, ignore, lexer
// groups, @literals completion).
NamedGrammar named_grammar_for_scope(const ParsedZorvScope& scope);

// `base` when unused, else base_1, base_2, ...; the result is inserted.
std::string fresh_local_name(std::unordered_set<std::string>& used, const std::string& base);

bool grammar_expr_contains_ref(const GrammarExpr& expr, std::string_view name);

// Every Ref renamed through `rename`; a name without an entry is not
// visible in the scope.
[[nodiscard]] Result<GrammarExpr> rewrite_scope_refs(const GrammarExpr& expr,
                                                     const RenameMap& rename,
                                                     const std::string& scope_name);

}  // namespace zorvane::grammar::zorv
