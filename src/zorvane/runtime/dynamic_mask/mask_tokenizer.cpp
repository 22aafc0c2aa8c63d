// The mask tokenizer of the dynamic-mask vocabulary: installers, the flat
// transition table of the walked tokenizer, and the state projections.
#include <algorithm>

#include <fmt/core.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/runtime_residual/residual_components.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane::runtime {
namespace {

// A tokenizer with run-time lexers gets no flat table and no determinisation:
// their states lie outside every table.
bool has_virtual_runtimes(const lexer::Tokenizer& tokenizer) { return tokenizer.has_virtual_runtimes(); }

struct HorizonDeterminization {
  lexer::Tokenizer tokenizer;
  std::vector<std::vector<uint32_t>> source_subsets;  // per determinised state
  std::vector<uint32_t> state_map;                    // source state -> determinised
};

// The tokenizer offers no horizon determinisation yet: the epsilon road
// answers "nothing", which leaves the vocabulary as it was.
std::optional<HorizonDeterminization> horizon_determinization(const lexer::Tokenizer& /*t*/,
                                                              size_t /*horizon*/,
                                                              size_t /*max_states*/,
                                                              size_t /*max_work*/) {
  return std::nullopt;
}

constexpr size_t kMaxDeterminizedStates = 65536;
constexpr size_t kMaxDeterminizationWork = 16777216;

}  // namespace

std::optional<FastTokenizerTransitions> DynamicMaskVocab::build_full_walk_fast_transitions(
    const lexer::Tokenizer& tokenizer) {
  if (has_virtual_runtimes(tokenizer) || tokenizer.has_epsilon_transitions()) return std::nullopt;
  const uint32_t n = tokenizer.num_states();
  switch (full_walk_table_kind(n)) {
    case FullWalkTableKind::Flat16:
      return FastTokenizerTransitions(flat16_for(tokenizer, full_walk_finalizer_metadata(tokenizer)));
    case FullWalkTableKind::Flat32:
      return FastTokenizerTransitions(flat32_for(tokenizer, full_walk_finalizer_metadata(tokenizer)));
    case FullWalkTableKind::None:
      break;
  }
  return std::nullopt;
}

void DynamicMaskVocab::set_mask_tokenizer_quotient(lexer::Tokenizer tokenizer,
                                                   std::vector<uint32_t> map) {
  mask_tokenizer_fast_transitions = build_full_walk_fast_transitions(tokenizer);
  mask_tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(tokenizer));
  mask_determinized_tokenizer.reset();
  mask_projection_to_determinized = std::make_shared<const std::vector<uint32_t>>();
  full_to_mask_state = std::make_shared<const std::vector<uint32_t>>(std::move(map));
  mask_state_source_subsets = std::make_shared<const std::vector<SharedU32s>>();
  mask_source_subset_to_state =
      std::make_shared<const std::unordered_map<std::vector<uint32_t>, uint32_t, FxU32ListHash>>();
  virtual_unit_repeat_projection.reset();
  virtual_repeat_intersection_projections.clear();
  virtual_residual_projections.clear();
}

void DynamicMaskVocab::set_virtual_residuals_mask_projection(
    lexer::Tokenizer tokenizer, std::vector<VirtualResidualMaskProjection> projections) {
  mask_tokenizer_fast_transitions = build_full_walk_fast_transitions(tokenizer);
  mask_tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(tokenizer));
  mask_determinized_tokenizer.reset();
  mask_projection_to_determinized = std::make_shared<const std::vector<uint32_t>>();
  mask_state_source_subsets = std::make_shared<const std::vector<SharedU32s>>();
  mask_source_subset_to_state =
      std::make_shared<const std::unordered_map<std::vector<uint32_t>, uint32_t, FxU32ListHash>>();
  full_to_mask_state = std::make_shared<const std::vector<uint32_t>>();
  virtual_unit_repeat_projection.reset();
  virtual_repeat_intersection_projections.clear();
  virtual_residual_projections = std::move(projections);
}

void DynamicMaskVocab::prepare_mask_execution(const lexer::Tokenizer& tokenizer, size_t horizon) {
  const lexer::Tokenizer& t = mask_tokenizer ? *mask_tokenizer : tokenizer;
  if (has_virtual_runtimes(t)) return;
  if (!t.has_epsilon_transitions()) {
    mask_determinized_tokenizer.reset();
    mask_projection_to_determinized = std::make_shared<const std::vector<uint32_t>>();
    mask_tokenizer_fast_transitions = build_full_walk_fast_transitions(t);
    return;
  }
  auto det = horizon_determinization(t, horizon, kMaxDeterminizedStates, kMaxDeterminizationWork);
  if (!det) return;
  auto table = build_full_walk_fast_transitions(det->tokenizer);
  if (!table) return;
  if (mask_tokenizer) {
    mask_determinized_tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(det->tokenizer));
    mask_projection_to_determinized =
        std::make_shared<const std::vector<uint32_t>>(std::move(det->state_map));
    mask_tokenizer_fast_transitions = std::move(table);
  } else {
    set_mask_tokenizer_quotient(std::move(det->tokenizer), std::move(det->state_map));
  }
  set_mask_tokenizer_source_subsets(std::move(det->source_subsets));
}

