// Lowering a NamedGrammar to the flat GrammarDef: every named rule gets a
// nonterminal id (0, 1, 2, ... in order of first appearance, before any
// generated nonterminal), every terminal body an entry of the terminal table,
// and every expression plain productions over terminal and nonterminal ids.
//
// The driver validates that expression automata only stand as whole rule
// bodies and that no expression nests deeper than the lowering limit, fills
// the lowering context (lowerer.hpp) with the rule tables and the nullable
// fixed point, determinises the rules' expression automata ahead of time (on
// the current data-parallel pool when worthwhile; both ways give the same
// result), lowers each rule, then resolves the start, names, ignore terminal
// and lexer groups and drops repeated rules (first occurrence kept).
//
// Errors: always GrammarParse: the messages of the driver and of the
// lowering operations, passed on unchanged; a resource limit met while
// lowering reads "resource limit exceeded: {}", a broken invariant its own
// message (error/catch.hpp, catch_grammar_unwinding). No partial result
// remains.
//
// Environment (read on every call): ZORVANE_ORDERED_OBJECT_SHAPE,
// ZORVANE_REPEAT_TREE_SHAPE, the two repeat-range buckets,
// ZORVANE_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES (4) and _MIN_WORK
// (512); profile lines with ZORVANE_PROFILE_COMPILE, _COMPILE_SUMMARY and
// ZORVANE_PROFILE_AST_LOWER_DETAIL present.
//
// Threads: runs on the caller's thread; only the ahead-of-time
// determinisation fans out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/lower/lowerer.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar {

[[nodiscard]] Result<GrammarDef> lower(const NamedGrammar& grammar);
// Also given the terminal rules' bodies already converted (as
// `resolved_named_terminal_exprs` makes them); the map is consumed.
[[nodiscard]] Result<GrammarDef> lower_with_resolved_terminal_exprs(
    const NamedGrammar& grammar, std::map<std::string, lexer::Expr> resolved);
[[nodiscard]] Result<GrammarDef> lower_with_resolved_terminal_exprs_impl(
    const NamedGrammar& grammar, std::optional<std::map<std::string, lexer::Expr>> resolved,
    LoweringOptions options);

// Keeps the first of every distinct (lhs, rhs) rule, in list order.
std::vector<Rule> dedup_rules_preserving_first_occurrence(std::vector<Rule> rules);

}  // namespace zorvane::grammar
