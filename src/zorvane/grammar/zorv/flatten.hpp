// Scope flattening: the tree of parsed zorv scopes becomes one list of
// NamedRules with globally unique names. Every scope gets an entry rule
// (its start, plus its skip rule when its ignore is scope-local); root names
// stay as written, nested names become "__zorv_subgrammar_{index}_{name}";
// each subgrammar name becomes a rule deriving the subgrammar's entry, or
// the placeholder special token of an external subgrammar.
//
// Scope indices: root 0, then depth-first pre-order over inline subgrammars
// in declaration order. Emission order: for each scope, its subgrammars
// (each inline one's whole subtree, then its subgrammar rule; an external
// one's placeholder rule), then its own working rules; the root's own rules
// come last of all.
//
// Recursion follows the scope tree, whose depth the parser bounds.
// Threads: single use, one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/grammar/zorv/parsed_scope.hpp"

namespace zorvane::grammar::zorv {

struct ExternalSubgrammarPlaceholder {
  std::string path;  // qualified name without the root, e.g. outer::ext
  uint32_t token_id = 0;

  friend bool operator==(const ExternalSubgrammarPlaceholder&,
                         const ExternalSubgrammarPlaceholder&) = default;
};

// Subgrammar path -> reserved placeholder token id.
using PlaceholderTokens = std::map<std::string, uint32_t>;

struct FlattenContext {
  std::vector<NamedRule> rules;
  std::vector<std::pair<std::vector<uint8_t>, std::string>> literal_group_assignments;
  std::vector<ExternalSubgrammarPlaceholder> placeholders;
  std::unordered_set<std::string> used_rule_names;
  std::unordered_set<std::string> used_group_names;
  uint64_t next_scope_index = 0;
  std::map<std::string, std::string> terminal_groups;
};

// The global name of the scope's entry rule.
[[nodiscard]] Result<std::string> flatten_scope(const ParsedZorvScope& scope, bool is_root,
                                                const std::string& scope_name,
                                                const std::string& path, bool uniform_ignore,
                                                const PlaceholderTokens& placeholder_tokens,
                                                FlattenContext& context);

}  // namespace zorvane::grammar::zorv
