// Lowering a parsed zorv grammar into the NamedGrammar the rest of the
// system compiles. A root without subgrammars passes through as its own
// scope's grammar (names, catch-all group and ignore terminal as written).
// With subgrammars the scope tree is flattened (flatten.hpp) with
// scope-local lexer groups and ignore declarations resolved into global
// form; the result's start is the root's entry rule, it has no catch-all
// group, and its lexer groups are canonical.
//
// Errors: grammar errors; root symbol table first, then root ignore checks,
// then the scope-by-scope checks of flattening. Nothing partial escapes.
// Threads: pure function.
#pragma once

#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/grammar/zorv/flatten.hpp"
#include "zorvane/grammar/zorv/parsed_scope.hpp"

namespace zorvane::grammar::zorv {

struct ZorvWithExternalSubgrammars {
  NamedGrammar grammar;
  // Depth-first over the scopes, subgrammars in declaration order.
  std::vector<ExternalSubgrammarPlaceholder> placeholders;
};

[[nodiscard]] Result<ZorvWithExternalSubgrammars> lower_parsed_grammar(
    ParsedZorvScope scope, const PlaceholderTokens& placeholder_tokens);

}  // namespace zorvane::grammar::zorv
