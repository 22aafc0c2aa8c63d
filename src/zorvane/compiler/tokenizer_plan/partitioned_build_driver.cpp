#include "zorvane/compiler/tokenizer_plan/partitioned_build_driver.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <unordered_map>

#include "zorvane/lexer/compiler/product_trace_residuals.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler {

using lexer::Expr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kTopologyMinTerminals = 48;

size_t distinct_partitions(std::span<const uint32_t> ids) {
  return std::set<uint32_t>(ids.begin(), ids.end()).size();
}

lexer::Regex ordinary_build(std::span<const Expr> exprs,
                            std::optional<std::span<const std::string>> labels,
                            std::span<const uint32_t> ids, const ResidualIsolationClasses* classes,
                            AdaptiveOverride adaptive) {
  if (adaptive == AdaptiveOverride::Unspecified) {
    if (labels && classes) {
      return lexer::build_regex_partitioned_with_profile_labels_and_residual_isolation(
          exprs, *labels, ids, *classes);
    }
    if (labels) return lexer::build_regex_partitioned_with_profile_labels(exprs, *labels, ids);
    if (classes) return lexer::build_regex_partitioned_with_residual_isolation(exprs, ids, *classes);
    return lexer::build_regex_partitioned(exprs, ids);
  }
  const bool flag = adaptive == AdaptiveOverride::On;
  if (labels && classes) {
    return lexer::build_regex_partitioned_with_profile_labels_and_adaptive_and_residual_isolation(
        exprs, *labels, ids, *classes, flag);
  }
  if (labels) {
    return lexer::build_regex_partitioned_with_profile_labels_and_adaptive(exprs, *labels, ids,
                                                                          flag);
  }
  if (classes) {
    return lexer::build_regex_partitioned_with_adaptive_and_residual_isolation(exprs, ids, *classes,
                                                                              flag);
  }
  return lexer::build_regex_partitioned_with_adaptive(exprs, ids, flag);
}

}  // namespace

ResidualStrategy choose_residual_strategy(std::span<const uint32_t> partition_ids,
                                          bool product_trace_default_on) {
  ResidualStrategy s;
  const bool trace_switch = product_trace_default_on
                                ? util::switches::l1_product_trace_terminal_residuals_on_default()
                                : util::switches::l1_product_trace_terminal_residuals();
  if (trace_switch && partition_ids.size() >= kTopologyMinTerminals) {
    std::unordered_map<uint32_t, size_t> counts;
    for (uint32_t id : partition_ids) ++counts[id];
    s.partitions = counts.size();
    for (const auto& [id, c] : counts) s.singleton_partitions += c == 1;
    s.direct_by_partition_topology =
        s.partitions >= kTopologyMinTerminals && s.singleton_partitions * 10 >= s.partitions * 9;
  }
  s.product_trace = trace_switch && !s.direct_by_partition_topology;
  s.direct = (util::switches::l1_direct_terminal_residuals() ||
              s.direct_by_partition_topology) &&
             !s.product_trace;
  return s;
}

lexer::Tokenizer build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const uint32_t> partition_ids, const ResidualIsolationClasses* residual_classes,
    AdaptiveOverride adaptive, bool product_trace_default_on, bool /*final_switch*/) {
  const bool detail = util::switches::profile_tokenizer_detail();
  const auto start = Clock::now();
  const ResidualStrategy s = choose_residual_strategy(partition_ids, product_trace_default_on);
  if (detail || util::switches::profile_l1_implementations()) {
    util::ProfileLine("l1_residual_strategy")
        .kv("partitions", s.partitions)
        .kv("singleton_partitions", s.singleton_partitions)
        .kv("product_trace", s.product_trace)
        .kv("direct", s.direct)
        .kv("direct_by_partition_topology", s.direct_by_partition_topology)
        .emit();
  }
  auto shared_exprs = std::make_shared<const std::vector<Expr>>(exprs.begin(), exprs.end());
  if (s.product_trace) {
    const std::optional<bool> flag =
        adaptive == AdaptiveOverride::Unspecified ? std::nullopt : std::optional<bool>(adaptive == AdaptiveOverride::On);
    if (auto t = lexer::build_partitioned_tokenizer_with_product_trace_terminal_residuals(
            exprs, labels, partition_ids, residual_classes, shared_exprs, flag)) {
      return std::move(*t);
    }
  }
  // The direct builder (precompiled terminal DFAs) is not part of this
  // version: it declines, and the per-terminal DFAs are not precompiled. A
  // declining builder falls back to the ordinary build below.
  lexer::Regex regex = ordinary_build(exprs, labels, partition_ids, residual_classes, adaptive);
  if (detail) {
    util::ProfileLine("tokenizer")
        .kv("partitioned_build_done terminals", exprs.size())
        .kv("partitions", distinct_partitions(partition_ids))
        .ms("elapsed_ms", util::elapsed_ms(start))
        .kv("final_states", regex.dfa().num_states())
        .kv("final_transitions", regex.num_transitions())
        .emit();
  }
  return std::move(regex).into_tokenizer(static_cast<uint32_t>(exprs.size()), std::move(shared_exprs));
}

}  // namespace zorvane::compiler
