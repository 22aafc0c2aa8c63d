// DynamicNfaScanCache: the lexer-configuration cache of one dynamic mask
// request. The tokenizer may have epsilon edges (several states live at
// once); the cache makes it deterministic on demand by interning every set of
// simultaneously live lexer states a walk reaches (a configuration) under a
// 32-bit coordinate and caching each configuration's byte successors.
//
// Coordinates (u32):
//   read as i32 below -2  raw coordinate 0x80000000 + s of one lexer state s
//                         without epsilon edges; never interned (s up to
//                         0x7FFFFFFB, larger s is a broken invariant)
//   0 .. 2^31-1           interned configuration id (dense, from 0)
//   0xFFFFFFFE            dead (empty successor); stored in rows, never stepped
//   0xFFFFFFFF            not computed (empty row slot); never a coordinate
// In scalar mode (the tokenizer has no epsilon edges) a coordinate is simply
// a lexer state and nothing is interned.
//
// A configuration may carry a terminal restriction (an interned admitted
// set): states that can only produce terminals outside it are dropped, and
// its matched/future sets are intersected with it. Fresh-reset copies are
// configurations with an identity of their own (never shared with an equal
// interned one).
//
// Invariants: the cache only grows; per-configuration lists are parallel and
// a coordinate stays valid for the cache's life. Interned ids stay below
// 0x7FFFFF00, so they alias neither a raw coordinate nor the transition
// table's hot coordinates (0x7FFFFF00 + k); reaching that bound is the
// namespace-exhausted error.
//
// Budgets: with a deadline, `check_growth` enforces the time budget and a
// work ceiling of 5,000,000; the mask driver passes no deadline, so decoding
// runs without either (the walk kernel keeps its own ceiling).
//
// Cost: the hit path of `step_config` is a bounds check and two reads; rows
// are allocated on first miss. Errors are text values (the walk latches them).
// Ownership and threads: owned by one request on the caller's thread; borrows
// the constraint and the tokenizer, which must outlive it. Not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "zorvane/error/error.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::dynamic_kernel {

using lexer::BitSet;
using lexer::U8Set;

inline constexpr uint32_t kRawConfigTag = 0x80000000u;
inline constexpr uint32_t kMaxRawConfigState = 0x7FFFFFFBu;
inline constexpr uint32_t kDeadConfig = 0xFFFFFFFEu;
inline constexpr uint32_t kConfigNotComputed = 0xFFFFFFFFu;
inline constexpr uint64_t kScanWorkCeiling = 5'000'000;
// Interned ids stop below the hot coordinates of the transition table.
inline constexpr uint32_t kConfigIdLimit = 0x7FFFFF00u;

// Raw coordinates: the value read as a signed 32-bit integer is below -2.
inline constexpr bool is_raw_config(uint32_t c) { return static_cast<int32_t>(c) < -2; }
// 0x80000000 + s; unwinds with "dynamic lexer state exceeds representable
// raw-config coordinate" for s above 0x7FFFFFFB.
uint32_t raw_config(uint32_t state);

using TerminalList = absl::InlinedVector<uint32_t, 4>;
using PhysicalStateList = absl::InlinedVector<uint32_t, 8>;
template <class T>
using ScanResult = Result<T>;

struct ScanCacheCounters {
  uint64_t step_calls = 0;
  uint64_t step_cache_hits = 0;
  uint64_t step_cache_misses = 0;
  uint64_t physical_states_scanned = 0;
  uint64_t intern_calls = 0;
  uint64_t intern_hits = 0;
  uint64_t intern_new = 0;
  uint64_t physical_member_calls = 0;
  uint64_t physical_member_ns = 0;
  uint64_t virtual_member_calls = 0;
  uint64_t virtual_member_ns = 0;
};

class DynamicNfaScanCache {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Reads ZORVANE_DISABLE_PARSER_LEXER_PROJECTION and
  // ZORVANE_PROFILE_DYNAMIC_CONFIG_TRANSITIONS (presence) on every call.
  static DynamicNfaScanCache new_with_tokenizer(const Constraint& constraint,
                                                const lexer::Tokenizer& tokenizer,
                                                std::optional<Deadline> deadline,
                                                bool use_fast_transitions);

  DynamicNfaScanCache(DynamicNfaScanCache&&) noexcept = default;
  DynamicNfaScanCache& operator=(DynamicNfaScanCache&&) noexcept = default;

  // Errors: "zorvane_dynamic mask generation timed out", "zorvane_dynamic
  // mask generation exceeded its work ceiling" (only with a deadline).
  [[nodiscard]] ScanResult<void> check_growth(size_t current, size_t additional) const;

