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

std::optional<std::pair<Tokenizer, std::vector<VirtualResidualMaskProjection>>> virtual_residuals_mask_tokenizer(
    const Tokenizer& source, uint64_t horizon) {
  const auto& lexers = source.virtual_residuals();
  if (lexers.empty()) return std::nullopt;
  std::vector<std::shared_ptr<VirtualResidualRuntime>> runtimes;
  for (const auto& l : lexers) {
    auto r = std::dynamic_pointer_cast<const VirtualResidualRuntime>(l);
    if (!r) return std::nullopt;
    runtimes.push_back(std::const_pointer_cast<VirtualResidualRuntime>(std::move(r)));
  }
  DFA dfa = source.dfa();
  auto& start_targets = dfa.states_mut()[0].epsilon_targets;
  for (const auto& r : runtimes) {
    const auto before = start_targets.size();
    std::erase(start_targets, r->root_state());
    if (start_targets.size() == before) return std::nullopt;
  }
  // Runtimes of one language share one finite build; groups in order of
  // first appearance.
  std::vector<FiniteMaskProjectionLanguageKey> keys;
  std::vector<size_t> group_of;
  for (const auto& r : runtimes) {
    auto key = finite_mask_projection_language_key(*r);
    if (!key) return std::nullopt;
    auto it = std::find(keys.begin(), keys.end(), *key);
    group_of.push_back(static_cast<size_t>(it - keys.begin()));
    if (it == keys.end()) keys.push_back(std::move(*key));
  }
  std::vector<std::optional<FiniteMaskProjectionBuild>> builds(keys.size());
  std::vector<size_t> first_of(keys.size());
  for (size_t i = runtimes.size(); i-- > 0;) first_of[group_of[i]] = i;
  tbb::parallel_for(size_t{0}, keys.size(),
                    [&](size_t g) { builds[g] = build_finite_mask_projection(runtimes[first_of[g]], horizon, 0); });
  for (const auto& b : builds) {
    if (!b) return std::nullopt;
  }
  const uint32_t terminals = source.num_terminals();
  std::vector<VirtualResidualMaskProjection> projections;
  for (size_t i = 0; i < runtimes.size(); ++i) {
    const FiniteMaskProjectionBuild& b = *builds[group_of[i]];
    const uint32_t terminal = runtimes[i]->terminal();
    const uint64_t offset = dfa.num_states();
    if (offset + b.dfa.num_states() >= kDynamicNfaStateTag) return std::nullopt;
    // The component's rows are stored by byte class; the mask tokenizer
    // holds them as ordinary rows from `offset` on. The component carries
    // acceptance only, so futures are found backwards from accepting states.
    const CompressedTransitionSegment& seg = b.segment;
    const uint32_t n = static_cast<uint32_t>(b.dfa.num_states());
    std::vector<std::vector<uint32_t>> preds(n);
    for (uint32_t l = 0; l + 1 < seg.row_offsets.size() && l < n; ++l) {
      for (uint32_t e = seg.row_offsets[l]; e < seg.row_offsets[l + 1]; ++e) {
        if (seg.entries.targets[e] < n) preds[seg.entries.targets[e]].push_back(l);
      }
    }
    std::vector<bool> future(n, false);
    std::vector<uint32_t> work;
    for (uint32_t l = 0; l < n; ++l) {
      if (!b.dfa.states()[l].finalizers.is_empty()) work.push_back(l);
    }
    while (!work.empty()) {
      const uint32_t t = work.back();
      work.pop_back();
      for (uint32_t p : preds[t]) {
        if (!future[p]) {
          future[p] = true;
          work.push_back(p);
        }
      }
    }
    for (uint32_t l = 0; l < n; ++l) {
      const uint32_t s = dfa.add_state();
      BitSet fin(terminals), fut(terminals);
      if (!b.dfa.states()[l].finalizers.is_empty()) fin.set(terminal);
      if (future[l]) fut.set(terminal);
      dfa.overwrite_state_metadata(s, std::move(fin), std::move(fut));
    }
    for (uint32_t l = 0; l + 1 < seg.row_offsets.size() && l < n; ++l) {
      for (uint32_t e = seg.row_offsets[l]; e < seg.row_offsets[l + 1]; ++e) {
        for (uint8_t byte : *seg.class_members[seg.entries.classes[e]]) {
          dfa.add_transition(static_cast<uint32_t>(offset + l), byte,
                             static_cast<uint32_t>(offset + seg.entries.targets[e]));
        }
      }
    }
    dfa.add_epsilon_transition(0, static_cast<uint32_t>(offset + b.start));
    auto projection = i == first_of[group_of[i]] ? std::optional(b.projection)
                                                  : b.projection.clone_for_equivalent_runtime(runtimes[i]);
    if (!projection) return std::nullopt;
    projection->state_offset = static_cast<uint32_t>(offset);
    projections.push_back(std::move(*projection));
  }
  return std::make_pair(Tokenizer::from_parts(std::move(dfa), terminals, nullptr), std::move(projections));
}

std::optional<uint64_t> virtual_residual_mask_projection_dense_state_work(const Tokenizer& source,
                                                                          uint64_t horizon) {
  if (source.virtual_residuals().empty()) return std::nullopt;
  uint64_t work = 0;
  for (const auto& r : source.virtual_residuals()) {
    const auto* runtime = dynamic_cast<const VirtualResidualRuntime*>(r.get());
    if (runtime == nullptr) return std::nullopt;
    const auto n = finite_mask_projection_dense_state_count(*runtime, horizon);
    if (!n || __builtin_add_overflow(work, *n, &work)) return std::nullopt;
  }
  return work;
}

std::optional<uint32_t> residual_mask_state(std::span<const VirtualResidualMaskProjection> projections,
                                            uint32_t state) {
  for (const auto& p : projections) {
    if (!p.runtime->handles_state(state)) continue;
    auto x = p.runtime->oracle_coordinate(state);
    if (!x) return std::nullopt;
    auto key = p.local_state_for_coordinate(*x);
    if (!key || *key >= p.local_to_mask_state->size()) return std::nullopt;
    const uint32_t local = (*p.local_to_mask_state)[*key];
    if (local == 0xFFFFFFFFu) return std::nullopt;
    return p.state_offset + local;
  }
  return state;
}

}  // namespace zorvane::lexer
