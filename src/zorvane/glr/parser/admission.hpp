// Admission queries: may a set of parser stacks take a terminal next, any
// terminal of a set, or finish, and which terminals of a candidate set they
// admit. None changes the stacks.
//
// Two answers, by the table's admission policy: RowPresenceExact (a terminal
// is admitted when some top state's row has an action for it) and
// ExactSimulation (the exact engine: reductions are followed down the stacks
// and through the goto rows until an action consumes the terminal). Finishing
// always takes the exact engine. The end of input is terminal kEndOfInput,
// bit `num_terminals` of every terminal set. The closing forms close the
// stacks over control terminals first; `_control_closed` forms take stacks
// already closed.
//
// Limits: the exact engine explores each graph shape once per terminal
// (semantic keys) and stops with a resource-limit unwind past its step limit.
// ZORVANE_ASSERT_ROW_PRESENCE_EXACT compares row presence with the exact
// answer and unwinds as an invariant violation on a difference.
// Threads: read-only; safe on any number of threads.
#pragma once

#include <cstdint>

#include "zorvane/glr/parser/virtual_stack.hpp"
#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr {

bool stack_may_advance_on(const GLRTable& table, const ParserGSS& stacks, uint32_t terminal);
bool stack_may_advance_on_control_closed(const GLRTable& table, const ParserGSS& stacks,
                                         uint32_t terminal);
bool stack_may_advance_on_any(const GLRTable& table, const ParserGSS& stacks,
                              const BitSet& terminals);
bool stack_may_advance_on_any_control_closed(const GLRTable& table, const ParserGSS& stacks,
                                             const BitSet& terminals);
bool stacks_finished(const GLRTable& table, const ParserGSS& stacks);
bool stacks_finished_control_closed(const GLRTable& table, const ParserGSS& stacks);
BitSet stack_admissible_terminals(const GLRTable& table, const ParserGSS& stacks,
                                  const BitSet& candidates);

// The exact engine.
bool exact_admission_may_advance_on_mode(const GLRTable& table, const ParserGSS& stacks,
                                         uint32_t terminal, bool finish);
bool exact_admission_may_advance_on_any(const GLRTable& table, const ParserGSS& stacks,
                                        const BitSet& terminals);
BitSet exact_admission_admissible_terminals(const GLRTable& table, const ParserGSS& stacks,
                                            const BitSet& candidates);

}  // namespace zorvane::glr
