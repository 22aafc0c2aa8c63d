#include "zorvane/runtime/commit_template/template_programs.hpp"

namespace zorvane::runtime::commit::template_programs {

TemplatePrograms TemplatePrograms::prepare(const CommitTemplateDfas& templ) {
  TemplatePrograms p;
  p.input_cursor = PreparedInputCursor::prepare(templ);
  p.phase_dag = PreparedPhaseDag::prepare(templ);
  p.push_suffixes = push_suffixes::prepare(templ);
  p.push_dag = PreparedPushDag::prepare(templ);
  return p;
}

TemplatePrograms TemplatePrograms::from_orders(const CommitTemplateDfas& templ, const PhaseOrders& orders) {
  TemplatePrograms p;
  p.input_cursor = PreparedInputCursor::from_orders(templ, orders);
  p.phase_dag = PreparedPhaseDag::from_prepared(orders);
  p.push_suffixes = push_suffixes::prepare_with_order(templ, orders[2]);
  p.push_dag = PreparedPushDag::from_order(templ, orders[2]);
  p.read_shift = PreparedReadShift::prepare(templ);
  return p;
}

}  // namespace zorvane::runtime::commit::template_programs
