// Finishing a Lark import: every reference is checked (terminals may refer
// only to terminals), cyclic terminal definitions are refused, a terminal
// start gets a "start" wrapper rule, terminals used by parser rules (and the
// start, the ignore terminal, partitioned names) become token roots and all
// others internal, unused terminals are dropped, and a root whose definition
// reaches 32 or more terminal rules that form a right-linear graph is
// compiled once into a shared lexer DFA (its auxiliary terminals then go).
//
// Errors (GrammarParse): "terminal rule {} references undefined rule {}",
// "terminal rule {} references nonterminal {}", "unknown Lark rule reference
// {}", "cyclic Lark terminal definition involving {}", the two internal
// compression messages, and terminal-expression or DFA compilation failures
// passed on. Determinism: every order that reaches the output is by sorted
// name. With ZORVANE_PROFILE_COMPILE or _SUMMARY present and a root
// compiled, one "[zorvane/profile][lark_terminal_graph]" line goes to stderr.
//
// Threads: pure function of its argument (and the environment).
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar::lark {

inline constexpr size_t kLargestUncompiledTerminalGraph = 31;

[[nodiscard]] Result<NamedGrammar> normalize_lark_named(NamedGrammar grammar);

// Ref names of the tree, duplicates kept; later operands come first.
std::vector<std::string> lark_ref_names(const GrammarExpr& expr);

std::set<std::string> reachable_lark_terminal_rules(
    const std::unordered_map<std::string, std::vector<std::string>>& terminal_refs, const std::string& root);

}  // namespace zorvane::grammar::lark
