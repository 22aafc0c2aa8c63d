#include "zorvane/lexer/runtime_residual/residual_components.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <memory>

#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/runtime_residual/oracle_analysis.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"

namespace zorvane::lexer {

namespace {

enum class Road { Plain, Preserving, Prepared };

VirtualResidualRuntimeParams params_for(const Tokenizer& t, const VirtualFamilyIds& ids, uint32_t index,
                                        uint32_t terminal, Road road) {
  VirtualResidualRuntimeParams p;
  p.runtime_index = index;
  p.terminal = terminal;
  p.terminal_count = t.num_terminals();
  p.physical_state_count = ids.physical_state_count;
  p.root_state = ids.first_root + index;
  p.state_allocator = ids.allocator;
  p.state_owners = ids.owners;
  p.preserve_oracle_coordinate = road == Road::Preserving;
  p.want_coordinate_runtime = road != Road::Preserving;
  return p;
}

// The family's ids for `count` new components, or none when the request is
// refused before any runtime is built.
std::optional<VirtualFamilyIds> family_ids(const Tokenizer& t, std::span<const uint32_t> terminals) {
  if (!t.accepts_virtual_family() || terminals.empty()) return std::nullopt;
  std::vector<uint32_t> sorted(terminals.begin(), terminals.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  if (sorted.back() >= t.num_terminals()) return std::nullopt;
  return new_virtual_family_ids(t.dfa().num_states(), terminals.size());
}

bool build_and_attach(Tokenizer& t, std::span<const std::pair<Expr, uint32_t>> components, Road road) {
  std::vector<uint32_t> terminals;
  for (const auto& c : components) terminals.push_back(c.second);
  auto ids = family_ids(t, terminals);
  if (!ids) return false;
  std::vector<std::shared_ptr<VirtualResidualRuntime>> built(components.size());
  tbb::parallel_for(size_t{0}, components.size(), [&](size_t i) {
    const auto& [expr, terminal] = components[i];
    auto r = VirtualResidualRuntime::new_impl(
        expr, params_for(t, *ids, static_cast<uint32_t>(i), terminal, road));
    if (r) built[i] = std::move(*r);
  });
  std::vector<VirtualResidualComponentParts> parts;
  for (size_t i = 0; i < components.size(); ++i) {
    if (!built[i]) return false;
    parts.push_back({components[i].second, expr_u8set(components[i].first), std::move(built[i])});
  }
  return t.attach_virtual_residual_components(std::move(parts));
}

}  // namespace

bool expression_may_support_bounded_code_residual_runtime(const Expr& expr) {
  return expression_may_support_bounded_code_liveness_oracle(expr);
}

bool expression_supports_bounded_code_residual_runtime(const Expr& expr) {
  return BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(expr, false).has_value();
}

bool install_virtual_residual_components(Tokenizer& tokenizer,
                                         std::span<const std::pair<Expr, uint32_t>> components) {
  return build_and_attach(tokenizer, components, Road::Plain);
}

bool install_virtual_residual_components_preserving_oracle_coordinates(
    Tokenizer& tokenizer, std::span<const std::pair<Expr, uint32_t>> components) {
  return build_and_attach(tokenizer, components, Road::Preserving);
}

std::optional<std::vector<PreparedVirtualResidualComponent>> prepare_virtual_residual_components(
    std::span<const std::pair<Expr, uint32_t>> components) {
  std::vector<std::optional<BoundedCodeIntersectionOracle>> oracles(components.size());
  tbb::parallel_for(size_t{0}, components.size(), [&](size_t i) {
    oracles[i] = BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(components[i].first, false);
  });
  std::vector<PreparedVirtualResidualComponent> out;
  out.reserve(components.size());
  for (size_t i = 0; i < components.size(); ++i) {
    if (!oracles[i]) return std::nullopt;
    out.push_back({components[i].first.clone(), std::move(*oracles[i]), components[i].second});
  }
  return out;
}

bool install_prepared_virtual_residual_components(Tokenizer& tokenizer,
                                                  std::vector<PreparedVirtualResidualComponent> components) {
  std::vector<uint32_t> terminals;
  for (const auto& c : components) terminals.push_back(c.terminal);
  auto ids = family_ids(tokenizer, terminals);
  if (!ids) return false;
  std::vector<VirtualResidualComponentParts> parts;
  for (size_t i = 0; i < components.size(); ++i) {
    auto& c = components[i];
    auto oracle = std::make_unique<BoundedCodeIntersectionOracle>(std::move(c.oracle));
    auto r = VirtualResidualRuntime::new_impl(
        c.expr, params_for(tokenizer, *ids, static_cast<uint32_t>(i), c.terminal, Road::Prepared),
        std::move(oracle));
    if (!r) return false;
    parts.push_back({c.terminal, expr_u8set(c.expr), std::move(*r)});
  }
  return tokenizer.attach_virtual_residual_components(std::move(parts));
}

}  // namespace zorvane::lexer
