// The opt-in literal check of template advances: after an advance, enumerate
// the input stacks, run the template on each of them word by word (the plain
// meaning of a template, with explicit stacks and no shared structure) and
// compare the stacks and accumulators the advance produced with that result.
//
// Switches:
//   ZORVANE_DIAG_TEMPLATE_LITERAL       presence (any value, even empty) turns
//                                       the check on; read once per process.
//   ZORVANE_DIAG_TEMPLATE_TRACE         a file that gets one JSON line per
//                                       checked advance of terminal 1.
//   ZORVANE_DIAG_TEMPLATE_LITERAL_PATH  where a mismatch is dumped (default
//                                       "template-literal-difference.json").
//
// Inputs of more than 4096 stacks, and literal runs of more than 1,000,000
// steps, are not judged. A mismatch writes the dump and unwinds with the
// internal invariant "template GSS output differs from independent literal
// interpretation for terminal {}"; a diagnostic file that cannot be written
// unwinds with an internal invariant naming it. Runs on the committing thread.
#pragma once

#include <cstdint>
#include <vector>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/glr/gss/leveled_gss.hpp"
#include "zorvane/glr/gss/terminals_disallowed.hpp"

namespace zorvane::runtime::commit::template_programs::template_advance {

// Whether ZORVANE_DIAG_TEMPLATE_LITERAL is present (read once).
bool literal_check_enabled();

// Does nothing while the check is off.
void debug_validate_template_output(const artifact::CommitTemplateDfas& templ,
                                    const glr::LeveledGSS<glr::TerminalsDisallowed>& input,
                                    const glr::LeveledGSS<glr::TerminalsDisallowed>& output, uint32_t terminal);

namespace detail {
// The literal result on the explicit input stacks; none past the step bound.
std::optional<std::vector<glr::LeveledGSS<glr::TerminalsDisallowed>::Stack>> literal_outputs(
    const artifact::CommitTemplateDfas& templ,
    const std::vector<glr::LeveledGSS<glr::TerminalsDisallowed>::Stack>& inputs, uint64_t max_steps);
}  // namespace detail

}  // namespace zorvane::runtime::commit::template_programs::template_advance
