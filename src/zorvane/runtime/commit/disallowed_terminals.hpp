// Disallowed-terminal accumulators over committed bytes. Every parser stack
// carries a TerminalsDisallowed set of (lexer state, terminal) entries: the
// lexer run now at that state must not complete that terminal. After a stack
// takes a terminal t completed inside the bytes, t is forbidden at the end
// states of the same run that can still complete it; the entries travel with
// the lexer over later bytes, and a stack whose lexer completes a forbidden
// terminal is dropped (an advanced accumulator of none).
// Nothing here fails; GSS-wide maps run once per distinct accumulator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zorvane/glr/gss/terminals_disallowed.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/actionable_terminals.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::commit {

// The terminals still completable from lexer state `state`.
const lexer::BitSet& future_terminals(const Constraint& constraint, uint32_t state);

// Adds (s, terminal) to every accumulator for each s of `states` whose
// future terminals contain `terminal`.
ParserGss apply_future_terminal_disallow_for_states(const Constraint& constraint,
                                                    std::span<const uint32_t> states,
                                                    uint32_t terminal, const ParserGss& gss);

// A lexer state with its small scan of the same bytes, reused for that state.
struct ScanHint {
  uint32_t state = 0;
  const lexer::TokenizerExecResult* scan = nullptr;
};

// Moves an accumulator across `bytes`; none when a forbidden terminal
// completes on the way.
std::optional<glr::TerminalsDisallowed> advance_terminals_disallowed_over_bytes(
    const Constraint& constraint, const glr::TerminalsDisallowed& acc,
    std::span<const uint8_t> bytes, std::optional<ScanHint> hint);

// Drops every stack whose accumulator is rejected over `bytes` from
// `initial_state` (with its scan as the hint); the others carry the advanced
// accumulator.
ParserGss prune_single_initial_state_for_exec(const Constraint& constraint, const ParserGss& gss,
                                              uint32_t initial_state,
                                              const lexer::TokenizerExecResult& scan,
                                              std::span<const uint8_t> bytes);

// The single-terminal map: none when `terminal` is forbidden at `state`;
// else {next: T} when `next` is given and the accumulator has T at `state`,
// else empty.
std::optional<glr::TerminalsDisallowed> prune_single_initial_state_for_terminal(
    const glr::TerminalsDisallowed& acc, uint32_t state, uint32_t terminal,
    std::optional<uint32_t> next);

// The same for a deterministic lexer, walking only the states the
// accumulator names; none with an epsilon lexer.
std::optional<glr::TerminalsDisallowed> advance_uniform_disallowed_interest_only(
    const Constraint& constraint, const glr::TerminalsDisallowed& acc, std::span<const uint8_t> bytes);

// For an accumulator tied to `source`, from a scan already made from it:
// none when every actionable terminal the scan matched is forbidden at
// `source`; else the source's terminals moved to the end states.
std::optional<glr::TerminalsDisallowed> prune_uniform_accumulator_for_parts(
    const Constraint& constraint, const std::optional<ActionableTerminals>& actionable,
    const glr::TerminalsDisallowed& acc, uint32_t source, std::span<const uint32_t> end_states,
    std::span<const lexer::TokenizerMatch> matches);

// At most eight distinct non-empty accumulators of a GSS with their advanced
// results; `overflow` when a ninth exists (the batched road is then unused).
struct AccumulatorBatch {
  static constexpr size_t kSlots = 8;
  std::vector<std::pair<glr::TerminalsDisallowed, std::optional<glr::TerminalsDisallowed>>> slots;
  bool overflow = false;
  void collect(const ParserGss& gss);
  // The empty accumulator maps to itself; one without a slot to none.
  std::optional<glr::TerminalsDisallowed> lookup(const glr::TerminalsDisallowed& acc) const;
};

}  // namespace zorvane::runtime::commit
