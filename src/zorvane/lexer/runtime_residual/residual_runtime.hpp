// VirtualResidualRuntime: the run-time lexer of one terminal whose automaton
// is too large to build ahead (a bounded repeat with a giant upper bound, or
// an intersection with one).
//
// Its states are created on demand while decoding. Each state stands for
//   residual mode    a residual of the terminal's expression (the derivative
//                    by the bytes read), hash-consed in a ResidualArena;
//   preserve mode    a residual together with its exact bounded-code oracle
//                    coordinate (the oracle is required);
//   coordinate mode  a bounded-code oracle coordinate, stepped by the oracle.
// The mode is fixed at creation. The root state is a physical id of the
// tokenizer (`root_state`) and stands for the whole expression; every other
// state is a virtual id drawn from the tokenizer's shared allocator and
// registered in its shared owner table (virtual_state_ids.hpp), so ids are
// unique across all runtimes of a tokenizer and all threads.
//
// Answers. Queries about states that are not this runtime's answer none (or 2
// in the three-valued ones) and never fail. The root never accepts. `futures`
// is exact with an oracle and otherwise structural (it reports dead only when
// proven); `exact_has_future` is exact, with an oracle at the cost of a few
// relation applications and without one by a breadth-first search over
// residuals capped at 262144 residuals and 4194304 derivatives (past the cap
// it returns the budget's error text and stays usable).
//
// Errors. `step` and `transitions` may create states: when the shared id
// space below the dynamic-NFA tag is used up, or the owner table refuses an
// id, they return an Error of kind State carrying the fixed text, instead of
// aborting the caller's decode. A throwing operation releases the store lock;
// no lock is ever left poisoned.
//
// Ownership and threads. The runtime is shared (reference-counted) by all
// copies of its tokenizer. Everything mutable (arena, state maps, oracle and
// its caches) lives in one store behind one mutex, held for the whole of each
// query. While holding it a runtime may take the owner table's lock, never
// another runtime's lock. `owner_index` and `handles_state` take no store
// lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/runtime_residual/bounded_code_coordinate.hpp"
#include "zorvane/lexer/tokenizer/virtual_residual_lexer.hpp"
#include "zorvane/lexer/virtual_ids/virtual_state_ids.hpp"

namespace zorvane::lexer {

class Expr;
class BoundedCodeIntersectionOracle;
struct SliceAtom;
struct VirtualResidualMasterSliceArtifact;
struct ResidualRuntimeStore;

// A virtual state of a coordinate-mode runtime named by its oracle coordinate
// and the index of the runtime that owns it.
struct VirtualResidualDirectCoordinate {
  BoundedCodeOracleCoordinate coordinate;
  uint32_t runtime_index = 0;
  friend bool operator==(const VirtualResidualDirectCoordinate&,
                         const VirtualResidualDirectCoordinate&) = default;
};

// One byte of a direct coordinate: the coordinate it moves to, and whether
// the terminal is matched there (the suffix is complete and the pattern
// accepts).
struct VirtualResidualDirectCoordinateStep {
  VirtualResidualDirectCoordinate next;
  bool completes = false;
};

struct VirtualResidualRuntimeParams {
  uint32_t runtime_index = 0;   // position among the tokenizer's residual runtimes
  uint32_t terminal = 0;        // the terminal lexed
  uint32_t terminal_count = 0;  // length of the terminal bit sets
  uint32_t physical_state_count = 0;
  uint32_t root_state = 0;  // physical; owned by `runtime_index` in the owner table
  std::shared_ptr<VirtualStateAllocator> state_allocator;
  std::shared_ptr<VirtualRuntimeStateOwners> state_owners;
  bool preserve_oracle_coordinate = false;
  bool skip_liveness_oracle = false;
  bool want_coordinate_runtime = false;
};

class VirtualResidualRuntime final : public VirtualResidualLexer {
 public:
  // Builds the runtime of `expr`. Absent when the root state or terminal is
  // out of range, the owner table does not give the root to `runtime_index`,
  // the expression cannot be turned into residuals (a DFA without states), or
  // preserve mode finds no oracle. `prepared_oracle`, when given, is used
  // whatever the flags and ZORVANE_DYNAMIC_RESIDUAL_LIVENESS_ORACLE say.
  static std::optional<std::shared_ptr<VirtualResidualRuntime>> new_impl(
      const Expr& expr, VirtualResidualRuntimeParams params,
      std::unique_ptr<BoundedCodeIntersectionOracle> prepared_oracle);
  // The same without a prepared oracle (callers need not see the oracle type).
  static std::optional<std::shared_ptr<VirtualResidualRuntime>> new_impl(
      const Expr& expr, VirtualResidualRuntimeParams params);

