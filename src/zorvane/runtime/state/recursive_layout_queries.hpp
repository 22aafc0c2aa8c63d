// The constraint's decode-time queries over the flattened layout of a
// recursive composition (a parent grammar whose slots are bound to child
// constraints, run as one parser over all of its leaves).
//
// This build composes no constraints, so no layout is ever built: the gate
// `uses_compact_segmented_parser_runtime` (constraint_composition.hpp) reads
// the overlay metadata, and every layout query answers none (or false, or an
// empty result), which callers take as "not a recursive composition here".
// Threads: read-only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace zorvane::runtime {

class Constraint;

// The scoped tokenizer state where leaf `leaf` restarts lexing; none without
// a layout.
std::optional<uint32_t> recursive_tokenizer_reset_state(const Constraint& constraint, uint32_t leaf);
// Whether `tsid` is the reset state of its leaf; false without a layout.
bool recursive_tokenizer_is_reset_state(const Constraint& constraint, uint32_t tsid);
// (leaf, local) of a scoped parser state / tokenizer state / terminal; none
// without a layout.
std::optional<std::pair<uint32_t, uint32_t>> recursive_parser_leaf_state(const Constraint& constraint,
                                                                        uint32_t state);
std::optional<std::pair<uint32_t, uint32_t>> recursive_tokenizer_leaf_state(
    const Constraint& constraint, uint32_t tsid);
std::optional<std::pair<uint32_t, uint32_t>> recursive_terminal_leaf_local(
    const Constraint& constraint, uint32_t terminal);

}  // namespace zorvane::runtime
