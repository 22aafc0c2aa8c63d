// The transition table of the configuration walk: every lexer question a walk
// kernel asks (start coordinate of a root, successor of a coordinate on a
// byte with its finalizer flag, merges of coordinates, terminal-future
// queries) answered over the request's DynamicNfaScanCache, plus the walk's
// own caches.
//
// `FullWalkTransitionTable` is the compile-time interface the kernels are
// generic over; `FullWalkConfigTransitions` is its general implementation.
//
// Coordinates are the scan cache's (interned ids, raw 0x80000000 + s, dead
// 0xFFFFFFFE) plus hot coordinates 0x7FFFFF00 + k (k < 253): a hot index of
// the hot scalar cache, which gives frequently visited epsilon-free,
// non-finalizing states one-byte names and one-byte rows. A value in the hot
// range is read as hot only while the hot cache is on and k is below the
// number of hot states; every operation except `cell` first translates a hot
// coordinate to the raw coordinate of its state. The hot cache is off unless
// ZORVANE_EXPERIMENT_HOT_SCALAR_CACHE switches it on (lenient reader).
//
// Errors: the first error of a walk is latched (`hot_cell_slow` replaces it);
// the operation that met it answers no transition / false / none, later
// uncached cells of interned and raw coordinates answer no transition, and
// `finish` returns it. Stored answers stay valid (the tokenizer, constraint
// and interned configurations never change during a walk).
//
// Memory: raw rows of 256 packed cells for states up to 1023, and two
// direct-mapped memos (256 and 64 slots) above, so memory stays bounded.
// With ZORVANE_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CELL_CACHE set (presence),
// virtual residual states whose direct coordinates have one finite-mask
// dense key under the horizon share one row of cells: within a token no
// longer than the horizon they behave alike, so the walk may go on from
// either state's successor.
//
// Virtual residual states (giant terminals lexed at run time) produce only
// their runtime's terminal in the future queries, and `direct_prune_coordinates`
// names them by direct coordinate so that prune memories step inside the
// runtime (full_walk_finalizers.hpp).
//
// Ownership and threads: one table per walk on the caller's thread, holding
// the request's scan cache exclusively. The hot cache may persist between
// walks in a per-thread store (ZORVANE_EXPERIMENT_HOT_SCALAR_PERSIST).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "zorvane/error/error.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_nfa_scan_cache.hpp"

namespace zorvane::runtime::dynamic_kernel {

class FullWalkParserCache;


inline constexpr uint32_t kHotConfigBase = 0x7FFFFF00u;
inline constexpr uint32_t kHotStateLimit = 253;
inline constexpr uint8_t kHotSlow = 253;
inline constexpr uint8_t kHotDead = 254;
inline constexpr uint8_t kHotUnknown = 255;
inline constexpr uint32_t kNoCellTarget = 0xFFFFFFFFu;
// A packed cell: target in the low 32 bits, bit 32 the finalizer flag;
// all ones = not computed; 0xFFFFFFFF = no transition.
inline constexpr uint64_t kCellNotComputed = ~uint64_t{0};
inline constexpr uint64_t kCellNoTransition = 0xFFFFFFFFull;
inline constexpr uint32_t kRawBoundedStateLimit = 1023;

// The answer of `cell`: target 0xFFFFFFFF means no transition.
struct FullWalkCell {
  uint32_t target = kNoCellTarget;
  bool finalizer = false;
  static FullWalkCell from_packed(uint64_t packed) {
    return {static_cast<uint32_t>(packed), ((packed >> 32) & 1) != 0};
  }
  uint64_t packed() const { return uint64_t{target} | (uint64_t{finalizer} << 32); }
  friend bool operator==(const FullWalkCell&, const FullWalkCell&) = default;
};

// A bounded direct-mapped memo of N (key, value) slots; a colliding key
// evicts the older one. Slots are allocated on the first insert.
template <size_t N>
class TaggedMemo {
 public:
  static_assert(N == 256 || N == 64);
  static constexpr uint64_t kMultiplier = N == 256 ? 177 : 49;
  static size_t slot(uint64_t key) {
    const uint64_t x = key & 0xFFFFFFFFull;
    return static_cast<size_t>(((x ^ (x >> 8) ^ (x >> 24)) * kMultiplier) % N);
  }
  std::optional<uint64_t> get(uint64_t key) const {
    if (!slots_) return std::nullopt;
    const auto& s = (*slots_)[slot(key)];
    if (s.first != key) return std::nullopt;
    return s.second;
  }
  void insert(uint64_t key, uint64_t value) {
    if (!slots_) {
      slots_ = std::make_unique<std::array<std::pair<uint64_t, uint64_t>, N>>();
      slots_->fill({~uint64_t{0}, 0});
    }
    (*slots_)[slot(key)] = {key, value};
  }

