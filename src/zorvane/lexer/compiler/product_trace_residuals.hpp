// A partitioned tokenizer that also knows, for every one of its states, where
// each terminal's own automaton stands (its terminal residual coordinates).
//
// Each partition is compiled as a product that keeps its build trace (which
// component state every product state stands for); the components' own
// automata become the terminals' residual automata and the trace tuples the
// coordinate rows. Partitions are joined under an epsilon root as in the
// ordinary partitioned build, with one empty row for the root.
//
// Whenever the trace cannot support exact coordinates the builder answers
// none and the caller builds the tokenizer without coordinates: adaptive
// determinisation (it merges product states), a missing or short trace, a
// group served by no or two coordinates, a component without an automaton of
// its own, conflicting residual classes in one partition, and terminals
// whose expression carries a top-level exclusion or intersection (their own
// component describes the expression before the group operation, not the
// terminal; this version builds no coordinates for them).
//
// Profile: ZORVANE_PROFILE_L1_IMPLEMENTATIONS (presence) prints one line.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

// `adaptive`: none follows adaptive_lexer_enabled(). `shared_exprs` is the
// list the tokenizer keeps (one per terminal).
std::optional<Tokenizer> build_partitioned_tokenizer_with_product_trace_terminal_residuals(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const uint32_t> lexer_partitions, const ResidualIsolationClasses* residual_isolation_classes,
    TerminalExprs shared_exprs, std::optional<bool> adaptive);

}  // namespace zorvane::lexer
