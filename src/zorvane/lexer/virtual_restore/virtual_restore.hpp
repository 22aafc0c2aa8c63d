// Restoring a loaded tokenizer's terminal expressions and virtual runtimes.
//
// A saved tokenizer keeps its automaton, its terminal expressions and a
// metadata list naming each virtual component's family, terminal and proxy
// root, but not the runtimes themselves. After loading, these operations
// attach the expressions and rebuild the runtimes, cross-checking the saved
// metadata against the expressions and the tokenizer's own states first, so a
// damaged or mismatched artifact fails with a text naming the failed check
// ("serialized ..." for parts of a constraint body, "compiled ..." for
// precompiled residual programs) instead of producing a lexer for another
// language. Three roads:
//   - metadata restore: the metadata list drives which family is rebuilt;
//   - compiled residual restore: residual-only tokenizers rebuilt from saved
//     oracles (and master-slice tables) without analysing expressions again;
//   - rediscovery: without metadata, unit-repeat and repeat-intersection
//     components are found again by their proxy roots.
//
// Proxy roots (a component's entry state): r != 0, r < num_states(), in the
// epsilon closure of {0}, without epsilon edges, byte transitions or
// finalizers. The single exception, for the metadata restore only, is the
// pure unit-repeat tokenizer (one state, one terminal, one UnitRepeat entry),
// rooted at 0.
//
// Every operation needs the tokenizer exclusively (a freshly loaded one, before
// it is shared) and runs on the calling thread. The rebuilt runtimes of one
// family share one id allocator and one owner table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/lexer/runtime_residual/master_slice.hpp"
#include "zorvane/lexer/runtime_residual/mask_projection.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

using RestoreResult = std::expected<void, std::string>;
// (terminal, serialised bounded-code oracle) pairs.
using TerminalOracleBytes = std::pair<uint32_t, std::vector<uint8_t>>;

// ---- Proxy-root rules ----

// r != 0, r < num_states(), r in the epsilon closure of {0}, no epsilon
// edges, no byte transitions, no finalizers.
bool is_valid_proxy_root(const Tokenizer& t, uint32_t root);
// The pure unit-repeat tokenizer's root 0, or a valid proxy root.
bool is_valid_proxy_root_for_metadata(const Tokenizer& t, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
                                      uint32_t root);
// The terminal's group byte set is present and equal to `bytes`.
bool has_consistent_byte_support(const Tokenizer& t, uint32_t terminal, const U8Set& bytes);
// The unique proxy-root-shaped state of the start closure whose future set
// is exactly {terminal}; none when no state or several qualify.
std::optional<uint32_t> unique_proxy_root_for_terminal(const Tokenizer& t, uint32_t terminal);

// ---- Attaching expressions ----

// Fails with "serialized tokenizer has {} terminal expressions for {}
// terminals" (and changes nothing) when the count differs from
// num_terminals(); an absent argument clears the expressions. Caches and
// runtimes are not touched.
RestoreResult restore_terminal_exprs_arc_only(Tokenizer& t, TerminalExprs exprs);
RestoreResult restore_terminal_exprs_without_virtual_runtime(Tokenizer& t, std::optional<std::vector<Expr>> exprs);
RestoreResult restore_terminal_exprs_arc_without_virtual_runtime(Tokenizer& t, TerminalExprs exprs);

// ---- Metadata restore ----

RestoreResult restore_terminal_exprs_with_virtual_runtime_metadata(
    Tokenizer& t, std::optional<std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata);
// Residual runtimes keep bounded-code oracle coordinates as state keys.
RestoreResult restore_terminal_exprs_with_virtual_runtime_metadata_preserving_residual_coordinates(
    Tokenizer& t, std::optional<std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata);
// Residual runtimes rebuilt from the artifacts' oracle bytes.
RestoreResult restore_terminal_exprs_with_precompiled_static_residual_oracles(
    Tokenizer& t, std::optional<std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    std::span<const VirtualResidualMaskProjectionArtifact> oracles);
RestoreResult restore_terminal_exprs_with_virtual_runtime_metadata_and_oracles_preserving_coordinates(
    Tokenizer& t, std::optional<std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    std::span<const TerminalOracleBytes> pairs, bool preserve);

// ---- Compiled residual restore ----

// Rebuilds residual runtimes from each program's oracle bytes and expression
// bytes; the tokenizer keeps no expressions afterwards.
RestoreResult restore_compiled_static_residual_runtimes(
    Tokenizer& t, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    std::span<const VirtualResidualMaskProjectionArtifact> programs);
// Rebuilds residual runtimes from master-slice artifacts, else oracle bytes,
// else the expression; the tokenizer keeps no expressions afterwards.
RestoreResult restore_compiled_dynamic_residual_runtimes(
    Tokenizer& t, std::span<const Expr> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    std::span<const TerminalOracleBytes> oracle_pairs,
    std::span<const VirtualResidualMasterSliceArtifact> master_slices);

// ---- Master-slice artifacts of the residual runtimes ----

std::vector<VirtualResidualMasterSliceArtifact> virtual_residual_master_slice_artifacts(const Tokenizer& t);
void prepare_virtual_residual_master_slice_artifacts(const Tokenizer& t, const SliceAtom& atom, uint16_t max_repeat);
// Each artifact goes to the first runtime with its terminal and root; fails
// with "virtual residual master-slice artifact references unknown runtime"
// or with the runtime's own refusal.
RestoreResult restore_virtual_residual_master_slice_artifacts(
    const Tokenizer& t, std::vector<VirtualResidualMasterSliceArtifact> artifacts);

// ---- Rediscovery ----

// Attaches the expressions and, when no family is installed, finds the
// unit-repeat or repeat-intersection components again from their proxy
// roots. A terminal with a large bounded repeat that ends up served by no
// runtime is an error.
RestoreResult restore_terminal_exprs(Tokenizer& t, std::optional<std::vector<Expr>> exprs);

// ---- Residual mask projections ----

// The loaded runtimes rebuild their projections from the stored artifacts,
// one per runtime in runtime order, against `mask_tokenizer` (the finite
// mask tokenizer saved with them). `horizon` is the vocabulary's longest
// token length.
std::expected<std::vector<VirtualResidualMaskProjection>, std::string> restore_virtual_residual_mask_projections(
    const Tokenizer& t, uint64_t horizon, const Tokenizer& mask_tokenizer,
    std::vector<VirtualResidualMaskProjectionArtifact> artifacts);
std::expected<std::vector<VirtualResidualMaskProjection>, std::string>
restore_compiled_virtual_residual_mask_projections(const Tokenizer& t, const Tokenizer& mask_tokenizer,
                                                   std::vector<VirtualResidualMaskProjectionArtifact> artifacts);

}  // namespace zorvane::lexer
