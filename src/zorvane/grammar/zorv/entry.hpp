// The entry points through which the library reads zorv text: parsing to a
// NamedGrammar, listing a text's external declarations and special token
// ids, and the three ways of supplying what a grammar declares external
// (`extern token` bound by name to exact token ids; `extern grammar` spliced
// in as a NamedGrammar or left as a placeholder token).
//
// Qualified names: a declaration in a nested scope is named by the path of
// subgrammar names joined with "::" (outer::inner::NAME); root declarations
// keep their bare names. Bindings, listings and placeholders use them.
//
// Errors: every failure is Error::grammar_parse with one message; nothing
// partial is returned. Threads: pure functions.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/grammar/zorv/lower.hpp"
#include "zorvane/grammar/zorv/parsed_scope.hpp"

namespace zorvane::grammar::zorv {

struct TerminalBinding {
  std::string name;
  std::vector<uint32_t> token_ids;
};

struct NamedSubgrammarBinding {
  std::string name;
  NamedGrammar grammar;
};

struct ZorvExternalDeclarations {
  std::vector<std::string> terminals;
  std::vector<std::string> grammars;

  friend bool operator==(const ZorvExternalDeclarations&, const ZorvExternalDeclarations&) = default;
};

// Deepest subgrammar nesting the binding step accepts.
inline constexpr uint32_t kMaxInlineSubgrammarDepth = 64;

[[nodiscard]] Result<ParsedZorvScope> parse_zorv_scope(std::string_view text);

[[nodiscard]] Result<NamedGrammar> from_zorv(std::string_view text);

[[nodiscard]] Result<NamedGrammar> from_zorv_with_external_terminals(
    std::string_view text, std::span<const TerminalBinding> terminals);

[[nodiscard]] Result<NamedGrammar> from_zorv_with_named_subgrammars_and_external_terminals(
    std::string_view text, std::span<const NamedSubgrammarBinding> subgrammars,
    std::span<const TerminalBinding> terminals);

// `reserved` holds ids no placeholder may take (end-of-sequence ids and the
// special-token ids of bound child constraints).
[[nodiscard]] Result<ZorvWithExternalSubgrammars> from_zorv_with_bindings_and_external_subgrammars(
    std::string_view text, uint32_t first_placeholder_id, std::span<const uint32_t> reserved,
    std::span<const TerminalBinding> terminals);

[[nodiscard]] Result<ZorvExternalDeclarations> external_declarations(std::string_view text);

// Every "@token(id)" of every rule of every scope, ascending, no repeats.
[[nodiscard]] Result<std::vector<uint32_t>> special_token_ids(std::string_view text);

// Building blocks, exposed for tests.
[[nodiscard]] Result<void> bind_external_terminals(ParsedZorvScope& scope,
                                                   std::span<const TerminalBinding> bindings);
[[nodiscard]] Result<uint32_t> next_free_token_id(const std::set<uint32_t>& used, uint32_t start);

}  // namespace zorvane::grammar::zorv
