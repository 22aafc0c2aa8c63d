// The compile-plan driver (see plan_driver.hpp).
#include "zorvane/lexer/compiler/plan_driver.hpp"

#include <algorithm>
#include <chrono>

#include "zorvane/lexer/compiler/compile_plan.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/product_dfa.hpp"
#include "zorvane/lexer/nfa/minimize.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

PlanCompileResult compile_with_plan_internal_options(ExclusionCompilePlan plan, bool want_trace,
                                                     bool compact_trace) {
  using Clock = std::chrono::steady_clock;
  const size_t n = plan.groups.size();
  const size_t v = plan.visible_groups;
  bool timing = false;
  bool detail = false;
  if (util::switches::profile_tokenizer_trace()) {
    timing = detail = true;
  } else if (util::switches::profile_tokenizer_detail()) {
    timing = detail = n > 1;
  } else if (util::switches::profile_tokenizer_timing()) {
    timing = n > 1;
  }

  const auto total_start = Clock::now();
  std::vector<U8Set> group_sets;
  group_sets.reserve(n);
  for (const Expr& e : plan.groups) group_sets.push_back(expr_u8set(e));
  const double group_set_ms = util::elapsed_ms(total_start);

  auto phase = Clock::now();
  DFA dfa;
  bool ops_applied = false;
  std::optional<ProductBuildTrace> trace;
  if (n == 0) {
    dfa = DFA::new_(1);
  } else if (n == 1) {
    dfa = compile_single_expr_dfa(std::move(plan.groups[0]));
  } else {
    ProductDfaResult r =
        build_product_dfa(plan.groups, plan.labels, v, plan.exclusions, plan.intersections,
                          want_trace, plan.local_small_product, compact_trace);
    dfa = std::move(r.dfa);
    ops_applied = r.ops_applied;
    trace = std::move(r.trace);
  }
  const double dfa_build_ms = util::elapsed_ms(phase);

  phase = Clock::now();
  const size_t c = ops_applied ? v : n;
  dfa.ensure_group_capacity(c);
  for (size_t i = 0; i < std::min(c, n); ++i) dfa.set_group_u8set(i, group_sets[i]);
  const double metadata_ms = util::elapsed_ms(phase);

  phase = Clock::now();
  bool changed = false;
  bool in_place = false;
  if (!ops_applied) {
    if (!plan.exclusions.empty()) changed = dfa.apply_group_exclusions(plan.exclusions);
    if (!plan.intersections.empty()) {
      changed = dfa.apply_group_intersections(plan.intersections) || changed;
    }
    if (v < n) in_place = !util::switches::disable_in_place_group_projection();
    if (!in_place && changed) dfa.recompute_possible_futures();
  }
  const double group_ops_ms = util::elapsed_ms(phase);

  phase = Clock::now();
  if (in_place) {
    dfa.project_groups_in_place(v);
    if (changed) dfa.recompute_possible_futures();
  } else if (!ops_applied && v < n) {
    dfa = dfa.project_groups(v);
  }
  const size_t pre_states = dfa.num_states();
  const uint64_t pre_transitions = timing || detail ? dfa.transition_count() : 0;
  const double project_ms = util::elapsed_ms(phase);

  phase = Clock::now();
  const bool minimized = util::switches::force_tokenizer_minimize() || n <= 1;
  if (minimized) {
    trace.reset();
    dfa = minimize(dfa);
  }
  const double minimize_ms = util::elapsed_ms(phase);

  if (detail) {
    util::ProfileLine("tokenizer")
        .kv("combined groups", n)
        .kv("visible_groups", v)
        .kv("product_dfa", n > 1)
        .kv("pre_minimize_states", pre_states)
        .kv("pre_minimize_transitions", pre_transitions)
        .kv("final_states", dfa.num_states())
        .kv("final_transitions", dfa.transition_count())
        .kv("minimized_states",
            minimized ? fmt::format("{}", dfa.num_states()) : std::string("not_run"))
        .emit();
  }
  if (timing) {
    util::ProfileLine("tokenizer")
        .kv("compile_plan groups", n)
        .kv("visible_groups", v)
        .kv("product_dfa", n > 1)
        .ms("group_set_ms", group_set_ms)
        .ms("dfa_build_ms", dfa_build_ms)
        .ms("metadata_ms", metadata_ms)
        .ms("group_ops_ms", group_ops_ms)
        .ms("project_ms", project_ms)
        .ms("minimize_ms", minimize_ms)
        .ms("total_ms", util::elapsed_ms(total_start))
        .emit();
  }
  return PlanCompileResult{std::move(dfa), std::move(trace)};
}

}  // namespace zorvane::lexer
