// ParsedZorvScope: one zorv grammar body as the parser produces it, with its
// nested subgrammar bodies. Names are stored bare (unqualified); the binding
// and lowering steps qualify nested names with "::".
//
// Invariants after a successful parse: `start` is set; every external
// terminal has empty `token_ids` until the binding step fills them; a
// subgrammar without `scope` is an `extern grammar` slot. Nesting depth is
// bounded by the parser (kMaxZorvNesting), so walks over the tree may
// recurse.
//
// Ownership: a scope owns its rules and nested scopes (move-only tree).
// Threads: a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar::zorv {

// Deepest nesting of parentheses, expressions and subgrammar bodies the
// parser accepts; deeper text is a grammar parse error instead of a stack
// overflow in the parser or in any later walk of the tree.
inline constexpr size_t kMaxZorvNesting = 512;

struct ParsedZorvScope;

struct ParsedSubgrammar {
  std::string name;
  // Present for a `subgrammar` body, absent for `extern grammar`.
  std::unique_ptr<ParsedZorvScope> scope;
};

struct ParsedExternalTerminal {
  std::string name;
  std::vector<uint32_t> token_ids;  // filled by binding
};

struct ParsedZorvScope {
  std::vector<NamedRule> rules;
  std::vector<ParsedExternalTerminal> external_terminals;
  std::vector<ParsedSubgrammar> subgrammars;
  std::string start;
  std::optional<std::string> ignore_terminal;
  std::optional<std::string> default_lexer_partition;
  std::optional<std::string> anonymous_literal_lexer_partition;
  std::map<std::string, std::string> lexer_partitions;
  std::map<std::vector<uint8_t>, std::string> literal_lexer_partitions;
};

}  // namespace zorvane::grammar::zorv
