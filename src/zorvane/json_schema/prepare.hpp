// Preparation of a lowered JSON Schema grammar for compiling or printing:
// optional exact-subtraction lowering, then the final assignment of every
// emitting terminal and every anonymous literal to a lexer partition.
//
// Partition names: "json_literals", "json_patterns", "json_pattern_{name}"
// (one per distinct pattern expression, named after its first terminal in
// rule order), the lowering's "json_pattern_family_{i}" names, "json_other".
// Terminals with structurally equal resolved expressions always share one
// partition; the strongest class among them wins (Pattern > Literal > Other).
//
// `prepare_named_grammar` reuses the partitions the lowering assigned when
// ZORVANE_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS allows it (unset: on; else
// on only for 1/on/yes/true), exact-subtraction lowering is off, the pattern
// singleton switch is on, the terminal partition map is not empty and names
// no "json_patterns" entry; otherwise it finalizes the partitions.
//
// Errors: grammar errors (kind GrammarParse) of exact-subtraction lowering,
// terminal resolution and an invalid ZORVANE_JSON_PATTERN_SINGLETONS value.
// Profile: with ZORVANE_PROFILE_COMPILE or ZORVANE_PROFILE_COMPILE_SUMMARY
// present, `prepare_named_grammar_impl` writes one
// "[zorvane/profile][json_schema_prepare_named] ..." line.
// Threads: pure functions of the grammar and the environment.
#pragma once

#include <map>
#include <string>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/lexer/ast/expr.hpp"

namespace zorvane::json_schema {

// Emitting terminal name -> resolved lexer expression.
using ResolvedTerminalExprs = std::map<std::string, lexer::Expr>;

// Hash-map hasher for resolved expressions (structural, consistent with ==).
struct ResolvedExprHash {
  size_t operator()(const lexer::Expr& e) const { return static_cast<size_t>(e.hash()); }
};

[[nodiscard]] Result<void> prepare_named_grammar(grammar::NamedGrammar& grammar);
[[nodiscard]] Result<ResolvedTerminalExprs> prepare_named_grammar_impl(
    grammar::NamedGrammar& grammar);
[[nodiscard]] Result<void> prepare_named_grammar_for_dump(grammar::NamedGrammar& grammar);
[[nodiscard]] Result<ResolvedTerminalExprs> prepare_named_grammar_for_lowering(
    grammar::NamedGrammar& grammar);
[[nodiscard]] Result<ResolvedTerminalExprs> finalize_lexer_partitions_with_options(
    grammar::NamedGrammar& grammar, bool pattern_singletons);

}  // namespace zorvane::json_schema