  // Rebuilds a runtime around an oracle stored as "BCO2" bytes (or the dense
  // record without magic): coordinate-preserving mode. Absent for bad bytes,
  // an oracle that fails its checks, or parameters that `new_impl` refuses.
  static std::optional<std::shared_ptr<VirtualResidualRuntime>>
  new_preserving_oracle_coordinate_from_oracle_bytes(const Expr& expr,
                                                     std::span<const uint8_t> bytes,
                                                     VirtualResidualRuntimeParams params);
  // The same, switched to residual mode (the stored oracle certifies futures).
  static std::optional<std::shared_ptr<VirtualResidualRuntime>> new_from_oracle_bytes(
      const Expr& expr, std::span<const uint8_t> bytes, VirtualResidualRuntimeParams params);

  ~VirtualResidualRuntime() override;
  VirtualResidualRuntime(const VirtualResidualRuntime&) = delete;
  VirtualResidualRuntime& operator=(const VirtualResidualRuntime&) = delete;

  // ---- The tokenizer's operations ----

  // The successor of `state` on `byte`; none when the byte is dead or the
  // state is not this runtime's. Error (kind State) on id exhaustion.
  Result<std::optional<uint32_t>> step(uint32_t state, uint8_t byte) const override;
  // All live byte moves of `state`; none when the state is not this runtime's.
  Result<std::optional<VirtualTransitionList>> transitions(uint32_t state) const override;
  // 0 not accepting, 1 accepting, 2 not this runtime's state.
  uint8_t accepting_now(uint32_t state) const override;
  // `accepting_set()`, `dead_set()` or nullptr, after accepting_now 1, 0, 2.
  const BitSet* finalizers(uint32_t state) const override;
  // The one-element terminal list, the empty list, or nullptr likewise.
  const std::vector<uint32_t>* finalizer_list(uint32_t state) const override;
  // `live_set()` when acceptance can still be reached by more bytes (or it is
  // not disproved without an oracle), `dead_set()` when not, nullptr for a
  // foreign state.
  const BitSet* futures(uint32_t state) const override;
  // 0 no future, 1 future, 2 not this runtime's state; or the liveness
  // search's budget error text.
  std::expected<uint8_t, std::string> exact_has_future(uint32_t state) const override;
  // The owner table's answer for `state`.
  std::optional<uint32_t> owner_index(uint32_t state) const override;
  // The owner table assigns `state` to this runtime.
  bool handles_state(uint32_t state) const override;

  // ---- Oracle coordinates ----

