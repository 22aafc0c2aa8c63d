// The mask projection of a coordinate-keyed residual runtime: its finite
// mask DFA (finite_mask_dfa.hpp) is installed in the tokenizer as a
// component of ordinary states from `state_offset`, and every exact oracle
// coordinate of the runtime, after folding its code count with the window
// `crossed_boundaries`, maps to the component state whose masks it shares.
//
// Folding (W = crossed_boundaries): a count below `min` stays; from `min`
// on it becomes `min` while full_max - completed > W, else
// mask_max - (full_max - completed). The dense key is the layout key of the
// finite mask DFA at `mask_max`.
//
// Stored record `VirtualResidualMaskProjectionArtifact`: terminal u32,
// state_offset u32, local_to_mask_state (u64 count, u32 each), oracle_bytes
// (u64 length, the "BCO2" bytes). The observation descriptor is the record
// encoding of (terminal, state_offset: u32; pattern_states, body_states,
// prefix_len, suffix_len, min, full_max, mask_max, crossed_boundaries: u64;
// local_to_mask_state): 80 + 4N bytes.
//
// A projection is immutable; the operations on runtimes take the runtime's
// store lock for their whole work. Restores return the first failing
// check's text and change nothing but growing oracle caches.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zorvane/lexer/runtime_residual/finite_mask_dfa.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::lexer {

struct VirtualResidualMaskProjection {
  std::shared_ptr<VirtualResidualRuntime> runtime;
  uint32_t state_offset = 0;
  uint64_t pattern_states = 0;
  uint64_t body_states = 0;
  uint64_t prefix_len = 0;
  uint64_t suffix_len = 0;
  uint64_t min = 0;
  uint64_t full_max = 0;
  uint64_t mask_max = 0;
  uint64_t crossed_boundaries = 0;
  std::shared_ptr<const std::vector<uint32_t>> local_to_mask_state;

  // The dense key of an exact coordinate after folding; none outside the
  // layout or on overflow.
  std::optional<uint32_t> local_state_for_coordinate(const BoundedCodeOracleCoordinate& x) const;
  std::string observation_descriptor() const;
  // A copy for another runtime of the same language; none otherwise.
  std::optional<VirtualResidualMaskProjection> clone_for_equivalent_runtime(
      std::shared_ptr<VirtualResidualRuntime> other) const;
};

struct FiniteMaskProjectionLanguageKey {
  std::shared_ptr<const DFA> pattern;
  std::shared_ptr<const DFA> body;
  BoundedCodeIntersectionOracle::Bytes prefix;
  BoundedCodeIntersectionOracle::Bytes suffix;
  uint64_t min = 0;
  uint64_t max = 0;
  friend bool operator==(const FiniteMaskProjectionLanguageKey& a,
                         const FiniteMaskProjectionLanguageKey& b);
};

struct VirtualResidualMaskProjectionArtifact {
  uint32_t terminal = 0;
  uint32_t state_offset = 0;
  std::vector<uint32_t> local_to_mask_state;
  std::vector<uint8_t> oracle_bytes;
  // Never stored; filled by the compiled-artifact decoder of persistence.
  std::vector<uint8_t> expression_bytes;
  std::optional<uint32_t> validated_component_width;
  uint64_t compiled_mask_max = 0;
  uint64_t compiled_crossed_boundaries = 0;

  void write(util::RecordWriter& w) const;
  // Throws util::DecodeError on a record cut short.
  static VirtualResidualMaskProjectionArtifact read(util::RecordReader& r);
};

struct FiniteMaskProjectionBuild {
  DFA dfa;
  CompressedTransitionSegment segment;
  uint32_t start = 0;
  VirtualResidualMaskProjection projection;
};

std::optional<FiniteMaskProjectionBuild> build_finite_mask_projection(
    const std::shared_ptr<VirtualResidualRuntime>& runtime, uint64_t max_token_bytes,
    uint32_t state_offset);
std::optional<FiniteMaskProjectionBuild> build_finite_mask_projection_for_crossed_boundaries(
    const std::shared_ptr<VirtualResidualRuntime>& runtime, uint64_t crossed_boundaries,
    uint32_t state_offset);
std::optional<FiniteMaskProjectionLanguageKey> finite_mask_projection_language_key(
    const VirtualResidualRuntime& runtime);
std::optional<uint64_t> finite_mask_projection_dense_state_count(
    const VirtualResidualRuntime& runtime, uint64_t max_token_bytes);
std::optional<std::pair<uint32_t, uint32_t>> direct_coordinate_finite_mask_dense_key(
    const VirtualResidualRuntime& runtime, const VirtualResidualDirectCoordinate& direct,
    uint64_t max_token_bytes);
std::optional<std::pair<uint32_t, uint32_t>> direct_coordinate_mask_result_dense_key(
    const VirtualResidualRuntime& runtime, const VirtualResidualDirectCoordinate& direct,
    uint64_t max_token_bytes);
std::expected<VirtualResidualMaskProjection, std::string> restore_finite_mask_projection(
    const std::shared_ptr<VirtualResidualRuntime>& runtime, uint64_t max_token_bytes,
    uint32_t component_width, VirtualResidualMaskProjectionArtifact artifact);
std::expected<VirtualResidualMaskProjection, std::string> restore_compiled_finite_mask_projection(
    const std::shared_ptr<VirtualResidualRuntime>& runtime, uint32_t component_width,
    VirtualResidualMaskProjectionArtifact artifact);

}  // namespace zorvane::lexer
