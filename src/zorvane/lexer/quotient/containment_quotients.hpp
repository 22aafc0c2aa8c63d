// Projected quotients in bulk. The dynamic mask engine proves per terminal
// which tokens can still extend a terminal in progress (containment) and
// wants the quotients of many terminals at once; the compile pipeline's
// profiling wants the quotients of terminals that share a dispatch
// component.
//
// Containment builder: terminals below the terminal count, ascending and
// distinct, are grouped by dispatch root so each root's component is explored
// once (bounded by (max_states, max_transitions) when limits are given); each
// (terminal, component) pair gives the component's live part as quotient.
// Without limits, terminals without a root are served by the full source
// chain (projected_quotient_sources.hpp); with limits they are never served.
//
// Shared-component builder: for every dispatch component of at least the
// minimum size serving two or more terminals, the expression quotient of
// each such terminal, kept only when it merges at least two tokenizer states.
//
// Nothing fails: every refusal drops that terminal. Results: at most one
// pair per terminal, ascending by terminal, independent of thread count.
// Work fans out on the current data-parallel pool; the tokenizer is read
// shared. ZORVANE_PROFILE_DYNAMIC_PROJECTED_QUOTIENT_BUILD (presence, read
// on every call) prints per-terminal and summary lines to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "zorvane/lexer/quotient/terminal_projected_quotient.hpp"

namespace zorvane::lexer {

// (max_states, max_transitions) for component exploration.
using ComponentLimits = std::pair<size_t, size_t>;

TerminalQuotientList build_containment_candidates_with_limits(const Tokenizer& tokenizer,
                                                              std::span<const uint32_t> terminals,
                                                              std::optional<ComponentLimits> limits);
TerminalQuotientList build_terminal_projected_quotients_for_containment_candidates(
    const Tokenizer& tokenizer, std::span<const uint32_t> terminals);
TerminalQuotientList build_terminal_projected_quotients_for_containment_candidates_bounded(
    const Tokenizer& tokenizer, std::span<const uint32_t> terminals, size_t max_states, size_t max_transitions);

// One terminal, bounded: none for max_states 0, a terminal past the count, a
// tokenizer of more than 2^20 states, no root candidate or a refused
// component.
std::optional<TerminalProjectedQuotient> build_terminal_projected_quotient_for_containment_bounded(
    const Tokenizer& tokenizer, uint32_t terminal, size_t max_states, size_t max_transitions);

TerminalQuotientList build_shared_component_terminal_projected_quotients(const Tokenizer& tokenizer,
                                                                         size_t min_component_size);

}  // namespace zorvane::lexer
