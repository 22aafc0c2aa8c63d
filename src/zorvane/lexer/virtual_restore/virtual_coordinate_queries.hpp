// The tokenizer's queries about states of its residual runtimes: each finds
// the runtime that owns the state (through the family's shared owner table)
// or that a direct coordinate names (by its runtime index) and forwards the
// question unchanged. A state or coordinate that no residual runtime owns,
// or a tokenizer without residual runtimes, gives the absent answer (2 for
// the three-valued transparent tests). Read-only on the tokenizer; the
// runtimes serialise their own state under their store locks.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/lexer/runtime_residual/bounded_code_oracle.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

// The residual runtime that owns `state`, or the one at `runtime_index`.
const VirtualResidualRuntime* virtual_residual_owner(const Tokenizer& t, uint32_t state);
const VirtualResidualRuntime* virtual_residual_runtime_at(const Tokenizer& t, uint32_t runtime_index);

std::optional<uint32_t> virtual_residual_terminal_for_state(const Tokenizer& t, uint32_t state);
std::optional<VirtualResidualDirectCoordinate> virtual_residual_direct_coordinate(const Tokenizer& t, uint32_t state);
// May create the state; Error (kind State) when the id space is used up.
Result<std::optional<uint32_t>> virtual_residual_state_for_direct_coordinate(
    const Tokenizer& t, const VirtualResidualDirectCoordinate& coordinate);
std::optional<bool> virtual_residual_direct_coordinate_has_future(const Tokenizer& t,
                                                                  const VirtualResidualDirectCoordinate& coordinate);
// One byte of a direct coordinate through its owner runtime (without
// creating a state); none when the owner is missing or the byte kills it.
std::optional<VirtualResidualDirectCoordinateStep> virtual_residual_direct_coordinate_step(
    const Tokenizer& t, const VirtualResidualDirectCoordinate& coordinate, uint8_t byte);
// (runtime index, key) of the coordinate's folded finite-mask state.
std::optional<std::pair<uint32_t, uint32_t>> virtual_residual_direct_coordinate_finite_mask_dense_key(
    const Tokenizer& t, const VirtualResidualDirectCoordinate& coordinate, uint64_t horizon);
// (runtime index, key) under which mask results of the coordinate are cached.
std::optional<std::pair<uint32_t, uint32_t>> virtual_residual_direct_coordinate_mask_result_dense_key(
    const Tokenizer& t, const VirtualResidualDirectCoordinate& coordinate, uint64_t horizon);
uint8_t virtual_residual_direct_coordinate_parser_transparent_byte_dfa(
    const Tokenizer& t, const VirtualResidualDirectCoordinate& coordinate, const SliceAtom& atom,
    bool slice_language_finite, uint64_t work_limit);
uint8_t virtual_residual_parser_transparent_byte_dfa(const Tokenizer& t, uint32_t state, const SliceAtom& atom,
                                                     bool slice_language_finite, uint64_t work_limit);
std::optional<uint32_t> virtual_residual_parser_transparent_byte_dfa_repeat_radius(const Tokenizer& t,
                                                                                   uint32_t state,
                                                                                   const SliceAtom& atom,
                                                                                   uint32_t max_repeat,
                                                                                   uint64_t work_limit);
std::optional<uint32_t> virtual_residual_safe_atom_length_upper_bound(const Tokenizer& t, uint32_t state,
                                                                      const SliceAtom& atom);
// (terminal, "BCO2" bytes) of every residual runtime with a liveness oracle,
// in runtime order. Error when an oracle cannot be written.
Result<std::vector<std::pair<uint32_t, std::vector<uint8_t>>>> virtual_residual_runtime_oracles(const Tokenizer& t);

}  // namespace zorvane::lexer
