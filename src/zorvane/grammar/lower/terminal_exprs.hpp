// Terminal expressions of named terminals: the conversion of a terminal
// rule's GrammarExpr body into the lexer's terminal expression tree
// (lexer::Expr), resolving references from one terminal rule to another, and
// the small expression services that lowering and the front ends share
// (nullability under a table of rule names, node counting, reference
// collection, escaping one byte for regex text).
//
// References convert through a cache keyed by rule name: every use of a
// terminal rule becomes a Shared node of one converted tree. A set of names
// in progress detects cycles ("cycle detected in terminal rule references:
// {}"). A reference to a name that is not a terminal rule fails with
// "unresolved Ref({}) in terminal body — not found in terminal rules".
//
// Nesting: conversion follows chains of references from rule to rule and
// recurses over the tree; it is bounded by the lowering depth guard
// (depth_guard.hpp). The other walks here use explicit stacks or rely on the
// caller having checked the tree's nesting (`check_grammar_expr_nesting`).
//
// Threads: pure functions of their arguments (the cache and visiting set
// belong to the caller).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/named_grammar.hpp"
#include "zorvane/lexer/ast/expr.hpp"

namespace zorvane::grammar {

// Terminal rule name -> body (points into a grammar that outlives the table;
// a later rule of the same name wins).
using TerminalRuleTable = std::unordered_map<std::string, const GrammarExpr*>;
// Terminal rule name -> its converted body, shared by every reference.
using TerminalExprCache = std::unordered_map<std::string, std::shared_ptr<const lexer::Expr>>;
using NullableTable = std::unordered_map<std::string, bool>;

// Errors (GrammarParse): the cycle and unresolved-reference messages above,
// "@token({}) cannot be composed inside a byte terminal expression",
// "GrammarExpr::SeparatedSequence cannot appear inside a terminal rule", the
// expression automaton compiler's messages (its resource limits as
// "resource limit exceeded: {}"), and the nesting limit. On
// success the visiting set is as it was; cache entries added stay valid.
[[nodiscard]] Result<lexer::Expr> grammar_expr_to_expr(const GrammarExpr& expr,
                                                       const TerminalRuleTable& terminal_rules,
                                                       TerminalExprCache& cache,
                                                       std::unordered_set<std::string>& visiting);

TerminalRuleTable terminal_rule_table(const NamedGrammar& grammar);

// The converted body of every terminal rule that is neither internal nor a
// SpecialToken body, by name.
[[nodiscard]] Result<std::map<std::string, lexer::Expr>> resolved_named_terminal_exprs(
    const NamedGrammar& grammar);

// Each expression converted with the grammar's terminal rules and one cache
// shared by the whole list; the first error ends it.
[[nodiscard]] Result<std::vector<lexer::Expr>> resolve_terminal_subexpressions(
    const NamedGrammar& grammar, const std::vector<GrammarExpr>& expressions);

// Whether the expression derives the empty string; a Ref reads the table
// (missing names are not nullable).
bool grammar_expr_is_nullable(const GrammarExpr& expr, const NullableTable& nullable);

// Nodes of the tree (ExprNFA counts 1, its symbols are not walked).
// Pushes the direct subexpressions of `e` onto `stack` (items before the
// separator); an ExprNFA's symbols only when `with_nfa_symbols`. The one child
// walk of every explicit-stack traversal over user-shaped expressions.
void push_grammar_expr_children(const GrammarExpr& e, std::vector<const GrammarExpr*>& stack,
                                bool with_nfa_symbols);

uint64_t grammar_expr_node_count(const GrammarExpr& expr);

// Inserts every Ref name of the expression, ExprNFA symbols included.
void collect_terminal_rule_refs(const GrammarExpr& expr, std::unordered_set<std::string>& out);

// The regex atom that matches exactly `byte`.
std::string regex_escape_byte(uint8_t byte);

// Fails with "grammar expression nesting is deeper than 1000 levels" when
// some path of the tree (ExprNFA symbols included) is deeper than the
// lowering depth limit. Explicit stack; linear in the nodes.
[[nodiscard]] Result<void> check_grammar_expr_nesting(const GrammarExpr& expr);

}  // namespace zorvane::grammar