 private:
  std::unique_ptr<std::array<std::pair<uint64_t, uint64_t>, N>> slots_;
};

// Hot scalar cache: hot index -> lexer state, and per hot index a row of 256
// bytes: 0..252 successor hot index, 253 slow (successor not hot), 254 dead,
// 255 not computed.
struct FullWalkHotScalarCache {
  std::vector<uint32_t> states;
  std::vector<std::array<uint8_t, 256>> rows;
  absl::flat_hash_map<uint32_t, uint8_t> index;
  uint64_t misses = 0;
  uint64_t slow = 0;

  // The state's hot index; none when 253 states are already hot.
  std::optional<uint8_t> intern(uint32_t state);
};

using SmallTerminals = absl::InlinedVector<uint32_t, 4>;

// A position inside a virtual residual runtime (the run-time lexer of a very
// large terminal) without an interned lexer state: the owner runtime's index
// and its oracle coordinate. Prune memories over such a terminal step these
// inside the runtime instead of materialising lexer states.
using VirtualResidualDirectCoordinate = lexer::VirtualResidualDirectCoordinate;
using DirectCoordinates = absl::InlinedVector<VirtualResidualDirectCoordinate, 4>;
using ResetPairs = absl::InlinedVector<std::pair<uint32_t, uint32_t>, 4>;

// The compile-time interface of a walk kernel's transition table.
template <class T>
concept FullWalkTransitionTable =
    requires(T& t, const T& ct, uint32_t c, uint8_t b, uint32_t term, const BitSet& set,
             std::span<const uint32_t> coords, FullWalkParserCache& pc, const Constraint& k) {
      { t.root_state(c) } -> std::same_as<ScanResult<uint32_t>>;
      { t.parser_initial_state(c, set) } -> std::same_as<uint32_t>;
      { t.cell(c, b) } -> std::same_as<FullWalkCell>;
      { t.merge_states(coords) } -> std::same_as<std::optional<uint32_t>>;
      { t.finalizer_code(c) } -> std::same_as<uint32_t>;
      { t.matched_terminals(c) } -> std::same_as<SmallTerminals>;
      { t.future_contains(c, term) } -> std::same_as<bool>;
      { t.future_intersects(c, set) } -> std::same_as<bool>;
      { ct.small_future_terminals(c) } -> std::same_as<std::optional<SmallTerminals>>;
      { t.single_finalizer_continues(c) } -> std::same_as<bool>;
      { t.direct_prune_coordinates(c, term) } -> std::same_as<std::optional<DirectCoordinates>>;
      { t.scoped_reset_branches(pc, k, term, c) } -> std::same_as<std::optional<ResetPairs>>;
      { t.token_boundary_allowed(pc, k, c, c) } -> std::same_as<bool>;
      { ct.validate_mask_result() } -> std::same_as<ScanResult<void>>;
      { t.next_bytes(c) } -> std::same_as<U8Set>;
    };

struct FullWalkConfigProfile {
  uint64_t cell_calls = 0, raw_cell_hits = 0, raw_cell_misses = 0, config_cell_calls = 0;
  uint64_t physical_raw_misses = 0, virtual_raw_misses = 0;
  uint64_t physical_transition_ns = 0, virtual_transition_ns = 0, start_ns = 0, finalizer_ns = 0;
  uint64_t max_raw_state = 0;
  uint64_t future_contains_calls = 0, future_contains_ns = 0;
  uint64_t future_intersects_calls = 0, future_intersects_ns = 0;
  uint64_t single_finalizer_continues_calls = 0, single_finalizer_continues_ns = 0;
  absl::flat_hash_map<uint32_t, uint64_t> future_contains_by_terminal;
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, uint64_t> future_contains_states;
  absl::flat_hash_set<uint32_t> exact_sources;
  absl::flat_hash_set<std::pair<uint32_t, uint8_t>> exact_pairs;
  absl::flat_hash_set<std::pair<uint32_t, uint32_t>> dense_sources;
  absl::flat_hash_set<std::pair<std::pair<uint32_t, uint32_t>, uint8_t>> dense_pairs;
  ScanCacheCounters baseline;
};

class FullWalkConfigTransitions {
 public:
  // `horizon`: longest token of the vocabulary trie in bytes (0 for none);
  // `persist_key`: the caller's key for the per-thread hot cache store (the
  // router passes the state's generation). Reads its switches here.
  FullWalkConfigTransitions(DynamicNfaScanCache& cache, uint32_t horizon, uint64_t persist_key);
  FullWalkConfigTransitions(FullWalkConfigTransitions&&) noexcept = default;

  // Consumes the table: prints profile lines when asked, returns the hot
  // cache to the per-thread store when persisting, and reports the latched
  // error.
  [[nodiscard]] static ScanResult<void> finish(FullWalkConfigTransitions table);

