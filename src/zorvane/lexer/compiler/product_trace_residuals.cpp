#include "zorvane/lexer/compiler/product_trace_residuals.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "zorvane/lexer/compiler/compile_plan.hpp"
#include "zorvane/lexer/compiler/partitioned_compile.hpp"
#include "zorvane/lexer/compiler/plan_driver.hpp"
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {
namespace {

using Pair = TerminalResidualCoordinates::Pair;
using Rows = std::vector<std::vector<Pair>>;

struct TracedComponent {
  std::vector<size_t> terminal_ids;  // product group g is terminal_ids[g]
  Rows rows;                         // one per product state
  std::vector<std::shared_ptr<const DFA>> residuals;  // per group
  DFA product;
};

bool live_group0(const DFAState& s) {
  return s.finalizers.contains(0) || s.possible_future_group_ids.contains(0);
}

std::optional<TracedComponent> traced_compile(std::span<const Expr> exprs,
                                              std::optional<std::span<const std::string>> labels,
                                              const std::vector<size_t>& ids) {
  std::vector<Expr> part;
  std::vector<std::string> part_labels;
  for (size_t id : ids) {
    part.push_back(exprs[id].clone());
    if (labels) part_labels.push_back((*labels)[id]);
  }
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(
      part, labels ? std::optional<std::span<const std::string>>(part_labels) : std::nullopt);
  if (plan.visible_groups != ids.size()) return std::nullopt;
  // A terminal under a group operation needs its own source automaton, which
  // this builder does not make: no coordinates rather than wrong ones.
  if (!plan.exclusions.empty() || !plan.intersections.empty()) return std::nullopt;
  const size_t group_count = plan.groups.size();
  // Compact: equal expressions share one coordinate and no lazy repeat
  // component numbers its states apart from its automaton.
  PlanCompileResult compiled = compile_with_plan_internal_options(std::move(plan), true, true);
  auto product = std::make_shared<const DFA>(std::move(compiled.dfa));
  TracedComponent out;
  out.terminal_ids = ids;
  const size_t n = product->num_states();
  out.rows.resize(n);
  if (ids.size() == 1) {
    for (size_t s = 0; s < n; ++s) {
      if (live_group0(product->states()[s])) out.rows[s].emplace_back(static_cast<uint32_t>(ids[0]), s);
    }
    out.residuals.push_back(product);
    out.product = *product;
    return out;
  }
  if (!compiled.trace || compiled.trace->tuples.size() != n) return std::nullopt;
  const ProductBuildTrace& trace = *compiled.trace;
  // Group -> its one coordinate.
  std::vector<int64_t> coordinate_of(group_count, -1);
  for (size_t c = 0; c < trace.coordinate_groups.size(); ++c) {
    for (size_t g : trace.coordinate_groups[c]) {
      if (g >= group_count || coordinate_of[g] != -1) return std::nullopt;
      coordinate_of[g] = static_cast<int64_t>(c);
    }
  }
  for (size_t g = 0; g < ids.size(); ++g) {
    const int64_t c = coordinate_of[g];
    if (c < 0 || static_cast<size_t>(c) >= trace.components.size()) return std::nullopt;
    auto dfa = trace.components[c].terminal_residual_dfa_arc();
    if (!dfa) return std::nullopt;
    out.residuals.push_back(std::move(dfa));
  }
  for (size_t s = 0; s < n; ++s) {
    for (const auto& [c, state] : trace.tuples.tuple(s)) {
      if (c >= trace.coordinate_groups.size()) return std::nullopt;
      for (size_t g : trace.coordinate_groups[c]) {
        if (g < ids.size()) out.rows[s].emplace_back(static_cast<uint32_t>(ids[g]), state);
      }
    }
    std::sort(out.rows[s].begin(), out.rows[s].end());
  }
  out.product = *product;
  return out;
}

}  // namespace

std::optional<Tokenizer> build_partitioned_tokenizer_with_product_trace_terminal_residuals(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const uint32_t> lexer_partitions, const ResidualIsolationClasses* residual_isolation_classes,
    TerminalExprs shared_exprs, std::optional<bool> adaptive) {
  const auto start = std::chrono::steady_clock::now();
  const size_t n = exprs.size();
  // Adaptive determinisation merges product states, so traces cannot survive it.
  if (n == 0 || lexer_partitions.size() != n || !shared_exprs || shared_exprs->size() != n ||
      adaptive.value_or(adaptive_lexer_enabled()) || (labels && labels->size() != n) ||
      (residual_isolation_classes && residual_isolation_classes->size() != n)) {
    return std::nullopt;
  }
  // Decline before compiling anything when some terminal would need its own
  // source automaton (see traced_compile).
  if (std::any_of(exprs.begin(), exprs.end(),
                  [](const Expr& e) { return outer_group_op_counts(e) != std::pair<size_t, size_t>{0, 0}; })) {
    return std::nullopt;
  }
  std::map<uint32_t, std::vector<size_t>> partitions;
  for (size_t t = 0; t < n; ++t) partitions[lexer_partitions[t]].push_back(t);
  if (residual_isolation_classes) {
    for (const auto& [pid, ids] : partitions) {
      const auto& first = (*residual_isolation_classes)[ids[0]];
      for (size_t t : ids) {
        if ((*residual_isolation_classes)[t] != first) return std::nullopt;
      }
    }
  }
  const std::vector<std::vector<size_t>> work = [&] {
    std::vector<std::vector<size_t>> w;
    for (auto& [pid, ids] : partitions) w.push_back(ids);
    return w;
  }();
  std::vector<std::optional<TracedComponent>> traced(work.size());
  tbb::parallel_for(size_t{0}, work.size(), [&](size_t i) { traced[i] = traced_compile(exprs, labels, work[i]); });
  if (std::any_of(traced.begin(), traced.end(), [](const auto& c) { return !c; })) return std::nullopt;

  DFA joined = DFA::new_(1);
  joined.ensure_group_capacity(n);
  BitSet root_futures(n);
  Rows rows(1);
  std::vector<std::shared_ptr<const DFA>> residuals(n);
  uint32_t next = 1;
  for (auto& c : traced) {
    for (size_t g = 0; g < c->terminal_ids.size(); ++g) {
      const size_t t = c->terminal_ids[g];
      if (t >= n || residuals[t]) return std::nullopt;
      residuals[t] = c->residuals[g];
    }
    if (c->product.num_states() == 0) return std::nullopt;
    for (uint64_t g : c->product.states()[0].possible_future_group_ids.iter()) {
      if (g < c->terminal_ids.size()) root_futures.set(c->terminal_ids[g]);
    }
    joined.add_epsilon_transition(0, next);
    const std::vector<uint64_t> map(c->terminal_ids.begin(), c->terminal_ids.end());
    if (joined.append_rebased_component_ref(c->product, map) != next) return std::nullopt;
    next += static_cast<uint32_t>(c->product.num_states());
    for (auto& row : c->rows) rows.push_back(std::move(row));
  }
  joined.set_possible_future_group_ids(0, std::move(root_futures));
  if (std::any_of(residuals.begin(), residuals.end(), [](const auto& d) { return !d; }) ||
      rows.size() != joined.num_states()) {
    return std::nullopt;
  }
  Tokenizer t = Regex(std::move(joined)).into_tokenizer(static_cast<uint32_t>(n), std::move(shared_exprs));
  auto coordinates = TerminalResidualCoordinates::from_rows_and_dfas(std::move(rows), std::move(residuals))
                         .with_exclusion_certificates(std::vector<std::shared_ptr<const TerminalExclusionCertificate>>(n));
  if (!coordinates) return std::nullopt;
  set_terminal_residual_coordinates(t, std::move(*coordinates));
  if (util::switches::profile_l1_implementations()) {
    util::ProfileLine("product_trace_terminal_residual_coordinates")
        .kv("terminals", n)
        .kv("states", t.num_states())
        .ms("elapsed_ms", util::elapsed_ms(start))
        .emit();
  }
  return t;
}

}  // namespace zorvane::lexer
