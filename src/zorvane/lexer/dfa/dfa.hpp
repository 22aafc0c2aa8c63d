// DFA: the byte-level lexer automaton on which the whole lexer stands (the
// tokenizer over all terminals, the per-terminal automata of the lexer
// compiler, the residual runtimes and every analysis of lexer states).
//
// Model. State ids are u32; state i is `states()[i]` and state 0 is the start
// (minimum match length is measured from it, composition enters a component
// at its state 0). Each state has at most one target per byte, kept in a
// sorted `CharTransitions<uint32_t>` row; a byte without an entry has no move
// (there is no dead state, and 0xFFFFFFFF never names a real state - the
// saved form reserves it). States may also carry epsilon edges, so that one
// automaton can hold several components side by side under a common root.
// Terminals are called groups: group g indexes `group_id_to_u8set()`, G =
// `num_groups()`, and each state's `finalizers` (groups accepted there) and
// `possible_future_group_ids` (groups still acceptable after at least one
// more byte) are BitSets of length G.
//
// Invariants. Every transition and epsilon target names a state when a query
// runs; adding an edge does not check it (edges may name states added later),
// and queries that follow an edge to a missing state unwind as a broken
// internal invariant. Per-state mutators given a state id at or past the
// state count do nothing.
//
// Caches. Three derived values are computed once on first use and kept until
// a mutation resets them: the derived statistics (D), the minimum match
// length (M) and the structural hash (H). Mutators reset on entry, before any
// bounds check:
//   add_state, add_transition, set_transitions_from_sorted_entries,
//   add_epsilon_transition, states_mut, clone_state, the three appends,
//   project_groups_in_place                                      -> D, M, H
//   overwrite_state_metadata, clear_finalizers_for_state,
//   apply_group_exclusions / _intersections when they remove      -> M, H
//   set_possible_future_group_ids, ensure_group_capacity,
//   set_group_u8set, recompute_possible_futures                   -> H
// Caches are not part of the value: equality, hashing and the saved form
// ignore them; a copy keeps the computed values of its source.
//
// Cost. Stepping is a binary search in one row; closures and `step_all`
// return small inline lists with fast paths that skip the visited set when no
// epsilon edge is involved.
//
// Ownership. A DFA owns its states and group byte sets outright; automata
// that several owners read (expression nodes, tokenizers) travel as
// std::shared_ptr<const DFA>.
//
// Threads. A DFA is often shared read-only between threads; each cache is a
// once-initialised cell (first reader computes, later reads take no lock).
// Mutation needs exclusive access. The appends and the flat constructors use
// the data-parallel pool (the current oneTBB arena) above stated sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"
#include "zorvane/error/error.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/char_transitions.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/util/once_cell.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::util {
class JsonValue;
}  // namespace zorvane::util

namespace zorvane::lexer {

using StateId = uint32_t;

// The transition target reserved by the saved form (marks epsilon metadata
// states); never the target of a real transition.
inline constexpr uint32_t kDeadTransitionTarget = 0xFFFFFFFFu;

// A small list of state ids with inline room for one id.
using StateIdList = absl::InlinedVector<uint32_t, 1>;

// The stack of an epsilon-closure walk, inline up to eight states.
using EpsilonWalkStack = absl::InlinedVector<uint32_t, 8>;

// The depth-first epsilon closure shared by the automaton and the tokenizer:
// the stack starts as `seeds`; each popped state not yet in the result joins
// it and `push_targets(state, stack)` appends that state's epsilon targets.
// Returns the result sorted ascending. Closures are usually a state or two,
// so with the inline stack and result such a walk allocates nothing:
// membership is a scan of the result until it outgrows a few dozen states,
// and a hash set from then on, so that large closures stay linear.
StateIdList walk_epsilon_closure(
    std::span<const uint32_t> seeds,
    absl::FunctionRef<void(uint32_t, EpsilonWalkStack&)> push_targets);

struct DFAState {
  // Byte moves, sorted by byte, at most one entry per byte.
  CharTransitions<uint32_t> transitions;
  // Groups accepted in this state (length G).
  BitSet finalizers;
  // Groups that can still be accepted after at least one more byte (length G).
  BitSet possible_future_group_ids;
  // Epsilon targets in insertion order, without duplicates.
  std::vector<uint32_t> epsilon_targets;

  friend bool operator==(const DFAState&, const DFAState&) = default;