  // ---- FullWalkTransitionTable ----
  ScanResult<uint32_t> root_state(uint32_t lexer_state);
  // Not used with this table (the recursive provider's only); answers the
  // default coordinate given.
  uint32_t root_state_for_parser(uint32_t coordinate) { return coordinate; }
  uint32_t parser_initial_state(uint32_t default_coordinate, const BitSet& admitted);
  FullWalkCell cell(uint32_t coordinate, uint8_t byte);
  std::optional<uint32_t> merge_states(std::span<const uint32_t> coordinates);
  uint32_t finalizer_code(uint32_t coordinate);
  SmallTerminals matched_terminals(uint32_t coordinate);
  bool future_contains(uint32_t coordinate, uint32_t terminal);
  bool future_intersects(uint32_t coordinate, const BitSet& terminals);
  std::optional<SmallTerminals> small_future_terminals(uint32_t coordinate) const;
  bool single_finalizer_continues(uint32_t coordinate);
  std::optional<DirectCoordinates> direct_prune_coordinates(uint32_t coordinate, uint32_t terminal);
  std::optional<ResetPairs> scoped_reset_branches(FullWalkParserCache&, const Constraint&,
                                                  uint32_t /*terminal*/, uint32_t /*parser*/) {
    return std::nullopt;
  }
  bool token_boundary_allowed(FullWalkParserCache&, const Constraint&, uint32_t /*coordinate*/,
                              uint32_t /*parser*/) {
    return true;
  }
  ScanResult<void> validate_mask_result() const;
  // Bytes with a transition out of some member state (restriction ignored).
  U8Set next_bytes(uint32_t coordinate) const;

  // ---- own operations ----
  FullWalkCell hot_cell_slow(uint32_t hot_index, uint8_t byte);
  std::optional<uint32_t> virtual_dense_row_for_raw_state(uint32_t state);
  bool config_future_contains_exact(uint32_t coordinate, uint32_t terminal);

  // A hot coordinate as the raw coordinate of its lexer state; others as is.
  uint32_t translate(uint32_t coordinate) const;
  bool is_hot(uint32_t coordinate) const {
    return hot_enabled_ && coordinate >= kHotConfigBase &&
           coordinate - kHotConfigBase < hot_.states.size();
  }

  DynamicNfaScanCache& cache() { return *cache_; }
  const DynamicNfaScanCache& cache() const { return *cache_; }
  bool hot_enabled() const { return hot_enabled_; }
  const FullWalkHotScalarCache& hot() const { return hot_; }
  const std::optional<Error>& error() const { return error_; }
  bool has_error() const { return error_.has_value(); }
  // Keeps the first error (`hot_cell_slow` uses `replace_error`).
  void latch_error(Error error);
  void replace_error(Error error) { error_ = std::move(error); }
  bool profile() const { return profile_; }
  const FullWalkConfigProfile& profile_state() const { return prof_; }

 private:
  uint64_t start_cell(uint32_t state);
  uint32_t hot_promote(uint32_t target);
  // The tokenizer's dense key of a virtual residual state's direct
  // coordinate under `dense_key_horizon_`; none for other states.
  std::optional<std::pair<uint32_t, uint32_t>> dense_key_of(uint32_t state) const;
  void print_profile() const;

  bool persist_ = false;
  std::pair<const void*, uint64_t> persist_key_{nullptr, 0};
  std::vector<std::unique_ptr<std::array<uint64_t, 256>>> raw_rows_;
  TaggedMemo<256> raw_high_cells_;
  TaggedMemo<64> raw_high_starts_;
  FullWalkHotScalarCache hot_;
  std::vector<uint64_t> raw_starts_;
  // Per virtual state: its row in `virtual_rows_`, or 0xFFFFFFFE for none.
  // A map, not a vector indexed by state: virtual ids grow with every state
  // the runtimes ever create, and a walk meets only a few of them.
  absl::flat_hash_map<uint32_t, uint32_t> virtual_row_index_;
  std::vector<std::unique_ptr<std::array<uint64_t, 256>>> virtual_rows_;
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, uint32_t> virtual_row_ids_;
  std::optional<Error> error_;
  DynamicNfaScanCache* cache_;
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, bool> future_memo_;
  uint64_t dense_key_horizon_ = 0;
  bool bounded_high_raw_memo_ = true;
  bool hot_enabled_ = true;
  bool virtual_dense_cells_ = false;
  bool profile_ = false;
  size_t raw_rows_materialized_ = 0;
  FullWalkConfigProfile prof_;
};

static_assert(FullWalkTransitionTable<FullWalkConfigTransitions>);

}  // namespace zorvane::runtime::dynamic_kernel
