#include "zorvane/lexer/runtime_residual/residual_components.hpp"

#include <tbb/parallel_for.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/repeat_horizon.hpp"
#include "zorvane/lexer/runtime_residual/oracle_analysis.hpp"
#include "zorvane/lexer/runtime_residual/repeat_boundary_horizon.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"
#include "zorvane/util/switches.hpp"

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

namespace {

// The component of a finite mask build with its possible futures: the build
// carries acceptance only, so a state can still match when an accepting
// state is reachable from it by at least one byte (found backwards over the
// class rows). Done once per group; every runtime's copy shares it.
DFA component_with_futures(const FiniteMaskProjectionBuild& b) {
  const CompressedTransitionSegment& seg = b.segment;
  DFA out = b.dfa;
  const uint32_t n = static_cast<uint32_t>(out.num_states());
  std::vector<std::vector<uint32_t>> preds(n);
  for (uint32_t l = 0; l < seg.state_count && l < n; ++l) {
    const auto [lo, hi] = seg.row(l);
    for (uint32_t e = lo; e < hi; ++e) {
      if (seg.entries.target_at(e) < n) preds[seg.entries.target_at(e)].push_back(l);
    }
  }
  std::vector<bool> future(n, false);
  std::vector<uint32_t> work;
  for (uint32_t l = 0; l < n; ++l) {
    if (!out.states()[l].finalizers.is_empty()) work.push_back(l);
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
    BitSet fut(1);
    if (future[l]) fut.set(0);
    out.set_possible_future_group_ids(l, std::move(fut));
  }
  return out;
}

// Whether state 0 reads no byte and everything its epsilon targets reach by
// bytes is a physical state without epsilon edges (then the mask tokenizer
// dispatches to scalar components from state 0).
bool direct_start(const Tokenizer& source, const DFA& clone) {
  if (source.transitions_from(0).next()) return false;
  const size_t n = clone.num_states();
  std::vector<bool> seen(n, false);
  std::vector<uint32_t> stack(clone.states()[0].epsilon_targets.begin(), clone.states()[0].epsilon_targets.end());
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    if (s >= n) return false;
    if (seen[s]) continue;
    seen[s] = true;
    if (!clone.states()[s].epsilon_targets.empty()) return false;
    auto it = source.transitions_from(s);
    while (auto p = it.next()) stack.push_back(p->second);
  }
  return true;
}

}  // namespace

std::optional<std::pair<Tokenizer, std::vector<VirtualResidualMaskProjection>>> virtual_residuals_mask_tokenizer(
    const Tokenizer& source, uint64_t horizon) {
  return virtual_residuals_mask_tokenizer_with_vocab(source, horizon, nullptr);
}