  template <class H>
  friend H AbslHashValue(H h, const DFAState& s) {
    return H::combine(std::move(h), s.transitions, s.finalizers, s.possible_future_group_ids,
                      s.epsilon_targets);
  }
};

// Computed in one pass over all states.
struct DfaDerivedStats {
  uint64_t transition_count = 0;
  uint64_t epsilon_transition_count = 0;
  // Some byte transition targets its own state (epsilon self edges do not count).
  bool has_self_loop = false;

  friend bool operator==(const DfaDerivedStats&, const DfaDerivedStats&) = default;
};

// For every state s, the epsilon closure of {s}: ascending, distinct ids, s
// included. Immutable once built; callers share it behind a shared_ptr.
class SingletonEpsilonClosures {
 public:
  // Closure of s = overrides[s] when present, else the one-element slice of
  // `identities` at s. Present overrides are sorted and distinct.
  struct IdentityWithOverrides {
    std::vector<uint32_t> identities;
    std::vector<std::optional<std::vector<uint32_t>>> overrides;
    friend bool operator==(const IdentityWithOverrides&, const IdentityWithOverrides&) = default;
  };
  // One stored closure per state (used when the epsilon graph has a cycle).
  struct Dense {
    std::vector<std::vector<uint32_t>> closures;
    friend bool operator==(const Dense&, const Dense&) = default;
  };
  using Repr = std::variant<IdentityWithOverrides, Dense>;

  // The table of an automaton without states.
  SingletonEpsilonClosures() = default;
  explicit SingletonEpsilonClosures(Repr repr) : repr_(std::move(repr)) {}

  const Repr& repr() const { return repr_; }
  bool is_dense() const { return std::holds_alternative<Dense>(repr_); }
  // Number of states the table was built for.
  size_t size() const;
  // Absent for a state at or past `size()`.
  std::optional<std::span<const uint32_t>> get(uint64_t state) const;
  // Unwinds with "singleton epsilon closure state out of range" past `size()`.
  std::span<const uint32_t> operator[](uint64_t state) const;

  friend bool operator==(const SingletonEpsilonClosures&,
                         const SingletonEpsilonClosures&) = default;

  // "Dense([[0, 1], [1]])" or
  // "IdentityWithOverrides { identities: [0, 1], overrides: [Some([0, 1]), None] }".
  std::string debug() const;
  friend std::ostream& operator<<(std::ostream& os, const SingletonEpsilonClosures& c) {
    return os << c.debug();
  }

 private:
  Repr repr_;
};

class DFA;

// A borrowed component with exactly one group, and the host group it becomes.
struct SingleGroupComponentRef {
  const DFA* component = nullptr;
  uint64_t global_group_id = 0;
};

// g -> E: for exclusions, g is dropped where some group of E is accepted too;
// for intersections, g survives only where every group of E is accepted too.
using GroupRelationTable = std::map<uint32_t, std::set<uint32_t>>;

class DFA {
 public:
  // No states, no groups.
  DFA() = default;
  // `new`: `num_states` new states whose two group sets have length 0; G = 0.
  static DFA new_(uint64_t num_states);

  DFA(const DFA&) = default;
  DFA& operator=(const DFA&) = default;
  DFA(DFA&&) noexcept = default;
  DFA& operator=(DFA&&) noexcept = default;

  // Assembled from parts as they are (used by readers); caches start empty.
  static DFA from_parts(std::vector<DFAState> states, std::vector<U8Set> group_id_to_u8set);

  // ---- Construction and growth ----
  // Appends a new state with empty sets of length G; returns its id. Resets D, M, H.
  uint32_t add_state();
  // Grows G to g (appending empty byte sets); then every state whose
  // `finalizers` is shorter than g gets both sets resized to exactly g.
  // Never shrinks. Resets H.
  void ensure_group_capacity(uint64_t g);
  // Replaces a group's byte set; a group id at or past G is ignored. Resets H.
  void set_group_u8set(uint64_t group, U8Set set);

  // ---- Per-state editing (a state id at or past the state count: no-op) ----
  // Inserts or replaces the byte's entry. Resets D, M, H.
  void add_transition(uint32_t state, uint8_t byte, uint32_t target);
  // Replaces the row; the caller guarantees strictly ascending bytes. Resets D, M, H.
  void set_transitions_from_sorted_entries(uint32_t state,
                                           CharTransitions<uint32_t>::Entries entries);
  // Appends `to` unless already present. Resets D, M, H.
  void add_epsilon_transition(uint32_t from, uint32_t to);
  // Replaces both sets as given. Resets M, H.
  void overwrite_state_metadata(uint32_t state, BitSet finalizers, BitSet possible_futures);
  // Resets H.
  void set_possible_future_group_ids(uint32_t state, BitSet possible_futures);
  // Arbitrary edits by the caller. Resets D, M, H.
  std::vector<DFAState>& states_mut();

