// Empty-language pruning: the first grammar pass of every compile, run on
// the lowered grammar of each front end (zorv, Lark, EBNF, JSON Schema)
// before any other transform or table is built.
//
// A terminal whose expression matches no byte string, and a nonterminal that
// derives no sentence (each of its rules mentions such a terminal or another
// such nonterminal, or it has no rule at all), can never be completed. Left
// in the grammar, the parser would still shift towards them, so a mask would
// offer a token after which nothing is allowed and the state would neither
// accept nor reject. The pass removes every rule that mentions such a symbol
// (the language is unchanged) and every transition of the direct-regular
// automaton on such a terminal or into a state from which no accepting state
// can be reached. Terminals, ids and the other tables are left alone (the
// chains' terminal compaction drops what is no longer used).
//
// Terminal emptiness is decided structurally (an embedded automaton by
// whether it reaches acceptance); what hangs on an intersection or an
// exclusion is decided by a bounded residual search, and a search that runs
// out of budget counts the terminal as non-empty (no pruning).
//
// Errors: Compilation("grammar has an empty language: start rule '{name}'
// derives no sentence") when the start derives nothing at all, through the
// rules nor through the direct-regular automaton; the grammar is then left
// as it was.
//
// Cost: linear in the rule symbols plus the structural walk of each terminal
// expression (explicit stack); each bounded search visits at most
// kEmptyTerminalSearchStates residual states, and all searches of one grammar
// together at most kEmptyLanguageSearchStates. Pure apart from the grammar
// argument; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/ast/expr.hpp"

namespace zorvane::compiler {

// Residual states one terminal's emptiness search may visit, and all the
// searches of one grammar's terminals together.
inline constexpr uint64_t kEmptyTerminalSearchStates = 4096;
inline constexpr uint64_t kEmptyLanguageSearchStates = 65536;

// True only when the expression provably matches no byte string (not even
// the empty one).
bool expr_language_is_empty(const lexer::Expr& expr);

// True only when the terminal provably matches nothing: an expression or a
// pattern with an empty language. Literals and special tokens never are.
bool terminal_language_is_empty(const grammar::Terminal& terminal);

struct EmptyLanguagePruning {
  size_t removed_rules = 0;
  size_t empty_terminals = 0;
  size_t removed_automaton_transitions = 0;
};

[[nodiscard]] Result<EmptyLanguagePruning> prune_empty_language(grammar::GrammarDef& grammar);

}  // namespace zorvane::compiler
