// The residual projected kernel of the L1 builder and its vocabulary-only
// twin. Instead of walking the vocabulary once per lexer state, the kernel
// explores the lexer as a machine over projected configurations (or takes
// the direct terminal residual machine), minimises it, reads every distinct
// token backwards through the minimised machine into residual token
// classes, and hands sparse (terminal, token class) rows to the shared
// finishing step. Vocabularies of one-byte tokens take the one-byte path.
//
// It may hand the partition to the finite kernel (membership precheck,
// switch threshold, configuration maximum during expansion). More
// configurations than ZORVANE_L1_SINGLE_MAX_STATES right after the roots
// stop the compilation with the resource-limit failure
// "projected L1 partition {} has {} states, exceeding ZORVANE_L1_SINGLE_MAX_STATES={}";
// the twin hands off instead and never fails.
//
// Runs on the caller's worker; the minimisers and the direct machine may use
// the current worker pool. Switches are read on every call.
#pragma once

#include <cstddef>
#include <optional>

#include "zorvane/terminal_dwa/l1/implementations/projected/vocab_equivalence.hpp"
#include "zorvane/terminal_dwa/l1/l1_build_input.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"

namespace zorvane::terminal_dwa::l1::projected {

// Absent for an empty vocabulary or when the finishing step has nothing.
std::optional<LocalIdMapTerminalDwa> build_binary_impl(const L1BuildInput& input, bool allow_finite_switch);

// Token classes only; `switch_threshold` SIZE_MAX: never hand to the finite
// twin on size alone.
std::optional<ProjectedVocabEquivalence> build_binary_vocab_only_with_switch(const L1BuildInput& input,
                                                                             size_t switch_threshold);

}  // namespace zorvane::terminal_dwa::l1::projected
