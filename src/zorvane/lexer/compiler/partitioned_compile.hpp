// The partitioned terminal compile: terminals grouped by lexer partition id,
// each partition compiled into one product automaton (its exclusions,
// intersections and shared prefixes resolved exactly), partitions compiled
// independently in parallel and joined under an epsilon root.
//
// Join layout: state 0 is the root (no byte transitions, no finalizers, future
// set = union of the components' start futures as terminal ids); the
// components follow in ascending partition order, each at consecutive ids, with
// an epsilon edge from the root to each component's start.
//
// Errors: a caller's broken contract (list lengths, residual-class conflicts)
// unwinds as an internal invariant failure with a fixed message; failures of
// the partition compiles pass through.
// Threads: partitions run as an order-keeping parallel map on the current
// pool; the result does not depend on scheduling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

struct LexerComponent {
  // Ascending; entry g is the terminal id of local group g.
  std::vector<size_t> terminal_ids;
  DFA dfa;
  bool protected_residual = false;
};

Regex compile_terminal_partitions(std::span<const Expr> exprs,
                                  std::optional<std::span<const std::string>> labels,
                                  std::span<const uint32_t> lexer_partitions,
                                  const ResidualIsolationClasses* residual_isolation_classes,
                                  bool adaptive);

// Joins the components under a new root state 0 (no single-component
// shortcut).
DFA combine_lexer_components_under_epsilon_root(std::vector<LexerComponent> components,
                                                size_t terminal_count);

// ---- Adaptive determinisation switches (read afresh on every call) ----

// ZORVANE_LEXER_ADAPTIVE (strict) when set; else whether
// ZORVANE_ADAPTIVE_LEXER_MAX_DEPTH is present. An invalid value unwinds as an
// internal invariant failure with the strict reader's message.
bool adaptive_lexer_enabled();
// ZORVANE_ADAPTIVE_LEXER_MAX_STATES, default 32768 (0 gives the default).
size_t adaptive_lexer_state_limit();
// ZORVANE_ADAPTIVE_LEXER_MAX_BOUNDED_OVERHEAD_STATES, default 256.
size_t adaptive_lexer_bounded_overhead_states();

// Tries to replace the components by one deterministic automaton of their
// union under the limits. The union construction is not built in this
// version, so the attempt declines and the components come back unchanged
// (after the environment is validated).
std::vector<LexerComponent> adaptively_determinize_components(
    std::vector<LexerComponent> components, size_t state_limit);

}  // namespace zorvane::lexer
