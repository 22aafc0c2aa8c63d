// BoundedCodeIntersectionOracle: exact acceptance and liveness for terminals
// of the shape  pattern ∩ prefix · body{min,max} · suffix  without building
// the product automaton.
//
// `pattern` is the DFA of the intersection of the other operands (or a
// one-state DFA of all strings), `body` the DFA of the repeated code. The code
// language must be prefix-free and without the empty word, so a word of body*
// splits into codes in exactly one way and a code ends at the first accepting
// body state. The oracle precomputes the one-code completion relation C on
// pattern states and, by repeated squaring, C^(2^k) (`exact_powers`) and the
// unions of C^j over j < 2^k (`prefix_sums`) for every bit of max + 1; a
// question about any count of codes between two bounds then costs at most two
// relation applications per bit of `max`.
//
// Limits of the construction (it declines beyond them): at most 4096 pattern
// states, P x B <= 2,000,000, and all relations together at most 2^27 bytes
// of rows. Crossing bounds (min > max) after merging still give an oracle;
// nothing of it ever accepts.
//
// Threads: no lock of its own. Queries that fill caches (`has_future`,
// `completion_row`, `ensure_power`) need exclusive access; the residual
// runtime keeps its oracle under its store mutex. The DFAs and affixes are
// shared, immutable, and shared by copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/runtime_residual/bool_relation.hpp"
#include "zorvane/lexer/runtime_residual/bounded_code_coordinate.hpp"

namespace zorvane::lexer {

class DFA;
class Expr;
struct FiniteMaskClassTransitions;

inline constexpr uint64_t kMaxOraclePatternStates = 4096;
inline constexpr uint64_t kMaxOracleProductStates = 2000000;
inline constexpr uint64_t kMaxOracleRelationBytes = uint64_t{1} << 27;

// A slice atom: a small automaton over byte classes (states x classes
// transition table; 2^32-1 or a state that is not live is no transition).
struct SliceAtom {
  uint32_t start = 0;
  uint64_t class_count = 0;
  std::span<const uint8_t> byte_to_class;  // 256 entries
  std::span<const uint32_t> transitions;
  std::span<const bool> accepting;
  std::span<const bool> can_reach_accepting;
};

// (atom key, pattern state) -> the pattern states one atom leads to, or none.
using AtomTargetCache =
    absl::flat_hash_map<std::pair<uint64_t, uint32_t>, std::optional<BitSet>>;

// The bit length of max + 1 (1 for max 0); max must be below 2^64 - 1.
uint64_t bounded_code_count_bits(uint64_t max);

class BoundedCodeIntersectionOracle {
 public:
  using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

  std::shared_ptr<const DFA> pattern;
  std::shared_ptr<const DFA> body;
  std::shared_ptr<const std::vector<bool>> body_productive;
  Bytes prefix;
  Bytes suffix;
  uint64_t min = 0;
  uint64_t max = 0;
  BitSet suffix_accepting;
  std::vector<std::optional<BoolRelation>> completion_relations;
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, BitSet> completion_row_cache;
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, uint64_t> mask_result_future_headroom;
  std::optional<uint64_t> compact_finite_mask_future_headroom;
  std::vector<BoolRelation> exact_powers;
  std::vector<BoolRelation> prefix_sums;

  // Builds the oracle of a terminal expression, or declines silently.
  // `canonical` puts both DFAs in canonical form so that equal languages give
  // identical automata and coordinates stay valid across builds and loads.
  static std::optional<BoundedCodeIntersectionOracle> from_expr_with_coordinate_policy(
      const Expr& expr, bool canonical);

  uint64_t pattern_state_count() const;
  uint64_t body_state_count() const;

  // ---- Completion relations and powers ----
  BitSet compute_completion_row(uint32_t body_state, uint32_t pattern_state) const;
  BitSet completion_row(uint32_t body_state, uint32_t pattern_state);
  const BoolRelation& completion_relation();
  void ensure_power(uint64_t k);
  std::optional<uint64_t> compact_finite_mask_future_repeat_headroom();

  // ---- Coordinate queries ----
  std::optional<BoundedCodeOracleCoordinate> step_coordinate(
      const BoundedCodeOracleCoordinate& x, uint8_t byte) const;
  std::optional<BoundedCodeOracleCoordinate> step_coordinate_class(
      const BoundedCodeOracleCoordinate& x, uint8_t byte, uint64_t cls, uint64_t count_bound,
      const FiniteMaskClassTransitions& transitions) const;
  bool coordinate_accepting(const BoundedCodeOracleCoordinate& x) const;
  bool has_future(const BoundedCodeOracleCoordinate& x);
  bool range_reaches_suffix(BitSet states, uint64_t completed) const;
  BitSet apply_exact_count(BitSet states, uint64_t count) const;
  BitSet apply_up_to(BitSet states, uint64_t count) const;
  std::optional<std::vector<BitSet>> body_boundary_future_sets() const;
  std::optional<bool> has_future_with_boundary_table(const BoundedCodeOracleCoordinate& x,
                                                     std::span<const BitSet> table);
  std::optional<bool> has_future_for_slice_proof(const BoundedCodeOracleCoordinate& x,
                                                 std::optional<std::span<const BitSet>> table);
  std::array<uint8_t, 256> byte_to_class_map() const;

  // ---- Repeat radii over slice atoms ----
  // The atom walks in lockstep with the body DFA and accepts exactly where
  // a code completes.
  bool slice_atom_is_exact_body_code(const SliceAtom& atom) const;
  // How many copies of the atom (each one whole code) can follow a boundary
  // coordinate while every pattern state reached stays live; capped at `cap`.
  std::optional<uint32_t> uniform_slice_repeat_radius(
      const BoundedCodeOracleCoordinate& x, bool atom_is_exact, uint64_t atom_key,
      AtomTargetCache& targets, std::optional<std::span<const BitSet>> table,
      const SliceAtom& atom, uint32_t cap) const;
  std::optional<uint32_t> invariant_body_repeat_radius(const BoundedCodeOracleCoordinate& x,
                                                       bool atom_is_exact, bool allowed,
                                                       uint32_t cap) const;

  // The eleven stored fields equal (caches not compared).
  bool same_core(const BoundedCodeIntersectionOracle& other) const;

 private:
  // The pattern state after `bytes` from `state`, none on a missing move.
  std::optional<uint32_t> run_pattern(uint32_t state, std::span<const uint8_t> bytes) const;
};

}  // namespace zorvane::lexer