  // ---- Reading ----
  const std::vector<DFAState>& states() const { return states_; }
  const std::vector<U8Set>& group_id_to_u8set() const { return group_id_to_u8set_; }
  size_t num_states() const { return states_.size(); }
  uint64_t num_groups() const { return group_id_to_u8set_.size(); }

  // Target of the state's entry for the byte; absent without an entry or for
  // a state id at or past the state count.
  std::optional<uint32_t> step(uint32_t state, uint8_t byte) const;
  // Epsilon closure of the given set: ascending, distinct; ids at or past the
  // state count are dropped.
  StateIdList epsilon_closure(std::span<const uint32_t> ids) const;
  // Epsilon closure of the byte targets reached from the closure of `ids`.
  StateIdList step_all(std::span<const uint32_t> ids, uint8_t byte) const;

  const DfaDerivedStats& derived_stats() const;
  uint64_t transition_count() const { return derived_stats().transition_count; }
  bool has_epsilon_transitions() const { return derived_stats().epsilon_transition_count != 0; }
  // Shortest byte string from state 0 to a state with a non-empty
  // `finalizers`; absent when none is reachable (or there are no states). Cached.
  std::optional<uint64_t> min_match_byte_len() const;
  // The uncached computation behind `min_match_byte_len`.
  std::optional<uint64_t> compute_min_match_byte_len() const;
  // Hash of `states` and `group_id_to_u8set` only (never of caches). Cached.
  uint64_t structural_hash() const;
  // The closure of every single state; not cached here.
  SingletonEpsilonClosures all_singleton_epsilon_closures() const;

  // ---- Composition and group operations ----
  // Appends `component` behind the host's states, shifting its state ids by
  // the host's state count (the returned offset, the new id of its state 0)
  // and mapping its local group g to host group `global_group_ids[g]`. Every
  // id must be below the host's G; there must be one id per component group.
  // Broken preconditions unwind as internal invariant failures. Rebasing runs
  // on the pool for components of 4096 states or more when the pool has two
  // workers and ZORVANE_SERIAL_APPEND_REBASE is not set (same result).
  // Resets D, M, H.
  uint32_t append_rebased_component(DFA component, std::span<const uint64_t> global_group_ids);
  uint32_t append_rebased_component_ref(const DFA& component,
                                        std::span<const uint64_t> global_group_ids);
  // Appends one-group components in order; absent (nothing appended, but
  // byte sets of earlier entries already written) when an id is out of
  // range, a component has not exactly one group, or a count overflows u32.
  // An empty batch changes nothing. Resets D, M, H otherwise.
  std::optional<std::vector<uint32_t>> append_rebased_single_group_component_refs_batch(
      std::span<const SingleGroupComponentRef> batch);
  // True when some finalizer was removed (then resets M, H).
  bool apply_group_exclusions(const GroupRelationTable& table);
  bool apply_group_intersections(const GroupRelationTable& table);
  // A copy restricted to groups 0..m-1 (m must not exceed G); no caches computed.
  DFA project_groups(uint64_t m) const;
  // Restricts the host to groups 0..m-1. Resets D, M, H.
  void project_groups_in_place(uint64_t m);
  // Appends a copy of the state; returns its id. Resets D, M, H.
  uint32_t clone_state(uint32_t state);
  // Replaces the state's finalizers with an empty set of length G and returns
  // the old set; out of range: no change, an empty set of length 0. Resets M, H.
  BitSet clear_finalizers_for_state(uint32_t state);

  // ---- Possible futures ----
  // Recomputes every state's `possible_future_group_ids` from transitions,
  // epsilon edges and finalizers (single-group, component or closure
  // strategy). Resets H only.
  void recompute_possible_futures();
  // The single-group strategy (G = 1, no epsilon edges).
  void recompute_single_group_possible_futures();

