#include "zorvane/glr/analysis/normalizer.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "zorvane/glr/analysis/hidden_left_recursion.hpp"
#include "zorvane/glr/analysis/normalizer_reference.hpp"
#include "zorvane/glr/analysis/null_inlining.hpp"
#include "zorvane/glr/analysis/right_recursion.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr::normalization {

namespace {

using Clock = std::chrono::steady_clock;

bool is_reflexive_unit(const Rule& r) {
  return r.rhs.size() == 1 && is_nonterminal_id(r.rhs[0], r.lhs);
}

void stage_line(bool on, std::string_view stage, size_t iteration, Clock::time_point t,
                size_t before, size_t after) {
  if (!on) return;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  const std::string line = fmt::format(
      "[zorvane-profile] normalize_grammar stage={} iteration={} ms={:.3f} rules_before={} "
      "rules_after={}\n",
      stage, iteration, ms, before, after);
  std::fputs(line.c_str(), stderr);
}

}  // namespace

Result<void> normalize_grammar(std::vector<Rule>& rules, uint32_t start) {
  const bool validate = util::switches::validate_compiler_templates_enabled() ||
                        util::switches::validate_compiler_normalization();
  std::vector<Rule> reference;
  if (validate) {
    reference = rules;
    auto r = normalization_reference::normalize_grammar(reference, start);
    if (!r) return r;
  }
  auto r = normalize_impl(rules, start);
  if (!r) return r;
  if (validate && !rule_lists_equal(rules, reference)) {
    invariant::fail_internal_invariant(
        fmt::format("ordered normalization differs from the d751 compiler reference\nordered:\n{}"
                    "reference:\n{}",
                    debug_rules(rules), debug_rules(reference)));
  }
  return {};
}

Result<void> normalize_impl(std::vector<Rule>& rules, uint32_t start) {
  const bool profile = util::switches::profile_compile() ||
                       util::switches::profile_compile_summary();
  uint32_t next_fresh = View(rules).max_nt() + 1;
  for (size_t iteration = 1;; ++iteration) {
    // Termination rests on the stages reaching a fixed point; a grammar that
    // keeps them busy stops the compile instead of hanging it.
    if (iteration > kMaxNormalizeIterations) {
      invariant::fail_compilation_resource_limit(fmt::format(
          "grammar normalisation did not settle within {} iterations", kMaxNormalizeIterations));
    }
    const size_t count0 = rules.size();
    const auto t_iter = Clock::now();
    Edit edit(std::move(rules));

    auto t = Clock::now();
    bool any_empty = false;
    for (size_t i = 0; i < count0 && !any_empty; ++i) any_empty = edit.rule(i).rhs.empty();
    if (any_empty) {
      std::vector<Rule> originals;
      {
        const View v = edit.view();
        originals.reserve(count0);
        for (size_t i = 0; i < count0; ++i) originals.push_back(v[i]);
      }
      auto inlined = inline_null_productions(originals, next_fresh);
      if (!inlined) {
        rules = std::move(originals);
        return std::unexpected(std::move(inlined.error()));
      }
      std::vector<uint32_t> order;
      order.reserve(inlined->size());
      for (Rule& r : *inlined) order.push_back(edit.push(std::move(r)));
      edit.set_order(std::move(order));
    }
    next_fresh = edit.view().max_nt() + 1;
    edit.retain_non_reflexive_units();
    stage_line(profile, "inline_null_productions", iteration, t, count0, edit.order().size());

    t = Clock::now();
    size_t before = edit.order().size();
    const bool right_clean = eliminate_indirect_right_recursion(edit);
    // Inlining right ends can create A -> A again; left in, it would become
    // A' -> (empty) and bring null productions back into every later stage
    // of the iteration. Dropping it changes no language.
    edit.retain_non_reflexive_units();
    resolve_direct_right_recursion(edit, [&] { return next_fresh++; });
    next_fresh = edit.view().max_nt() + 1;
    stage_line(profile, "eliminate_right_recursion", iteration, t, before, edit.order().size());

    t = Clock::now();
    before = edit.order().size();
    const bool hidden_changed = eliminate_hidden_left_recursion(edit);
    next_fresh = edit.view().max_nt() + 1;
    stage_line(profile, "compute_nullable_and_eliminate_hidden_left_recursion", iteration, t,
               before, edit.order().size());

    t = Clock::now();
    before = edit.order().size();
    dedup_edit(edit);
    stage_line(profile, "dedup_rules", iteration, t, before, edit.order().size());

    t = Clock::now();
    bool converged = edit.order().size() == count0;
    for (uint32_t i = 0; converged && i < count0; ++i) {
      const uint32_t p = edit.order()[i];
      converged = p == i || edit.rule(i) == edit.rule(p);
    }
    stage_line(profile, "ordered_handle_convergence_check", iteration, t, edit.order().size(),
               count0);

    const bool nullable_free = Nullable::compute(edit.view()).count == 0;
    const bool fast_done = nullable_free && !hidden_changed && right_clean;

    t = Clock::now();
    rules = std::move(edit).publish();
    stage_line(profile, "publish_and_destroy_iteration", iteration, t, count0, rules.size());
    stage_line(profile, "fixed_point_iteration_total", iteration, t_iter, count0, rules.size());

    if (fast_done) {
      remove_unreachable_owned(rules, start);
      return {};
    }
    if (!converged) continue;

    auto out = inline_null_productions(rules, next_fresh);
    if (!out) return std::unexpected(std::move(out.error()));
    std::erase_if(*out, is_reflexive_unit);
    const bool changed = !rule_lists_equal(*out, rules);
    rules = std::move(*out);
    remove_unreachable_owned(rules, start);
    if (changed) {
      Edit final_edit(std::move(rules));
      dedup_edit(final_edit);
      rules = std::move(final_edit).publish();
    }
    return {};
  }
}

}  // namespace zorvane::glr::normalization