  // None when no member state moves on the byte.
  [[nodiscard]] ScanResult<std::optional<uint32_t>> step_config(uint32_t config, uint8_t byte);
  [[nodiscard]] ScanResult<uint32_t> intern_config(std::vector<uint32_t> states);
  // kDeadConfig when no state survives the restriction.
  [[nodiscard]] ScanResult<uint32_t> intern_admitted_config(std::vector<uint32_t> states,
                                                            uint32_t admitted);
  [[nodiscard]] ScanResult<uint32_t> config_for_raw_start(uint32_t state);
  // None: keep the unnarrowed start.
  [[nodiscard]] ScanResult<std::optional<uint32_t>> config_for_parser_admitted(
      uint32_t state, const BitSet& admitted);
  [[nodiscard]] ScanResult<uint32_t> fresh_reset_config(uint32_t config);
  [[nodiscard]] ScanResult<uint32_t> fresh_empty_reset_config();

  U8Set config_next_bytes(uint32_t config) const;
  // Bytes with a transition out of one lexer state.
  U8Set config_next_bytes_of_state(uint32_t state) const;
  bool config_has_finalizer(uint32_t config) const;
  TerminalList config_matched_terminals(uint32_t config) const;
  // Error "dynamic lexer config index out of range" (out left empty).
  [[nodiscard]] ScanResult<void> physical_states_for_config(uint32_t config,
                                                            PhysicalStateList& out) const;

  // Transition of one lexer state (fast table or tokenizer); 0xFFFFFFFF none.
  uint32_t transition(uint32_t state, uint8_t byte) const;

  // ---- read access for the transition table and the walks ----
  const Constraint& constraint() const { return *constraint_; }
  const lexer::Tokenizer& tokenizer() const { return *tokenizer_; }
  bool scalar() const { return scalar_; }
  bool projection_enabled() const { return projection_enabled_; }
  bool use_fast_transitions() const { return use_fast_transitions_; }
  bool profile() const { return profile_; }
  bool work_ceiling_enabled() const { return work_ceiling_enabled_; }
  bool subset_union_mode() const { return subset_union_mode_; }
  void set_subset_union_mode(bool on) { subset_union_mode_ = on; }
  size_t config_count() const { return config_states_.size(); }
  size_t admitted_set_count() const { return admitted_sets_.size(); }
  // Interned ids only (checked: an id past the end unwinds).
  std::span<const uint32_t> config_states(uint32_t id) const;
  std::optional<uint32_t> config_admitted(uint32_t id) const;
  bool config_fresh_reset(uint32_t id) const;
  const BitSet& config_matched(uint32_t id) const;
  const BitSet& config_future(uint32_t id) const;
  const BitSet& admitted_set(uint32_t index) const;
  const ScanCacheCounters& counters() const { return counters_; }
  // Profile only: (terminal, (calls, ns)) of virtual residual member steps.
  const absl::flat_hash_map<uint32_t, std::pair<uint64_t, uint64_t>>&
  virtual_transition_by_terminal() const {
    return virtual_transition_by_terminal_;
  }

 private:
  DynamicNfaScanCache() = default;

  struct StateListHash {
    size_t operator()(const std::vector<uint32_t>& v) const;
  };
  struct AdmittedKeyHash {
    size_t operator()(const std::pair<uint32_t, std::vector<uint32_t>>& k) const;
  };
  struct WordsHash {
    size_t operator()(const std::vector<uint64_t>& v) const;
  };

  void check_id(uint32_t id) const;
  uint32_t push_config(std::vector<uint32_t> states, std::optional<uint32_t> admitted,
                       bool fresh, BitSet matched, BitSet future);
  void collect_sets(const std::vector<uint32_t>& states, BitSet& matched, BitSet& future) const;
  bool state_live_under(uint32_t state, const BitSet& admitted) const;

  bool work_ceiling_enabled_ = false;
  uint64_t work_ceiling_ = kScanWorkCeiling;
  std::vector<std::vector<uint32_t>> config_states_;
  std::vector<BitSet> admitted_sets_;
  std::vector<std::optional<uint32_t>> config_admitted_;
  std::vector<bool> config_fresh_reset_;
  std::vector<std::unique_ptr<std::array<uint32_t, 256>>> config_rows_;
  std::vector<BitSet> config_matched_;
  std::vector<BitSet> config_future_;
  std::optional<Deadline> deadline_;
  const Constraint* constraint_ = nullptr;
  const lexer::Tokenizer* tokenizer_ = nullptr;
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t, StateListHash> config_ids_;
  absl::flat_hash_map<std::vector<uint64_t>, uint32_t, WordsHash> admitted_set_ids_;
  absl::flat_hash_map<std::pair<uint32_t, std::vector<uint32_t>>, uint32_t, AdmittedKeyHash>
      admitted_config_ids_;
  absl::flat_hash_map<uint32_t, uint32_t> fresh_reset_ids_;
  absl::flat_hash_map<uint32_t, uint32_t> raw_start_ids_;
  absl::flat_hash_map<uint32_t, std::pair<uint64_t, uint64_t>> virtual_transition_by_terminal_;
  bool use_fast_transitions_ = false;
  bool scalar_ = false;
  bool projection_enabled_ = true;
  bool subset_union_mode_ = false;
  bool profile_ = false;
  ScanCacheCounters counters_;
};

}  // namespace zorvane::runtime::dynamic_kernel
