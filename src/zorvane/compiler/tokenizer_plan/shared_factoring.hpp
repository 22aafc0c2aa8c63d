// Shared-factor terminal expressions: every terminal expression factored
// once before a tokenizer is built, with shared subexpressions that are
// reachable more than once (across or within terminals) factored a single
// time and kept shared in the results.
//
// Identity of a shared node is the address of the expression it holds; the
// walk table keeps a handle on each, so addresses stay valid for the call.
// A node met twice is repeated; nodes directly inside a repeated node become
// repeated too. Repeated nodes are factored in parallel on the current pool;
// terminals are factored in parallel only when the pool has two or more
// threads and the `Expr` terminals hold at least 65536 nodes in all
// (counting through shared nodes at every occurrence), else sequentially.
// Both modes give identical lists.
//
// Switches (read on every call): ZORVANE_DISABLE_SHARED_FACTORING (presence:
// plain factoring, no table); ZORVANE_PROFILE_COMPILE_SUMMARY (lenient off)
// prints "[zorvane/profile][shared_terminal_factoring] repeated=.. collect_ms=..
// shared_factor_ms=.. total_ms=..".
//
// Walks use explicit stacks; factoring itself is depth guarded (resource
// limit past 2048 levels).
#pragma once

#include <cstdint>
#include <vector>

#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/ast/expr.hpp"

namespace zorvane::compiler {

inline constexpr uint64_t kParallelFactoringNodeBudget = 65536;

std::vector<lexer::Expr> prepare_factored_terminal_expressions(const grammar::GrammarDef& grammar);

// Walks `expr` counting nodes against `remaining` (carried between terminals);
// true once the budget is spent.
bool expression_tree_reaches_budget(const lexer::Expr& expr, uint64_t& remaining);

}  // namespace zorvane::compiler
