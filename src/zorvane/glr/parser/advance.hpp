// The GLR parser driver's entry points: advance a set of parser stacks (a
// LeveledGSS of parser states with TerminalsDisallowed accumulators) by one
// terminal, close stacks over the table's control terminals, and the
// profiled twin of the advance.
//
// An advance never changes its input; the result shares unchanged nodes with
// it. An empty result means no stack survives the terminal (a rejection).
// `_owned` forms take over the caller's handle. With control terminals the
// stacks kept by the runtime are control-closed: `advance_control_closed_*`
// advance such stacks and close the result again.
//
// Limits: the control closure, the reduction passes of the nondeterministic
// mode and the reduction loop of the deterministic mode are bounded; an
// overrun unwinds as a resource limit (invariant/invariant.hpp), which
// `try_advance_stacks` turns into Error::compilation("resource limit
// exceeded: ..."). Validation switches (parser_env.hpp) make the borrowing
// entries compare each advance with the reference over explicit stacks and
// unwind as an invariant violation on a difference.
// Threads: caller's thread; tables and graphs are shared read-only.
#pragma once

#include <cstdint>
#include <utility>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/parser/advance_profile.hpp"
#include "zorvane/glr/parser/virtual_stack.hpp"
#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr {

ParserGSS advance_stacks(const GLRTable& table, const ParserGSS& stacks, uint32_t terminal);
ParserGSS advance_stacks_owned(const GLRTable& table, ParserGSS stacks, uint32_t terminal);
ParserGSS advance_stacks_with_control_closure(const GLRTable& table, ParserGSS stacks,
                                              uint32_t terminal);
ParserGSS advance_control_closed_stacks(const GLRTable& table, const ParserGSS& stacks,
                                        uint32_t terminal);
ParserGSS advance_control_closed_stacks_owned(const GLRTable& table, ParserGSS stacks,
                                              uint32_t terminal);
ParserGSS control_closure(const GLRTable& table, const ParserGSS& stacks);
ParserGSS close_control_stacks(const GLRTable& table, const ParserGSS& stacks);
// The advance without the control closure.
ParserGSS advance_stacks_core(const GLRTable& table, ParserGSS stacks, uint32_t terminal);

// `advance_stacks` with limit overruns and invariant violations as an Error.
[[nodiscard]] Result<ParserGSS> try_advance_stacks(const GLRTable& table, const ParserGSS& stacks,
                                                   uint32_t terminal);

// The profiled twins: the same stacks, with a profile of the work done.
std::pair<ParserGSS, AdvanceProfile> advance_stacks_profiled(const GLRTable& table,
                                                             const ParserGSS& stacks,
                                                             uint32_t terminal);
std::pair<ParserGSS, AdvanceProfile> advance_stacks_profiled_core(const GLRTable& table,
                                                                  const ParserGSS& stacks,
                                                                  uint32_t terminal);

AdvanceTraceStep trace_action_summary(const GLRTable& table, uint32_t source_state,
                                      const ParserGSS& stacks, const Action* action);
AdvanceTraceReduce trace_reduce_summary(const GLRTable& table, const ParserGSS& stacks,
                                        uint32_t lhs_nt, uint32_t pop_len);

}  // namespace zorvane::glr
