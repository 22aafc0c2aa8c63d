// Parser-transparent slices: while the lexer sits in a virtual state of a
// residual runtime with a bounded-code oracle, bytes that keep the terminal
// alive reach the parser as nothing. These questions let the dynamic mask
// engine admit whole families of tokens at once:
//   - transparent test: does every live path of a slice atom keep the
//     terminal alive from a state (or a direct coordinate)? 0 no, 1 yes,
//     2 undecided (not applicable, data missing or work limit reached);
//   - repeat radius: how many completed atoms can follow, at most
//     `max_repeat`, before some byte string kills the terminal: a zero
//     probe, the invariant-body radius, the uniform-slice radius, then an
//     exhaustive 0-1 breadth-first search bounded by `work_limit`;
//   - safe atom bound: at a code boundary, with atoms exactly the codes and
//     no atom able to begin the suffix, the codes the terminal can still take.
// Each call holds the runtime's store lock for its whole run; searches keep
// their sets for one call only. Failures are answers (2 or none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zorvane/lexer/runtime_residual/bounded_code_oracle.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"

namespace zorvane::lexer {

// "Prefix { next: 1 }", "Body { completed: 3, body_state: 0 }", "Done".
std::string envelope_debug(const BoundedCodeEnvelopeState& e);

// The atom's `accepting` flags are not read by the transparent tests.
uint8_t parser_transparent_byte_dfa(const VirtualResidualRuntime& runtime, uint32_t state,
                                    const SliceAtom& atom, bool slice_language_finite,
                                    uint64_t work_limit);
uint8_t direct_coordinate_parser_transparent_byte_dfa(const VirtualResidualRuntime& runtime,
                                                      const VirtualResidualDirectCoordinate& direct,
                                                      const SliceAtom& atom,
                                                      bool slice_language_finite,
                                                      uint64_t work_limit);
std::optional<uint32_t> parser_transparent_byte_dfa_repeat_radius(
    const VirtualResidualRuntime& runtime, uint32_t state, const SliceAtom& atom,
    uint32_t max_repeat, uint64_t work_limit);
std::optional<uint32_t> safe_atom_length_upper_bound(const VirtualResidualRuntime& runtime,
                                                     uint32_t state, const SliceAtom& atom);

}  // namespace zorvane::lexer