void DynamicMaskVocab::set_mask_tokenizer_source_subsets(std::vector<std::vector<uint32_t>> subsets) {
  const lexer::Tokenizer* walked =
      mask_determinized_tokenizer ? mask_determinized_tokenizer.get() : mask_tokenizer.get();
  if (walked == nullptr || subsets.size() != walked->num_states()) {
    // A partial map would send some states nowhere: install none instead.
    mask_state_source_subsets = std::make_shared<const std::vector<SharedU32s>>();
    mask_source_subset_to_state = std::make_shared<
        const std::unordered_map<std::vector<uint32_t>, uint32_t, FxU32ListHash>>();
    return;
  }
  std::vector<SharedU32s> shared;
  shared.reserve(subsets.size());
  std::unordered_map<std::vector<uint32_t>, uint32_t, FxU32ListHash> inverse;
  for (size_t i = 0; i < subsets.size(); ++i) {
    inverse[subsets[i]] = static_cast<uint32_t>(i);  // the later index wins
    shared.push_back(std::make_shared<const std::vector<uint32_t>>(std::move(subsets[i])));
  }
  mask_state_source_subsets = std::make_shared<const std::vector<SharedU32s>>(std::move(shared));
  mask_source_subset_to_state =
      std::make_shared<const std::unordered_map<std::vector<uint32_t>, uint32_t, FxU32ListHash>>(
          std::move(inverse));
}

void DynamicMaskVocab::set_terminal_observation_classes(
    std::vector<std::pair<uint32_t, SharedU32s>> classes) {
  std::stable_sort(classes.begin(), classes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  classes.erase(std::unique(classes.begin(), classes.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                classes.end());
  terminal_observation_classes =
      std::make_shared<const std::vector<std::pair<uint32_t, SharedU32s>>>(std::move(classes));
}

std::optional<std::pair<lexer::Tokenizer, std::vector<uint32_t>>>
DynamicMaskVocab::mask_tokenizer_quotient_for_transfer() const {
  if (virtual_unit_repeat_projection || !virtual_repeat_intersection_projections.empty() ||
      !virtual_residual_projections.empty() || !mask_tokenizer) {
    return std::nullopt;
  }
  return std::make_pair(mask_tokenizer->clone(), *full_to_mask_state);
}

uint32_t DynamicMaskVocab::mask_projection_state(uint32_t s) const {
  if (!virtual_residual_projections.empty()) {
    if (auto m = lexer::residual_mask_state(virtual_residual_projections, s)) return *m;
    invariant::fail_internal_invariant(
        fmt::format("exact residual tokenizer state {} has no owning finite-mask projection", s));
  }
  if (!virtual_repeat_intersection_projections.empty()) {
    // Virtual ids are unique across the family, so at most one runtime
    // knows the state; physical states map to themselves in every one.
    for (const auto& p : virtual_repeat_intersection_projections) {
      if (auto m = p.project(s)) return *m;
    }
    invariant::fail_internal_invariant(
        fmt::format("exact virtual tokenizer state {} has no owning finite-mask projection", s));
  }
  if (const auto& p = virtual_unit_repeat_projection) {
    if (auto m = p->project(s)) return *m;
    invariant::fail_internal_invariant(
        fmt::format("exact arithmetic tokenizer state {} has no owning finite-mask projection", s));
  }
  const auto& map = *full_to_mask_state;
  return s < map.size() ? map[s] : s;
}

uint32_t DynamicMaskVocab::mask_runtime_state(uint32_t s) const {
  const uint32_t p = mask_projection_state(s);
  const auto& map = *mask_projection_to_determinized;
  return p < map.size() ? map[p] : p;
}

std::optional<uint32_t> DynamicMaskVocab::mask_runtime_state_for_source_states(
    const lexer::Tokenizer& tokenizer, std::span<const uint32_t> states) const {
  if (states.empty() || mask_source_subset_to_state->empty()) return std::nullopt;
  std::vector<uint32_t> collected;
  collected.reserve(32);
  const bool through_mask = mask_tokenizer && mask_determinized_tokenizer;
  for (uint32_t s : states) {
    const auto closure = through_mask
                             ? mask_tokenizer->singleton_epsilon_closure(mask_projection_state(s))
                             : tokenizer.singleton_epsilon_closure(s);
    collected.insert(collected.end(), closure.begin(), closure.end());
  }
  std::sort(collected.begin(), collected.end());
  collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
  auto it = mask_source_subset_to_state->find(collected);
  if (it == mask_source_subset_to_state->end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> DynamicMaskVocab::mask_projection_state_for_projection_states(
    std::span<const uint32_t> states) const {
  const auto& subsets = *mask_state_source_subsets;
  if (states.empty() || subsets.empty() || mask_source_subset_to_state->empty()) {
    return std::nullopt;
  }
  std::vector<uint32_t> collected;
  collected.reserve(16);
  for (uint32_t s : states) {
    if (s >= subsets.size()) return std::nullopt;
    collected.insert(collected.end(), subsets[s]->begin(), subsets[s]->end());
  }
  std::sort(collected.begin(), collected.end());
  collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
  auto it = mask_source_subset_to_state->find(collected);
  if (it == mask_source_subset_to_state->end()) return std::nullopt;
  return it->second;
}

}  // namespace zorvane::runtime
