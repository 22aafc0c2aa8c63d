// The prepared programs of one commit template, each optional: the
// read-shift table, the input cursor's productive flags, the phase ranks, the
// push words per entry state and the push DAG. The interpretation of
// template_advance.hpp plugs them in at fixed points; a missing program only
// means more general work. `FastCommitTemplateDfas` (parser_backend) carries
// them as its base, beside the automata laid out for lookup.
//
// Immutable once prepared; shared and read without locks.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "zorvane/runtime/commit_template/phase_programs.hpp"
#include "zorvane/runtime/commit_template/push_programs.hpp"
#include "zorvane/runtime/commit_template/read_shift.hpp"
#include "zorvane/runtime/commit_template/template_order.hpp"

namespace zorvane::runtime::commit::template_programs {

struct TemplatePrograms {
  std::shared_ptr<const PreparedReadShift> read_shift;
  std::optional<PreparedInputCursor> input_cursor;
  std::optional<PreparedPhaseDag> phase_dag;
  std::optional<PreparedPushDag> push_dag;
  std::vector<std::optional<PreparedPushSuffixes>> push_suffixes;  // by push state

  // Each program checks the template itself; no read-shift program (it is
  // earned only by a validated template).
  static TemplatePrograms prepare(const CommitTemplateDfas& templ);
  // `orders` are the phase orders of a validated `templ`.
  static TemplatePrograms from_orders(const CommitTemplateDfas& templ, const PhaseOrders& orders);
};

}  // namespace zorvane::runtime::commit::template_programs