std::optional<std::pair<Tokenizer, std::vector<VirtualResidualMaskProjection>>>
virtual_residuals_mask_tokenizer_with_vocab(const Tokenizer& source, uint64_t horizon, const vocab::Vocab* vocab) {
  const auto& lexers = source.virtual_residuals();
  if (lexers.empty()) return std::nullopt;
  std::vector<std::shared_ptr<VirtualResidualRuntime>> runtimes;
  for (const auto& l : lexers) {
    auto r = std::dynamic_pointer_cast<const VirtualResidualRuntime>(l);
    if (!r) return std::nullopt;
    runtimes.push_back(std::const_pointer_cast<VirtualResidualRuntime>(std::move(r)));
  }
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  const bool profile = util::switches::profile_dynamic_virtual_residual_projection();
  if (profile) {
    std::vector<std::string> estimates;
    for (const auto& r : runtimes) {
      const auto n = finite_mask_projection_dense_state_count(*r, horizon);
      estimates.push_back(n ? fmt::format("Some({})", *n) : std::string("None"));
    }
    fmt::print(stderr,
               "[zorvane/profile][virtual_residual_projection_estimate] source_states={} horizon={} residuals={} "
               "dense_state_estimates=[{}]\n",
               source.num_states(), horizon, runtimes.size(), fmt::join(estimates, ", "));
  }
  const auto t_total = Clock::now();
  DFA dfa = source.dfa();
  auto& start_targets = dfa.states_mut()[0].epsilon_targets;
  for (const auto& r : runtimes) {
    const auto before = start_targets.size();
    std::erase(start_targets, r->root_state());
    if (start_targets.size() == before) return std::nullopt;
  }
  const bool direct = direct_start(source, dfa);
  const double clone_ms = ms_since(t_total);
  const auto t_build = Clock::now();
  // Runtimes of one language share one finite build; groups in order of
  // first appearance.
  std::vector<FiniteMaskProjectionLanguageKey> keys;
  std::vector<size_t> group_of;
  std::vector<std::optional<uint64_t>> boundary_horizons;
  VocabularyRepeatHorizonCache horizon_memo;
  for (const auto& r : runtimes) {
    auto key = finite_mask_projection_language_key(*r);
    if (!key) return std::nullopt;
    boundary_horizons.push_back(vocab ? vocabulary_repeat_boundary_horizon(*r, *vocab, horizon_memo)
                                      : std::nullopt);
    auto it = std::find(keys.begin(), keys.end(), *key);
    group_of.push_back(static_cast<size_t>(it - keys.begin()));
    if (it == keys.end()) keys.push_back(std::move(*key));
  }
  std::vector<std::optional<FiniteMaskProjectionBuild>> builds(keys.size());
  std::vector<size_t> first_of(keys.size());
  for (size_t i = runtimes.size(); i-- > 0;) first_of[group_of[i]] = i;
  tbb::parallel_for(size_t{0}, keys.size(), [&](size_t g) {
    const size_t first = first_of[g];
    builds[g] = boundary_horizons[first]
                    ? build_finite_mask_projection_for_crossed_boundaries(runtimes[first], *boundary_horizons[first], 0)
                    : build_finite_mask_projection(runtimes[first], horizon, 0);
  });
  for (const auto& b : builds) {
    if (!b) return std::nullopt;
  }
  std::vector<DFA> components;
  components.reserve(builds.size());
  for (const auto& b : builds) components.push_back(component_with_futures(*b));
  const double build_ms = ms_since(t_build);
  if (profile) {
    for (size_t g = 0; g < builds.size(); ++g) {
      std::vector<uint32_t> group_terminals;
      for (size_t i = 0; i < runtimes.size(); ++i) {
        if (group_of[i] == g) group_terminals.push_back(runtimes[i]->terminal());
      }
      fmt::print(stderr,
                 "[zorvane/profile][virtual_residual_projection_component] group={} terminals=[{}] states={} "
                 "local_root={}\n",
                 g, fmt::join(group_terminals, ", "), builds[g]->dfa.num_states(), builds[g]->start);
    }
  }
  const auto t_append = Clock::now();

  // Append phase: one rebased copy of its group's component per runtime,
  // states without transitions (the copies of the group's segment hold
  // them), the runtime's terminal as the copy's one group.
  const uint32_t terminals = source.num_terminals();
  dfa.ensure_group_capacity(terminals);
  std::vector<SingleGroupComponentRef> batch;
  for (size_t i = 0; i < runtimes.size(); ++i) batch.push_back({&components[group_of[i]], runtimes[i]->terminal()});
  auto bases = dfa.append_rebased_single_group_component_refs_batch(batch);
  if (!bases || dfa.num_states() >= kDynamicNfaStateTag) return std::nullopt;
  std::vector<CompressedTransitionSegment> segments = source.compressed_transition_segments();
  std::vector<VirtualResidualMaskProjection> projections;
  for (size_t i = 0; i < runtimes.size(); ++i) {
    const FiniteMaskProjectionBuild& b = *builds[group_of[i]];
    const uint32_t base = (*bases)[i];
    segments.push_back(b.segment.placed_at(base));
    dfa.add_epsilon_transition(0, base + b.start);
    auto projection = i == first_of[group_of[i]] ? std::optional(b.projection)
                                                  : b.projection.clone_for_equivalent_runtime(runtimes[i]);
    if (!projection) return std::nullopt;
    projection->state_offset = base;
    projections.push_back(std::move(*projection));
  }
  bool scalar = direct && dfa.states()[0].epsilon_targets.size() > 1;
  for (const DFA& c : components) {
    for (const DFAState& st : c.states()) scalar = scalar && st.epsilon_targets.empty();
  }
  Tokenizer mask = Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), terminals, nullptr,
                                                                     std::move(segments));
  // Every component state is physical and free of epsilon edges, so the
  // start check above proves scalar dispatch without a traversal.
  if (scalar) mask.preset_scalar_deterministic_dispatch();
  if (profile) {
    fmt::print(stderr,
               "[zorvane/profile][virtual_residual_projection_phases] clone_ms={:.3f} build_ms={:.3f} "
               "append_ms={:.3f} futures_ms=0.000 total_ms={:.3f} states={}\n",
               clone_ms, build_ms, ms_since(t_append), ms_since(t_total), mask.num_states());
  }
  return std::make_pair(std::move(mask), std::move(projections));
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