  // ---- Construction from flat metadata ----
  // State i's epsilon targets, finalizers and futures are the slices
  // [offsets[i], offsets[i+1]) of the value arrays; the state count is the
  // epsilon offset count minus one. Ids at or past G are dropped. Offsets are
  // preconditions (an out-of-range slice unwinds). No transitions.
  static DFA new_from_sparse_metadata(std::vector<U8Set> group_id_to_u8set,
                                      std::span<const uint32_t> epsilon_offsets,
                                      std::span<const uint32_t> epsilon_targets,
                                      std::span<const uint32_t> finalizer_offsets,
                                      std::span<const uint32_t> finalizer_group_ids,
                                      std::span<const uint32_t> future_offsets,
                                      std::span<const uint32_t> future_group_ids);
  // One group; one-bit sets from the flags (which must be equally long). No
  // transitions.
  static DFA new_with_single_group_metadata(std::span<const bool> final_flags,
                                            std::span<const bool> future_flags,
                                            U8Set group_u8set);
  static DFA new_with_single_group_metadata(const std::vector<bool>& final_flags,
                                            const std::vector<bool>& future_flags,
                                            U8Set group_u8set);
  // The compact one-group stored form with 16-bit targets; absent when the
  // input is inconsistent (never unwinds on its input).
  static std::optional<DFA> new_from_compact_single_group(
      size_t num_states, std::span<const uint32_t> row_offsets,
      std::span<const uint8_t> edge_bytes, std::span<const uint16_t> edge_targets,
      std::span<const uint64_t> final_words, std::span<const uint64_t> future_words,
      U8Set group_u8set);

  // ---- Value semantics ----
  // States (all four fields) and group byte sets; caches ignored.
  friend bool operator==(const DFA& a, const DFA& b) {
    return a.states_ == b.states_ && a.group_id_to_u8set_ == b.group_id_to_u8set_;
  }
  // Feeds exactly one word: the structural hash.
  template <class H>
  friend H AbslHashValue(H h, const DFA& d) {
    return H::combine(std::move(h), d.structural_hash());
  }
  // Always "DFA { .. }".
  std::string debug() const { return "DFA { .. }"; }
  friend std::ostream& operator<<(std::ostream& os, const DFA& d) { return os << d.debug(); }

  // Whether each cache currently holds a value (for callers that check that
  // a mutation kept a cache).
  bool derived_stats_cached_for_testing() const { return derived_stats_.is_set(); }
  bool min_match_cached_for_testing() const { return min_match_.is_set(); }
  bool structural_hash_cached_for_testing() const { return structural_hash_.is_set(); }

 private:
  void reset_all_caches();       // D, M, H
  void reset_metadata_caches();  // M, H
  void reset_hash_cache();       // H

  std::vector<DFAState> states_;
  std::vector<U8Set> group_id_to_u8set_;
  util::OnceCell<DfaDerivedStats> derived_stats_;
  util::OnceCell<std::optional<uint64_t>> min_match_;
  util::OnceCell<uint64_t> structural_hash_;
};

// A new set of length m holding every member of `set` below m.
BitSet resized_bitset(const BitSet& set, uint64_t m);
// Same result; used where m is not larger than the input's length.
BitSet project_bitset(const BitSet& set, uint64_t m);

// ---- Saved form (record encoding; layout in dfa_wire.hpp) ----

// Appends the DFA's record. Fails with Serialization("lexer DFA contains the
// reserved dead transition target"), before writing anything, when a state
// has a transition to 0xFFFFFFFF.
[[nodiscard]] Result<void> write_dfa_record(util::RecordWriter& w, const DFA& dfa);
// The exact length `write_dfa_record` writes; fails on the same condition.
[[nodiscard]] Result<size_t> dfa_record_size(const DFA& dfa);
// The record in a new buffer reserved to its exact size.
[[nodiscard]] Result<std::vector<uint8_t>> serialize_dfa(const DFA& dfa);

// Reads a DFA record at the reader's position; throws util::DecodeError with
// the decoding message on malformed input (use inside util::read_record).
DFA read_dfa_record(util::RecordReader& r);
std::unique_ptr<DFA> read_boxed_dfa_record(util::RecordReader& r);
std::shared_ptr<const DFA> read_shared_dfa_record(util::RecordReader& r);
// Reads one DFA record from `bytes` (bytes after it are not looked at).
// Errors: Serialization with the decoding message.
[[nodiscard]] Result<DFA> deserialize_dfa(std::span<const uint8_t> bytes);

// Reads the JSON form (a DfaWire as JSON: {"states": [...],
// "group_id_to_u8set": [...]} or the array of the two; then the same
// decoding as the record reader). Throws util::JsonFail (use inside
// util::read_json_value); epsilon-metadata and range failures are custom
// errors of the JSON reader at the value.
DFA read_dfa_json(const util::JsonValue& v);
std::shared_ptr<const DFA> read_shared_dfa_json(const util::JsonValue& v);
// Parses `text` and reads it. Errors: Serialization with the JSON reader's
// text (message " at line {} column {}").
[[nodiscard]] Result<DFA> dfa_from_json(std::string_view text);

}  // namespace zorvane::lexer
