// The read-shift program: for templates whose only runs read the top stack
// symbol g and push one symbol v on it (an LR shift), a table g -> v. Applied
// to stacks that all share one top, the whole template is one lookup and one
// push; any other input declines (absent) and the caller interprets the
// template in general.
//
// Shape required (else no program): the POP start does not accept, links to
// a READ state r0 and not to PUSH; r0 does not accept, has at most 512 edges,
// all plain stack symbols, and no PUSH link. An edge g of r0 gives g -> v only
// when its target is a dead end linked to a PUSH state with exactly one push
// edge (v) into an accepting end, and popping g on the POP start leads
// nowhere that could add runs.
//
// Immutable once prepared; thread-safe.
#pragma once

#include <memory>
#include <optional>

#include "zorvane/glr/gss/leveled_gss.hpp"
#include "zorvane/glr/gss/terminals_disallowed.hpp"
#include "zorvane/runtime/commit_template/template_order.hpp"
#include "zorvane/runtime/commit_template/fast_template_rows.hpp"

namespace zorvane::runtime::commit::template_programs {

struct PreparedReadShift {
  parser_backend::FastTemplateTransitionRow by_top;  // top symbol -> pushed symbol

  // Null when the template does not have the read-shift shape.
  static std::unique_ptr<const PreparedReadShift> prepare(const CommitTemplateDfas& templ);
};

namespace simple_read_shift {
std::optional<glr::LeveledGSS<glr::TerminalsDisallowed>> apply(
    const PreparedReadShift* program, const glr::LeveledGSS<glr::TerminalsDisallowed>& stacks);
std::optional<glr::LeveledGSS<glr::Unit>> apply(const PreparedReadShift* program,
                                                 const glr::LeveledGSS<glr::Unit>& stacks);
}  // namespace simple_read_shift

}  // namespace zorvane::runtime::commit::template_programs
