// The runtime form of one commit template: its POP, READ and PUSH automata
// laid out for lookup by label (fast_template_rows.hpp), its hand-over links,
// and the commit engine's prepared programs (read shift, input cursor, phase
// DAG, push DAG, push suffixes; see template_programs.hpp), computed once.
//
// `compute_fast_template_dfas` builds one program per terminal, shared between
// terminals holding the same template object and reused when an earlier
// program was built from that very object (identity, never equality).
//
// Immutable after construction; shared by reference count and read by every
// state's commit without locks.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/parser_dwa/templates/admissibility/validated_template.hpp"
#include "zorvane/runtime/commit_template/template_programs.hpp"
#include "zorvane/runtime/commit_template/fast_template_rows.hpp"

namespace zorvane::runtime::parser_backend {

// The prepared programs come first (the `TemplatePrograms` base: `read_shift`,
// `input_cursor`, `phase_dag`, `push_dag`, `push_suffixes`), so the commit
// engine's interpretation reads them through a `TemplatePrograms` pointer.
// `read_shift` is present only when the template validated.
struct FastCommitTemplateDfas : runtime::commit::template_programs::TemplatePrograms {
  FastTemplateDfa pop;
  FastTemplateDfa read;
  FastTemplateDfa push;
  artifact::HandOverTable pop_to_read;
  artifact::HandOverTable pop_to_push;
  artifact::HandOverTable read_to_push;
  // The template this was built from; identifies it for reuse. Not compared.
  artifact::SharedCommitTemplateDfas source_template;

  // `validated`, when given, must describe `templ`: its phase orders feed the
  // order-based programs and it alone earns the read-shift program. Without
  // it each program checks the template itself.
  static FastCommitTemplateDfas from_preparation(
      const artifact::CommitTemplateDfas& templ,
      const parser_dwa::templates::admissibility::ValidatedTemplate* validated);
  // Validates `templ` and prepares with the validation when it passes.
  static FastCommitTemplateDfas from_template(const artifact::CommitTemplateDfas& templ);
  // The validated template must borrow exactly `templ`'s object, not an equal
  // copy; otherwise an internal invariant ("prepared fast view must describe
  // its exact immutable source"). Sets `source_template`.
  static FastCommitTemplateDfas from_shared_preparation(
      const artifact::SharedCommitTemplateDfas& templ,
      const parser_dwa::templates::admissibility::ValidatedTemplate& validated);
};

using SharedFastCommitTemplateDfas = std::shared_ptr<const FastCommitTemplateDfas>;

// One entry per template (absent for an absent template). `previous` is the
// table built before, if any: its programs are reused for the templates they
// were built from.
std::vector<SharedFastCommitTemplateDfas> compute_fast_template_dfas(
    std::span<const artifact::SharedCommitTemplateDfas> templates,
    std::span<const SharedFastCommitTemplateDfas> previous = {});

}  // namespace zorvane::runtime::parser_backend
