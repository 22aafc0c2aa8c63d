// Shared walks over GrammarExpr trees for the zorv scope passes: visiting
// children in the fixed walk order and rebuilding a composite node from
// rewritten children.
//
// Walk order: Group's child; Sequence items; Choice alternatives; Exclude
// and Intersect left then right; Repeat's child; SeparatedSequence items
// then separator; ExprNFA symbols in symbol order. Other variants are leaves.
//
// Depth: `contains_ref_if` uses an explicit stack; rewriting recurses once
// per level and stops at kMaxRewriteDepth with a grammar error, so trees
// that did not come from the zorv parser cannot overflow the stack either.
//
// Threads: pure functions.
#pragma once

#include <functional>
#include <string_view>

#include "zorvane/error/error.hpp"
#include "zorvane/grammar/model/expr_nfa.hpp"
#include "zorvane/grammar/model/grammar_expr.hpp"

namespace zorvane::grammar::zorv {

inline constexpr size_t kMaxRewriteDepth = 1000;

// Calls `f` on every node of the tree (explicit stack; order unspecified).
void for_each_node(const GrammarExpr& expr, const std::function<void(const GrammarExpr&)>& f);

// True when some `Ref` of the tree satisfies `pred(name)`.
bool contains_ref_if(const GrammarExpr& expr, const std::function<bool(std::string_view)>& pred);

// What becomes of an ExprNFA's flags when its symbols are rewritten.
enum class NfaFlags : uint8_t {
  // Keep is_minimized and direct_emit, clear direct_regular_parser.
  KeepMinimizedAndDirectEmit,
  ClearAll,
};

using ExprRewrite = std::function<Result<GrammarExpr>(const GrammarExpr&)>;

// For Group, Sequence, Choice, Exclude, Intersect, Repeat, SeparatedSequence
// and ExprNFA: the node rebuilt from `child(c)` of each child in walk order
// (quantifiers and allow_empty kept; an ExprNFA keeps its nfa, loses its
// state names and cached DFA, flags per `flags`). Any other variant: a copy.
Result<GrammarExpr> rebuild_with(const GrammarExpr& expr, const ExprRewrite& child, NfaFlags flags);

std::string rewrite_depth_message();

}  // namespace zorvane::grammar::zorv
