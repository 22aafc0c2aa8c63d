// Forwarding the tokenizer's residual-state queries to the owning runtime.
#include "zorvane/lexer/virtual_restore/virtual_coordinate_queries.hpp"

#include "zorvane/lexer/runtime_residual/mask_projection.hpp"
#include "zorvane/lexer/runtime_residual/parser_transparent.hpp"

namespace zorvane::lexer {

namespace {
constexpr uint8_t kUndecided = 2;
}  // namespace

const VirtualResidualRuntime* virtual_residual_runtime_at(const Tokenizer& t, uint32_t runtime_index) {
  const auto& rs = t.virtual_residuals();
  if (runtime_index >= rs.size()) return nullptr;
  return dynamic_cast<const VirtualResidualRuntime*>(rs[runtime_index].get());
}

const VirtualResidualRuntime* virtual_residual_owner(const Tokenizer& t, uint32_t state) {
  const auto& rs = t.virtual_residuals();
  if (rs.empty()) return nullptr;
  const auto owner = rs.front()->owner_index(state);
  return owner ? virtual_residual_runtime_at(t, *owner) : nullptr;
}

std::optional<uint32_t> virtual_residual_terminal_for_state(const Tokenizer& t, uint32_t state) {
  const auto* r = virtual_residual_owner(t, state);
  if (r == nullptr) return std::nullopt;
  return r->terminal();
}

std::optional<VirtualResidualDirectCoordinate> virtual_residual_direct_coordinate(const Tokenizer& t, uint32_t state) {
  const auto* r = virtual_residual_owner(t, state);
  if (r == nullptr) return std::nullopt;
  return r->direct_coordinate_for_state(state);
}

Result<std::optional<uint32_t>> virtual_residual_state_for_direct_coordinate(
    const Tokenizer& t, const VirtualResidualDirectCoordinate& coordinate) {
  const auto* r = virtual_residual_runtime_at(t, coordinate.runtime_index);
  if (r == nullptr) return std::optional<uint32_t>();
  return r->state_for_direct_coordinate(coordinate);
}

std::optional<bool> virtual_residual_direct_coordinate_has_future(const Tokenizer& t,
                                                                  const VirtualResidualDirectCoordinate& coordinate) {
  const auto* r = virtual_residual_runtime_at(t, coordinate.runtime_index);
  if (r == nullptr) return std::nullopt;
  return r->direct_coordinate_has_future(coordinate);
}

std::optional<VirtualResidualDirectCoordinateStep> virtual_residual_direct_coordinate_step(
    const Tokenizer& t, const VirtualResidualDirectCoordinate& coordinate, uint8_t byte) {
  const auto* r = virtual_residual_runtime_at(t, coordinate.runtime_index);
  if (r == nullptr) return std::nullopt;
  return r->step_direct_coordinate(coordinate, byte);
}

std::optional<std::pair<uint32_t, uint32_t>> virtual_residual_direct_coordinate_finite_mask_dense_key(
    const Tokenizer& t, const VirtualResidualDirectCoordinate& coordinate, uint64_t horizon) {
  const auto* r = virtual_residual_runtime_at(t, coordinate.runtime_index);
  if (r == nullptr) return std::nullopt;
  return direct_coordinate_finite_mask_dense_key(*r, coordinate, horizon);
}

std::optional<std::pair<uint32_t, uint32_t>> virtual_residual_direct_coordinate_mask_result_dense_key(
    const Tokenizer& t, const VirtualResidualDirectCoordinate& coordinate, uint64_t horizon) {
  const auto* r = virtual_residual_runtime_at(t, coordinate.runtime_index);
  if (r == nullptr) return std::nullopt;
  return direct_coordinate_mask_result_dense_key(*r, coordinate, horizon);
}

uint8_t virtual_residual_direct_coordinate_parser_transparent_byte_dfa(
    const Tokenizer& t, const VirtualResidualDirectCoordinate& coordinate, const SliceAtom& atom,
    bool slice_language_finite, uint64_t work_limit) {
  const auto* r = virtual_residual_runtime_at(t, coordinate.runtime_index);
  if (r == nullptr) return kUndecided;
  return direct_coordinate_parser_transparent_byte_dfa(*r, coordinate, atom, slice_language_finite, work_limit);
}

uint8_t virtual_residual_parser_transparent_byte_dfa(const Tokenizer& t, uint32_t state, const SliceAtom& atom,
                                                     bool slice_language_finite, uint64_t work_limit) {
  const auto* r = virtual_residual_owner(t, state);
  if (r == nullptr) return kUndecided;
  return parser_transparent_byte_dfa(*r, state, atom, slice_language_finite, work_limit);
}

std::optional<uint32_t> virtual_residual_parser_transparent_byte_dfa_repeat_radius(const Tokenizer& t,
                                                                                   uint32_t state,
                                                                                   const SliceAtom& atom,
                                                                                   uint32_t max_repeat,
                                                                                   uint64_t work_limit) {
  const auto* r = virtual_residual_owner(t, state);
  if (r == nullptr) return std::nullopt;
  return parser_transparent_byte_dfa_repeat_radius(*r, state, atom, max_repeat, work_limit);
}

std::optional<uint32_t> virtual_residual_safe_atom_length_upper_bound(const Tokenizer& t, uint32_t state,
                                                                      const SliceAtom& atom) {
  const auto* r = virtual_residual_owner(t, state);
  if (r == nullptr) return std::nullopt;
  return safe_atom_length_upper_bound(*r, state, atom);
}

Result<std::vector<std::pair<uint32_t, std::vector<uint8_t>>>> virtual_residual_runtime_oracles(const Tokenizer& t) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  for (uint32_t i = 0; i < t.virtual_residuals().size(); ++i) {
    const auto* r = virtual_residual_runtime_at(t, i);
    if (r == nullptr || !r->has_bounded_code_liveness_oracle()) continue;
    auto bytes = r->serialized_bounded_code_oracle();
    if (!bytes) return std::unexpected(bytes.error());
    out.emplace_back(r->terminal(), std::move(*bytes));
  }
  return out;
}

}  // namespace zorvane::lexer
