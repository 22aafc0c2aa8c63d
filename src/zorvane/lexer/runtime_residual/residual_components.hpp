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
#include "zorvane/lexer/runtime_residual/mask_projection.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::vocab {
class Vocab;
}  // namespace zorvane::vocab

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

// The finite mask tokenizer of a residual family, exact for every byte string
// of at most `horizon` bytes: the source's physical automaton without the
// runtimes' proxy roots on state 0, plus one finite mask component per
// runtime (runtimes of one language share one build), each entered from
// state 0 by an epsilon edge; and one projection per runtime, its state
// offset set to the component's first state. Absent without residual
// runtimes, when a root is missing from state 0's epsilon targets, or when a
// runtime has no language key or declines its build. The source is left
// unchanged.
std::optional<std::pair<Tokenizer, std::vector<VirtualResidualMaskProjection>>> virtual_residuals_mask_tokenizer(
    const Tokenizer& source, uint64_t horizon);
// The same, sizing each language group's exact window by how many repeat
// boundaries one token of `vocab` can cross (the group's first runtime
// answers, memoised per body language) where that is known, and by
// `horizon` elsewhere; without a vocabulary it is the builder above.
std::optional<std::pair<Tokenizer, std::vector<VirtualResidualMaskProjection>>>
virtual_residuals_mask_tokenizer_with_vocab(const Tokenizer& source, uint64_t horizon, const vocab::Vocab* vocab);
// The dense states the residual mask tokenizer would build: the sum over the
// residual runtimes of their finite projections' dense state counts. Absent
// without residual runtimes, when a runtime has no count, or on overflow.
std::optional<uint64_t> virtual_residual_mask_projection_dense_state_work(const Tokenizer& source,
                                                                          uint64_t horizon);
// The mask state of a state of the source tokenizer: physical states other
// than the residual roots map to themselves, a state a residual runtime owns
// (its root included) to the component state of its folded coordinate.
// Absent for an owned state whose coordinate is unknown or outside the
// component.
std::optional<uint32_t> residual_mask_state(std::span<const VirtualResidualMaskProjection> projections,
                                            uint32_t state);

}  // namespace zorvane::lexer
