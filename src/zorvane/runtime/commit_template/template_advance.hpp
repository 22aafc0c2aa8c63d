// The general interpretation of a commit template on a graph-structured
// stack: every run of the template (POP labels, then READ labels, then PUSH
// labels, the phases chained by the hand-over links) applied to every stack
// at once, the result being the union of all accepted runs. Each result stack
// keeps the accumulator of the stack it came from.
//
// Work items (phase, state, GSS) are processed last in, first out; an item
// whose (phase, state, root node) was processed before in the same call is
// dropped, and the table of processed keys holds the GSS so that a node
// address is never reused during the call.
//
// `TemplateCoordinate` relocates a template written over local symbols: a
// global top g matches as local g - offset when offset <= g < offset + width
// and matches nothing (not even the default edge) otherwise; a pushed local
// symbol p becomes offset + p.
//
// Errors (InternalInvariant): a PUSH edge without the push bit, "commit
// template push DFA contains non-push label {} at state {}"; a template whose
// phases loop (a validated template never does); a relocated push beyond the
// u32 symbol space. Templates and GSSs are immutable and shared; the call
// owns its worklist and runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/glr/gss/leveled_gss.hpp"
#include "zorvane/glr/gss/terminals_disallowed.hpp"
#include "zorvane/runtime/commit_template/phase_programs.hpp"
#include "zorvane/runtime/commit_template/push_programs.hpp"
#include "zorvane/runtime/commit_template/read_shift.hpp"
#include "zorvane/runtime/commit_template/template_programs.hpp"
#include "zorvane/runtime/commit_template/template_order.hpp"

namespace zorvane::runtime::commit::template_programs {

struct TemplateCoordinate {
  std::optional<uint32_t> offset;  // none: symbols pass unchanged
  uint32_t width = 0;              // used only with an offset
};

namespace template_advance {

// The interpretation with the prepared programs of `fast` (may be null; must
// have been prepared from `templ`): a POP start that cannot reach acceptance
// gives the empty graph at once; a linear input (a virtual stack: concrete
// states over a shared floor) is first walked by the input cursor for at
// most 64 steps, pruning unproductive states, and the worklist finishes
// what the walk leaves; for input in interface form (one shared
// accumulator) PUSH items go through the push programs and more than 7
// waiting items are handed to the phase DAG; a single shared top is followed
// without isolating. Same result as the plain interpretation; same errors.
[[nodiscard]] Result<glr::LeveledGSS<glr::TerminalsDisallowed>> advance_with_prepared_template(
    const artifact::CommitTemplateDfas& templ, glr::LeveledGSS<glr::TerminalsDisallowed> stacks,
    const TemplatePrograms* fast);
[[nodiscard]] Result<glr::LeveledGSS<glr::Unit>> advance_with_prepared_template(
    const artifact::CommitTemplateDfas& templ, glr::LeveledGSS<glr::Unit> stacks, const TemplatePrograms* fast);

[[nodiscard]] Result<glr::LeveledGSS<glr::TerminalsDisallowed>> advance_with_template_coordinate(
    const artifact::CommitTemplateDfas& templ, glr::LeveledGSS<glr::TerminalsDisallowed> stacks,
    TemplateCoordinate coordinate);
[[nodiscard]] Result<glr::LeveledGSS<glr::Unit>> advance_with_template_coordinate(
    const artifact::CommitTemplateDfas& templ, glr::LeveledGSS<glr::Unit> stacks,
    TemplateCoordinate coordinate);

}  // namespace template_advance

}  // namespace zorvane::runtime::commit::template_programs
