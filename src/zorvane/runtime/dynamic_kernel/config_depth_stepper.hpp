// The walk stepper over lexer configurations: the walk state of a trie depth
// is a many-branch state (lexer coordinates of the configuration table, walk
// parser-cache nodes, longest-match prune memories), stepped one byte at a
// time through the configuration transition table; matched terminals advance
// the parser through the walk parser cache. A token may end where some
// branch admits a token boundary. After every byte, branches that differ only
// in their parser node become one branch on the union of their stacks, so a
// depth holds at most one branch per (configuration, obligations), however
// many splits of the token reach it.
//
// Roots: one branch per (lexer state, plain stacks) of the state map, the
// stacks split by their disallowed-terminal accumulators, each accumulator
// entry (lexer state f, terminal t) becoming the prune memory "t must not
// complete from f on".
//
// A vocabulary with its own mask tokenizer is walked there, from the
// runtime states of the map's lexer states. `make` declines (none) only for a
// determinised mask tokenizer without a state map, or a constraint without a
// lexer. Errors latched by the table come back from `finish`.
//
// Ownership: owns the request's scan cache, table and parser cache, and one
// many-branch state per depth. Threads: one walk on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_branches.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_kernel.hpp"

namespace zorvane::runtime {
class Constraint;
class DynamicMaskVocab;
}  // namespace zorvane::runtime

namespace zorvane::runtime::dynamic_kernel {

class FullWalkParserCache;

// Unites the branches of `state` that differ only in their parser node into
// one branch on the union of their stacks (see config_depth_stepper.cpp).
void unite_split_branches(FullWalkManyState& state, FullWalkParserCache& cache);

class ConfigDepthStepper final : public DepthStepper {
 public:
  // Null when declined.
  [[nodiscard]] static Result<std::unique_ptr<ConfigDepthStepper>> make(
      const Constraint& constraint, const DynamicMaskVocab& vocab, const ParserStateMap& state_map,
      uint64_t generation);
  ~ConfigDepthStepper() override;

  [[nodiscard]] Result<bool> step(uint32_t depth, std::span<const uint8_t> label) override;
  void carry(uint32_t depth) override;
  uint64_t weight(uint32_t depth) const override;
  bool endpoint_allowed(uint32_t depth) override;
  // The table's latched error, if any (call once, after the walk).
  [[nodiscard]] Result<void> finish();

  struct Impl;

 private:
  explicit ConfigDepthStepper(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane::runtime::dynamic_kernel
