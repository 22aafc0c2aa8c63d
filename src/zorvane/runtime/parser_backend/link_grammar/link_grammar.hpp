// The grammar-level description of a template parser: the table's flat
// grammar (rules, nonterminal names, terminal coordinate, control and ignore
// terminals) and the counts the compiler, the boundary layer and the report
// read without walking the rules.
//
// Invariants (`validate`): 1 <= rules <= 1,000,000; at least one nonterminal
// name; every symbol, control and ignore terminal inside its coordinate;
// per-component nonterminal counts summing to the name count; rule 0 is the
// augmented start rule with exactly one nonterminal on its right-hand side.
//
// Ownership and threads: built once by preparation or a reader, then shared
// read-only (`std::shared_ptr<const LinkGrammar>`); the rule list itself is
// one shared immutable vector, so copies and comparisons share it.
// Failures are plain message texts; callers wrap them in their own Error kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/runtime/parser_backend/boundary/compiler_effects.hpp"

namespace zorvane::glr {
struct GLRTable;
}

namespace zorvane::runtime::parser_backend {

using LinkMessage = std::string;
using SharedRules = std::shared_ptr<const std::vector<grammar::Rule>>;

inline constexpr size_t kMaxLinkGrammarRules = 1'000'000;

struct FlatLinkGrammar {
  SharedRules rules;  // rule 0: root' -> root
  std::vector<std::string> nonterminal_names;
  uint32_t terminal_count = 0;
  std::set<uint32_t> control_terminals;
  bool root_nullable = false;
  std::vector<uint32_t> embedded_end_token_ids;
  std::vector<size_t> component_nonterminals;          // per component; sums to the name count
  std::vector<std::vector<uint32_t>> scoped_ignores;   // per component, joint terminal ids
  std::optional<boundary::CompilerEffects> stack_effects;  // of the parser programs, when known

  // The effects' own check and "compiler stack effects disagree with grammar
  // terminals" first, then "invalid template composition grammar metadata",
  // "template composition grammar lacks its augmented root".
  [[nodiscard]] std::expected<void, LinkMessage> validate() const;
};

using SharedFlatLinkGrammar = std::shared_ptr<const FlatLinkGrammar>;

class LinkGrammar {
 public:
  uint32_t terminal_count = 0;
  std::set<uint32_t> control_terminals;
  bool root_nullable = false;
  std::vector<uint32_t> embedded_end_token_ids;
  size_t nonterminal_count = 0;
  size_t rule_count = 0;
  uint32_t root_nonterminal = 0;
  bool root_has_empty_rule = false;

  // No link grammar (and no message) when the table has no rules or its rule
  // 0 is not a single-nonterminal augmented start rule.
  [[nodiscard]] static std::expected<std::optional<std::shared_ptr<const LinkGrammar>>, LinkMessage>
  from_compiler_table(const glr::GLRTable& table, std::optional<uint32_t> extra_ignore_terminal);

  [[nodiscard]] static std::expected<LinkGrammar, LinkMessage> from_flat(SharedFlatLinkGrammar flat);

  const SharedFlatLinkGrammar& flat() const { return flat_; }

  // Replaces the flat grammar's stack effects on a private copy of it (the
  // rule list stays shared). Only while the grammar is still privately owned.
  void set_stack_effects(std::optional<boundary::CompilerEffects> effects);

  // "invalid template composition grammar metadata" on a broken count.
  [[nodiscard]] std::expected<void, LinkMessage> validate_manifest() const;
  // `validate_manifest`, then the flat grammar's own check.
  [[nodiscard]] std::expected<void, LinkMessage> validate() const;

  // Nullable, FIRST and FOLLOW over the flat rules, started at rule 0's
  // left-hand side.
  glr::AnalyzedGrammar analyze(std::vector<std::string> terminal_names) const;

  // Counts and caches take no part; the flat grammars' rules (a shared list
  // counts as equal without a walk), names, component layout and stack
  // effects do.
  friend bool operator==(const LinkGrammar& a, const LinkGrammar& b);

 private:
  SharedFlatLinkGrammar flat_;
};

}  // namespace zorvane::runtime::parser_backend
