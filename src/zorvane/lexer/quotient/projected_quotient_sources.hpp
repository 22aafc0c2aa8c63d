// Where a terminal's projected quotient comes from. Three sources, tried in
// this order by `terminal_expr_projected_quotient_from_root`:
//   1. the component a dispatch root of the terminal opens: its live part is
//      used as the quotient directly (no merging);
//   2. the terminal's own automaton in the tokenizer's residual coordinates,
//      with each state's coordinate as the mapping (this tokenizer build
//      carries no residual coordinates, so the source always passes on);
//   3. the terminal's expression compiled on its own into a one-terminal
//      automaton N, matched state by state against the tokenizer from the
//      terminal's dispatch root: the walk proves that the reached tokenizer
//      states map homomorphically onto N's states under the projection, and
//      N's automaton becomes the quotient.
// Each source yields a quotient or nothing; nothing is reported. Quotients
// are not validated here (`validate_exact_projection` does that).
//
// Cost: the component source is one pass over the component for the byte
// classes plus one step per (state, class); the expression source compiles
// one expression and walks what is reachable from the root, with a dense
// mapping over the tokenizer's states. Pure functions of a shared tokenizer;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zorvane/lexer/quotient/terminal_projected_quotient.hpp"

namespace zorvane::lexer {

std::optional<TerminalProjectedQuotient> terminal_expr_projected_quotient_from_root(const Tokenizer& tokenizer,
                                                                                    uint32_t terminal);

// The component source for a given component (ascending states inside the
// tokenizer; anything else is refused).
std::optional<TerminalProjectedQuotient> terminal_live_subautomaton_quotient_from_component(
    const Tokenizer& tokenizer, uint32_t terminal, std::span<const uint32_t> component);

// The expression source; `root` is the terminal's scalar dispatch root.
std::optional<TerminalProjectedQuotient> terminal_expr_projected_quotient_with_byte_classes(
    const Tokenizer& tokenizer, uint32_t root, uint32_t terminal);

}  // namespace zorvane::lexer
