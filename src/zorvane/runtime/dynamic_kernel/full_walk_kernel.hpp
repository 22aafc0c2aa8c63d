// The full walk of the vocabulary trie: one depth-first pass over the trie's
// walk edges that keeps, per depth, the walk state reached by the bytes of
// the current path, steps it by each edge's label, skips every subtree whose
// state died and writes the mask negatively (the output starts as every
// original token of the vocabulary and loses the tokens of dead subtrees).
//
// The walk is generic over a `DepthStepper`, which owns the per-depth states:
// `step(d, label)` advances the state of depth d by the label into depth
// d + 1 and says whether it is still alive. With the commit engine as the
// stepper the walk is exact by construction: a token is allowed exactly when
// committing its bytes succeeds, because a byte commit is compositional
// (committing a then b equals committing ab) and a dead state stays dead.
//
// Work ceiling: every stepped label byte costs the stepper's weight of the
// parent state (at least 1); past 5,000,000 units the walk ends with
// "zorvane_dynamic mask generation exceeded its work ceiling", so no state
// can make a decoding step walk without bound. A stepper that says its work
// is not bounded (`work_bounded`) is still counted but never stopped.
//
// Output indices: every original token id taken from the vocabulary's tables
// is checked against the output length before a bit is written (the tables
// may come from saved files).
//
// Threads: one call on the caller's thread; the stepper is used exclusively.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "zorvane/error/error.hpp"

namespace zorvane::runtime {
class DynamicMaskVocab;
struct DynamicMaskTrie;
}  // namespace zorvane::runtime

namespace zorvane::runtime::dynamic_kernel {

inline constexpr uint64_t kFullWalkWorkCeiling = 5'000'000;
inline constexpr const char* kWorkCeilingMessage =
    "zorvane_dynamic mask generation exceeded its work ceiling";

class DepthStepper {
 public:
  virtual ~DepthStepper() = default;
  // Advances the state held at `depth` by `label` into `depth + 1`. false:
  // the state died (depth + 1 is then unspecified). An error ends the walk.
  [[nodiscard]] virtual Result<bool> step(uint32_t depth,
                                          std::span<const uint8_t> label) = 0;
  // Copies the state of `depth` into `depth + 1` (an edge with an empty label).
  virtual void carry(uint32_t depth) = 0;
  // Work units one label byte costs from the state at `depth` (>= 1).
  virtual uint64_t weight(uint32_t depth) const = 0;
  // Whether a token may end in the (live) state at `depth`; a state that is
  // alive but cannot end a token here keeps its subtree and loses only the
  // node's own tokens.
  virtual bool endpoint_allowed(uint32_t /*depth*/) { return true; }
  // Whether the walk's work ceiling applies. Steppers whose every byte is a
  // fixed number of table loads and whose branch count is bounded by their
  // lexer states may walk without it.
  virtual bool work_bounded() const { return true; }
};

struct FullWalkStats {
  uint64_t edges_stepped = 0;
  uint64_t dead_subtrees = 0;
  uint64_t work = 0;
};

// Walks the vocabulary's main trie from the stepper's depth-0 state and
// writes the mask into `out` (negative mode: seeded with all original
// tokens). The root's own tokens (empty bytes) are kept only when
// `empty_token_allowed`. The stepper must hold the root state at depth 0.
// Errors: the stepper's errors, the work ceiling.
[[nodiscard]] Result<void> full_walk_negative(const DynamicMaskVocab& vocab,
                                              DepthStepper& stepper,
                                              bool empty_token_allowed,
                                              std::span<uint32_t> out,
                                              FullWalkStats* stats = nullptr);

// Helpers on the token mask layout: set/clear the bit of original token t
// when its word lies inside `out` (ids outside are ignored, never written).
inline void mask_set_token(std::span<uint32_t> out, uint32_t t) {
  if (t / 32 < out.size()) out[t / 32] |= 1u << (t % 32);
}
inline void mask_clear_token(std::span<uint32_t> out, uint32_t t) {
  if (t / 32 < out.size()) out[t / 32] &= ~(1u << (t % 32));
}

}  // namespace zorvane::runtime::dynamic_kernel
