// The finite mask DFA of a bounded-code oracle: the oracle's coordinates with
// the code counter folded into 0..mask_max, built as an ordinary one-group
// lexer DFA whose transitions are held per byte class in a compressed
// segment. A token mask looks a bounded number of bytes ahead, so counts
// below `min` and counts near `max` stay exact and the middle counts share
// the label `min`:
//   c < min                     -> c
//   min <= c <= max - W - 1     -> min
//   c >= max - W (and >= min)   -> mask_max - (max - c)
// with W = mask_max - min - 1 when mask_max > min, else 0.
//
// Dense keys of folded coordinates (N keys in all, at most 2^23):
//   Prefix{next}          next * P + p
//   Body{c, s}            P*prefix_len + c*P*B + s*P + p
//   Suffix{next}, next>0  ... + P*B*(mask_max+1) + (next-1)*P + p
//   Done                  ... + (suffix_len-1)*P + p
//
// Everything is built in one call from a read-only oracle; failures decline
// (no value, nothing printed). The parallel expansion runs isolated on the
// caller's pool, so a caller holding a lock never has a stolen task wait on
// it; states are numbered in the same order either way.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/runtime_residual/bounded_code_oracle.hpp"
#include "zorvane/lexer/runtime_residual/oracle_analysis.hpp"
#include "zorvane/lexer/tokenizer/compressed_transition_segment.hpp"

namespace zorvane::lexer {

inline constexpr uint64_t kMaxFiniteMaskDenseStates = 8388608;

struct FiniteMaskLayout {
  uint64_t pattern_states = 0;
  uint64_t body_states = 0;
  uint64_t prefix_len = 0;
  uint64_t suffix_len = 0;
  uint64_t mask_max = 0;
  uint64_t body_base = 0;
  uint64_t completed_stride = 0;
  uint64_t suffix_base = 0;
  uint64_t done_base = 0;

  // The dense key of a coordinate whose count is already a label.
  std::optional<uint32_t> coordinate_local_state(const BoundedCodeOracleCoordinate& x) const;
};

struct FiniteMaskBodyTransition {
  uint32_t pattern_target = 0;
  uint32_t body_target = 0;  // 0: the code completed; 2^32-1: the body cannot go on
  uint8_t cls = 0;
  bool completes_code = false;
  bool enters_suffix = false;
};

struct FiniteMaskDfa {
  DFA dfa;  // one group, no byte transitions (they are in the segment)
  CompressedTransitionSegment segment;
  uint32_t start = 0;
  std::vector<uint32_t> dense_map;  // dense key -> state, 2^32-1 when never reached
};

std::optional<uint64_t> finite_mask_dense_state_count(const BoundedCodeIntersectionOracle& o,
                                                      uint64_t mask_max);
std::optional<FiniteMaskLayout> finite_mask_layout(const BoundedCodeIntersectionOracle& o,
                                                   uint64_t mask_max);
std::vector<FiniteMaskBodyTransition> finite_mask_body_row(
    const BoundedCodeIntersectionOracle& o, uint32_t pattern_state, uint32_t body_state,
    const ByteClasses& classes, const FiniteMaskClassTransitions& tables);

enum class FiniteMaskExpansion { Automatic, Sequential, Parallel };
std::optional<FiniteMaskDfa> finite_mask_dfa(
    const BoundedCodeIntersectionOracle& o, uint64_t mask_max,
    FiniteMaskExpansion expansion = FiniteMaskExpansion::Automatic);

class PreparedBoundedCodeMaskComponent {
 public:
  // The oracle with canonical automata; none when the construction declines.
  static std::optional<PreparedBoundedCodeMaskComponent> prepare(const Expr& expr);
  // The finite mask DFA with byte transitions and its start state, for
  // tokens of at most `max_token_bytes` bytes.
  std::optional<std::pair<DFA, uint32_t>> finish_for_vocab_conservative(uint64_t max_token_bytes) &&;
  std::optional<std::pair<DFA, uint32_t>> finish_with_crossed_boundaries(
      uint64_t crossed_boundaries, std::chrono::steady_clock::time_point started,
      double horizon_ms) &&;
  const BoundedCodeIntersectionOracle& oracle() const { return oracle_; }

 private:
  explicit PreparedBoundedCodeMaskComponent(BoundedCodeIntersectionOracle o)
      : oracle_(std::move(o)) {}
  BoundedCodeIntersectionOracle oracle_;
};

}  // namespace zorvane::lexer
