// The commit engine's door to commit templates: advancing parser stacks by a
// terminal through the terminal's commit template instead of an LR table, for
// constraints that carry a template parser (see parser_advance.hpp, which
// routes every advance here when the constraint has one).
//
// A terminal's advance tries, in order: its read-shift program (one lookup
// and one push when all stacks share a top the program knows); the general
// interpretation with the terminal's prepared programs. The opt-in literal
// check (template/literal_check.hpp) then compares the result with a plain
// word-by-word run of the template.
//
// Absent: the terminal has no commit template (id beyond
// `template_dfas_by_terminal` or an empty entry). A broken template (a PUSH
// edge without the push bit) or a failed literal check unwinds as an
// internal invariant, which the decode entry points report as an Error.
// Threads: the committing thread; templates and programs are shared,
// immutable.
#pragma once

#include <cstdint>
#include <optional>

#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::commit::template_advance {

std::optional<ParserGss> advance_stacks_template_dfa(const Constraint& constraint, const ParserGss& stacks,
                                                     uint32_t terminal);
// The same result; takes the stacks over.
std::optional<ParserGss> advance_stacks_template_dfa_owned(const Constraint& constraint, ParserGss stacks,
                                                           uint32_t terminal);

}  // namespace zorvane::runtime::commit::template_advance
