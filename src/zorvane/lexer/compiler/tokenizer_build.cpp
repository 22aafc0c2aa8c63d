// Tokenizer build entries (see tokenizer_build.hpp).
#include "zorvane/lexer/compiler/tokenizer_build.hpp"

#include "zorvane/lexer/compiler/compile_plan.hpp"
#include "zorvane/lexer/compiler/expr_depth_guard.hpp"
#include "zorvane/lexer/compiler/expr_shape.hpp"
#include "zorvane/lexer/compiler/partitioned_compile.hpp"
#include "zorvane/lexer/compiler/plan_driver.hpp"

namespace zorvane::lexer {
namespace {

Regex monolithic(std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
                 bool local_small_product) {
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, labels);
  if (local_small_product) plan.local_small_product = true;
  return Regex(compile_with_plan_internal_options(std::move(plan), false, false).dfa);
}

std::optional<std::span<const std::string>> some(std::span<const std::string> labels) {
  return labels;
}

}  // namespace

Tokenizer Regex::into_tokenizer(uint32_t num_terminals, TerminalExprs exprs) && {
  return Tokenizer::from_parts(std::move(dfa_), num_terminals, std::move(exprs));
}

Regex build_regex_monolithic(std::span<const Expr> exprs) {
  return monolithic(exprs, std::nullopt, false);
}
Regex build_regex_with_profile_labels(std::span<const Expr> exprs,
                                      std::span<const std::string> labels) {
  return monolithic(exprs, some(labels), false);
}
Regex build_regex_local_small_product(std::span<const Expr> exprs) {
  return monolithic(exprs, std::nullopt, true);
}

Regex build_regex_partitioned(std::span<const Expr> exprs,
                              std::span<const uint32_t> lexer_partitions) {
  const bool adaptive = adaptive_lexer_enabled();
  return compile_terminal_partitions(exprs, std::nullopt, lexer_partitions, nullptr, adaptive);
}
Regex build_regex_partitioned_with_adaptive(std::span<const Expr> exprs,
                                            std::span<const uint32_t> lexer_partitions,
                                            bool adaptive) {
  return compile_terminal_partitions(exprs, std::nullopt, lexer_partitions, nullptr, adaptive);
}
Regex build_regex_partitioned_with_profile_labels(std::span<const Expr> exprs,
                                                  std::span<const std::string> labels,
                                                  std::span<const uint32_t> lexer_partitions) {
  const bool adaptive = adaptive_lexer_enabled();
  return compile_terminal_partitions(exprs, some(labels), lexer_partitions, nullptr, adaptive);
}
Regex build_regex_partitioned_with_residual_isolation(
    std::span<const Expr> exprs, std::span<const uint32_t> lexer_partitions,
    const ResidualIsolationClasses& residual_isolation_classes) {
  const bool adaptive = adaptive_lexer_enabled();
  return compile_terminal_partitions(exprs, std::nullopt, lexer_partitions,
                                     &residual_isolation_classes, adaptive);
}
Regex build_regex_partitioned_with_profile_labels_and_adaptive(
    std::span<const Expr> exprs, std::span<const std::string> labels,
    std::span<const uint32_t> lexer_partitions, bool adaptive) {
  return compile_terminal_partitions(exprs, some(labels), lexer_partitions, nullptr, adaptive);
}
Regex build_regex_partitioned_with_adaptive_and_residual_isolation(
    std::span<const Expr> exprs, std::span<const uint32_t> lexer_partitions,
    const ResidualIsolationClasses& residual_isolation_classes, bool adaptive) {
  return compile_terminal_partitions(exprs, std::nullopt, lexer_partitions,
                                     &residual_isolation_classes, adaptive);
}
Regex build_regex_partitioned_with_profile_labels_and_residual_isolation(
    std::span<const Expr> exprs, std::span<const std::string> labels,
    std::span<const uint32_t> lexer_partitions,
    const ResidualIsolationClasses& residual_isolation_classes) {
  const bool adaptive = adaptive_lexer_enabled();
  return compile_terminal_partitions(exprs, some(labels), lexer_partitions,
                                     &residual_isolation_classes, adaptive);
}
Regex build_regex_partitioned_with_profile_labels_and_adaptive_and_residual_isolation(
    std::span<const Expr> exprs, std::span<const std::string> labels,
    std::span<const uint32_t> lexer_partitions,
    const ResidualIsolationClasses& residual_isolation_classes, bool adaptive) {
  return compile_terminal_partitions(exprs, some(labels), lexer_partitions,
                                     &residual_isolation_classes, adaptive);
}

std::optional<Tokenizer> build_virtual_unit_repeat_tokenizer(std::span<const Expr> exprs) {
  if (exprs.size() != 1) return std::nullopt;
  const Expr& e = detail::strip_shared(exprs[0]);
  const auto* rep = e.as<Expr::RepeatNode>();
  if (rep == nullptr || !rep->max.has_value() || *rep->max > 2147483647u) return std::nullopt;
  auto body = exact_unit_byte_language(*rep->expr);
  if (!body || body->is_empty()) return std::nullopt;
  if (*rep->max < 1 || *rep->max < rep->min) return std::nullopt;
  auto list = std::make_shared<const std::vector<Expr>>(std::vector<Expr>{exprs[0]});
  Tokenizer tokenizer = Tokenizer::from_parts(DFA::new_(1), 1, std::move(list));
  if (!tokenizer.install_virtual_unit_repeat(*body, rep->min, *rep->max)) return std::nullopt;
  return tokenizer;
}

}  // namespace zorvane::lexer
