// Internal: the locked store of a VirtualResidualRuntime and the access the
// runtime's own sources (construction, oracle wire) need. Not for other
// modules; they go through residual_runtime.hpp.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/runtime_residual/bounded_code_oracle.hpp"
#include "zorvane/lexer/runtime_residual/oracle_analysis.hpp"
#include "zorvane/lexer/runtime_residual/residual_arena.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"

namespace zorvane::lexer {

inline constexpr uint32_t kNoState = 0xFFFFFFFFu;
// Persisted successor rows: not computed / dead.
inline constexpr uint32_t kRowNotComputed = 0xFFFFFFFFu;
inline constexpr uint32_t kRowDead = 0xFFFFFFFEu;

// Stepping tables over the oracle's byte classes, for coordinate mode.
struct DirectCoordinateStepper {
  std::shared_ptr<const DFA> pattern;
  std::shared_ptr<const DFA> body;
  std::array<uint8_t, 256> byte_to_class{};
  FiniteMaskClassTransitions class_transitions;
  std::shared_ptr<const std::vector<bool>> body_productive;
  BoundedCodeIntersectionOracle::Bytes prefix;
  BoundedCodeIntersectionOracle::Bytes suffix;
  uint64_t min = 0;
  uint64_t max = 0;
};

using Coordinate = BoundedCodeOracleCoordinate;

struct ResidualRuntimeStore {
  explicit ResidualRuntimeStore(ResidualArena a) : arena(std::move(a)) {}

  std::mutex mutex;
  ResidualArena arena;
  uint32_t root = 0;
  std::vector<uint32_t> state_by_residual;
  absl::flat_hash_map<uint32_t, uint32_t> residual_by_state;
  absl::flat_hash_map<Coordinate, uint32_t> state_by_oracle_coordinate;
  absl::flat_hash_map<std::pair<uint32_t, Coordinate>, uint32_t> state_by_residual_coordinate;
  absl::flat_hash_map<uint32_t, Coordinate> coordinate_by_state;
  absl::flat_hash_map<uint32_t, bool> oracle_future_by_state;
  std::optional<BoundedCodeIntersectionOracle> liveness_oracle;
  std::optional<std::array<uint8_t, 256>> oracle_byte_to_class;
  std::optional<bool> oracle_language_finite;
  std::vector<BoundedCodeOracleSlot> oracle_coordinates;
  std::vector<std::optional<bool>> oracle_futures;
  std::shared_ptr<const std::vector<BitSet>> body_boundary_future_by_completed;
  absl::flat_hash_map<uint64_t, bool> slice_atom_body_exact_cache;
  AtomTargetCache slice_atom_pattern_targets_cache;
  absl::flat_hash_map<uint32_t, std::unique_ptr<std::array<uint32_t, 256>>>
      transition_rows_by_state;
  std::optional<DirectCoordinateStepper> direct_coordinate_stepper;
};

struct ResidualRuntimeAccess {
  static std::shared_ptr<VirtualResidualRuntime> make() {
    return std::shared_ptr<VirtualResidualRuntime>(new VirtualResidualRuntime());
  }
  static VirtualResidualRuntime& fields(VirtualResidualRuntime& r) { return r; }
  static ResidualRuntimeStore& store(const VirtualResidualRuntime& r) { return *r.store_; }
  static void set_store(VirtualResidualRuntime& r, std::unique_ptr<ResidualRuntimeStore> s) {
    r.store_ = std::move(s);
  }
  static void set_root_has_future(VirtualResidualRuntime& r, bool v) { r.root_has_future_ = v; }
  static void set_preserve(VirtualResidualRuntime& r, bool v) {
    r.preserve_oracle_coordinate_ = v;
  }
  // The checks every constructor makes first: shared tables present, root
  // physical, terminal in range, root owned by `runtime_index`.
  static bool params_valid(const VirtualResidualRuntimeParams& p) {
    return p.state_allocator && p.state_owners && p.root_state < p.physical_state_count &&
           p.terminal < p.terminal_count &&
           p.state_owners->owner_index(p.root_state) == p.runtime_index;
  }
  // The exact oracle coordinate of a state, with the store lock held.
  static std::optional<BoundedCodeOracleCoordinate> coordinate_locked(
      const VirtualResidualRuntime& r, uint32_t state);
  // Fills the fixed fields shared by every constructor.
  static void init_fixed(VirtualResidualRuntime& r, const VirtualResidualRuntimeParams& p);
};

}  // namespace zorvane::lexer
