#include "zorvane/runtime/commit/template_route.hpp"

#include <utility>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/runtime/commit_template/literal_check.hpp"
#include "zorvane/runtime/commit_template/template_advance.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/commit_template/fast_template_dfas.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"

namespace zorvane::runtime::commit::template_advance {

namespace {

namespace programs = template_programs;

const artifact::CommitTemplateDfas* template_of(const Constraint& constraint, uint32_t terminal) {
  if (terminal >= constraint.template_dfas_by_terminal.size()) return nullptr;
  return constraint.template_dfas_by_terminal[terminal].get();
}

const parser_backend::FastCommitTemplateDfas* fast_of(const Constraint& constraint, uint32_t terminal) {
  if (terminal >= constraint.fast_template_dfas_by_terminal.size()) return nullptr;
  return constraint.fast_template_dfas_by_terminal[terminal].get();
}

// Both forms: `keep` is the input the literal check compares against (null
// when the check is off).
std::optional<ParserGss> advance(const Constraint& constraint, ParserGss stacks, uint32_t terminal,
                                 const ParserGss* keep) {
  const parser_backend::TemplateParser* parser = constraint.template_parser.get();
  // Compositions advance through their provider and control closure, which
  // a template-only constraint of this build cannot hold: installing refuses
  // them. Reaching one here is a broken invariant, not a silent wrong road.
  if (parser != nullptr && parser->composition) {
    invariant::fail_internal_invariant("template composition advance is not available for this constraint");
  }
  const artifact::CommitTemplateDfas* templ = template_of(constraint, terminal);
  if (templ == nullptr) return std::nullopt;
  const parser_backend::FastCommitTemplateDfas* fast = fast_of(constraint, terminal);
  std::optional<ParserGss> out;
  if (fast != nullptr) out = programs::simple_read_shift::apply(fast->read_shift.get(), stacks);
  if (!out) {
    auto advanced = programs::template_advance::advance_with_prepared_template(*templ, std::move(stacks), fast);
    // A template that breaks its own invariants stops the commit; the decode
    // entry points turn this into the InternalInvariant error.
    if (!advanced) invariant::fail_internal_invariant(advanced.error().message());
    out = std::move(*advanced);
  }
  if (keep != nullptr) programs::template_advance::debug_validate_template_output(*templ, *keep, *out, terminal);
  return out;
}

}  // namespace

std::optional<ParserGss> advance_stacks_template_dfa(const Constraint& constraint, const ParserGss& stacks,
                                                     uint32_t terminal) {
  const bool check = programs::template_advance::literal_check_enabled();
  return advance(constraint, stacks, terminal, check ? &stacks : nullptr);
}

std::optional<ParserGss> advance_stacks_template_dfa_owned(const Constraint& constraint, ParserGss stacks,
                                                           uint32_t terminal) {
  // The check needs the input after the advance has consumed it: keep a
  // second reference only then.
  if (programs::template_advance::literal_check_enabled()) {
    const ParserGss input = stacks;
    return advance(constraint, std::move(stacks), terminal, &input);
  }
  return advance(constraint, std::move(stacks), terminal, nullptr);
}

}  // namespace zorvane::runtime::commit::template_advance
