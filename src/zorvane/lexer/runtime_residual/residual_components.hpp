// Installing residual components into a tokenizer: terminals lexed by the
// residual runtime (expression residuals taken on demand) instead of
// expanded automaton states. The runtimes need the lexer compiler to build
// their bounded-code oracles, so these installers sit above both the
// compiler and the tokenizer; the tokenizer only wires finished runtimes
// (`Tokenizer::attach_virtual_residual_components`).
//
// Three roads, one per build: plain (each runtime decides on its own
// liveness oracle and keys states by residuals), oracle-preserving (each
// runtime builds its oracle and keys states by oracle coordinates), and
// prepare-then-install (oracles built ahead, possibly while the rest of the
// tokenizer is still being built). Component i gets runtime index i and the
// proxy root old_count + i.
//
// Refusals answer false (nothing for the preparation) and leave the
// tokenizer unchanged: every runtime is built before the tokenizer is
// touched. Refused are: a tokenizer that already has a virtual family, an
// empty list, a terminal out of range or named twice, ids that would reach
// 2^31, and any runtime that cannot be built.
//
// Threads: the tokenizer is taken exclusively; per-component work runs on
// the caller's data-parallel pool and results are merged in list order, so
// the outcome does not depend on scheduling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/runtime_residual/bounded_code_oracle.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

// The cheap shape test: an intersection with one bounded code envelope and
// no other large repeat.
bool expression_may_support_bounded_code_residual_runtime(const Expr& expr);
// The full test: the bounded-code oracle of the expression can be built.
bool expression_supports_bounded_code_residual_runtime(const Expr& expr);

// A residual component whose liveness oracle was computed ahead.
struct PreparedVirtualResidualComponent {
  Expr expr;
  BoundedCodeIntersectionOracle oracle;
  uint32_t terminal = 0;
};

bool install_virtual_residual_components(Tokenizer& tokenizer,
                                         std::span<const std::pair<Expr, uint32_t>> components);
bool install_virtual_residual_components_preserving_oracle_coordinates(
    Tokenizer& tokenizer, std::span<const std::pair<Expr, uint32_t>> components);
// Nothing as soon as one expression admits no bounded-code oracle.
std::optional<std::vector<PreparedVirtualResidualComponent>> prepare_virtual_residual_components(
    std::span<const std::pair<Expr, uint32_t>> components);
bool install_prepared_virtual_residual_components(Tokenizer& tokenizer,
                                                  std::vector<PreparedVirtualResidualComponent> components);

}  // namespace zorvane::lexer