  bool has_bounded_code_liveness_oracle() const;
  // The exact oracle coordinate of a state, when one is known.
  std::optional<BoundedCodeOracleCoordinate> oracle_coordinate(uint32_t state) const;
  std::optional<VirtualResidualDirectCoordinate> direct_coordinate_for_state(uint32_t state) const;
  // The state of a coordinate (created when new); none for another runtime's
  // coordinate or outside coordinate mode.
  Result<std::optional<uint32_t>> state_for_direct_coordinate(
      const VirtualResidualDirectCoordinate& direct) const;
  std::optional<bool> direct_coordinate_has_future(
      const VirtualResidualDirectCoordinate& direct) const;
  // Steps a coordinate by one byte through the coordinate-mode stepping
  // tables (byte classes, the class-indexed pattern and body tables), without
  // creating a state: the same successor as `step` of the coordinate's state.
  // None when the byte kills the coordinate, the coordinate is another
  // runtime's or out of this runtime's tables, or the runtime has no stepper.
  std::optional<VirtualResidualDirectCoordinateStep> step_direct_coordinate(
      const VirtualResidualDirectCoordinate& direct, uint8_t byte) const;

  // ---- Fixed facts ----

  uint32_t runtime_index() const override { return runtime_index_; }
  uint32_t terminal() const override { return terminal_; }
  uint32_t physical_state_count() const override { return physical_state_count_; }
  uint32_t root_state() const override { return root_state_; }
  bool root_has_future() const override { return root_has_future_; }
  bool preserve_oracle_coordinate() const { return preserve_oracle_coordinate_; }
  bool coordinate_runtime() const { return coordinate_runtime_; }
  bool has_direct_coordinate_stepper() const { return has_direct_stepper_; }
  const BitSet& accepting_set() const { return accepting_; }
  const BitSet& live_set() const { return live_; }
  const BitSet& dead_set() const { return dead_; }
  const std::shared_ptr<VirtualStateAllocator>& state_allocator() const { return allocator_; }
  const std::shared_ptr<VirtualRuntimeStateOwners>& state_owners() const { return owners_; }

  // The runtime's oracle as "BCO2" bytes. Errors (kind InternalInvariant):
  // "Static residual projection requires bounded-code oracle" without an
  // oracle, "bounded-code oracle is within sparse wire limits" for a relation
  // the sparse form cannot hold, "bounded-code sparse oracle serialization
  // should succeed" when a DFA cannot be written.
  Result<std::vector<uint8_t>> serialized_bounded_code_oracle() const;
  // A copy of the oracle's stored fields (caches empty), when there is one.
  std::optional<BoundedCodeIntersectionOracle> oracle_snapshot() const;

  // ---- Master-slice artifacts ----
  // Builds the body-boundary future table (once) and primes the atom caches
  // for one slice atom; bad arguments or no oracle change nothing.
  void prepare_master_slice_artifacts(const SliceAtom& atom, uint16_t max_repeat) const;
  // A snapshot of the table, the caches and the oracle core; none without a
  // table or when the automata have no compact form.
  std::optional<VirtualResidualMasterSliceArtifact> master_slice_artifact() const;
  // Installs a snapshot, replacing table and caches; the error text of the
  // first failed check otherwise, and then nothing changes.
  std::expected<void, std::string> restore_master_slice_artifact(
      VirtualResidualMasterSliceArtifact artifact) const;

  // Number of residuals in the arena (diagnostics and tests).
  size_t arena_size() const;

 private:
  VirtualResidualRuntime();
  friend struct ResidualRuntimeAccess;

  uint32_t runtime_index_ = 0;
  uint32_t terminal_ = 0;
  uint32_t physical_state_count_ = 0;
  uint32_t root_state_ = 0;
  bool root_has_future_ = false;
  bool preserve_oracle_coordinate_ = false;
  bool coordinate_runtime_ = false;
  bool has_direct_stepper_ = false;
  std::shared_ptr<VirtualStateAllocator> allocator_;
  std::shared_ptr<VirtualRuntimeStateOwners> owners_;
  BitSet accepting_;
  BitSet live_;
  BitSet dead_;
  std::vector<uint32_t> accepting_list_;
  std::vector<uint32_t> empty_list_;
  // The locked store (arena, maps, oracle, caches); defined in the .cpp.
  std::unique_ptr<ResidualRuntimeStore> store_;
};

}  // namespace zorvane::lexer
