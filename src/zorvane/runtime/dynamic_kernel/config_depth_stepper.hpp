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
#include "zorvane/runtime/dynamic_kernel/dynamic_nfa_scan_cache.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_branches.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_kernel.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::runtime {
class Constraint;
class DynamicMaskVocab;
}  // namespace zorvane::runtime

namespace zorvane::runtime::dynamic_kernel {

// Joins branches that differ only in their parser node into one branch on
// the union of their stacks (see the .cpp for why); applied after every
// many-branch byte step.
void unite_split_branches(FullWalkManyState& state, FullWalkParserCache& cache);

// The lexer the configuration walk steps for a constraint and vocabulary:
// the vocabulary's determinised or projected mask tokenizer when it has one,
// else the constraint's own; null when the walk declines.
const lexer::Tokenizer* config_walk_tokenizer(const Constraint& constraint, const DynamicMaskVocab& vocab);

// A configuration table (with its scan cache) that outlives one walk: the
// dense kernel keeps one per vocabulary between masks, so that interned
// configurations and their transition rows are computed once. Errors latched
// by the table stay latched; its owner drops it then. Never moves (held by
// pointer); one walk at a time.
struct ConfigWalkTable {
  // Null when the configuration walk would decline.
  static std::unique_ptr<ConfigWalkTable> make(const Constraint& constraint, const DynamicMaskVocab& vocab,
                                               uint64_t generation);
  ConfigWalkTable(const ConfigWalkTable&) = delete;
  ConfigWalkTable& operator=(const ConfigWalkTable&) = delete;

  const lexer::Tokenizer* tokenizer;
  DynamicNfaScanCache scan;
  std::optional<FullWalkConfigTransitions> table;

 private:
  ConfigWalkTable(const Constraint& constraint, const lexer::Tokenizer& walk, bool own, uint32_t horizon,
                  uint64_t generation);
};

class ConfigDepthStepper final : public DepthStepper {
 public:
  // Null when declined.
  [[nodiscard]] static Result<std::unique_ptr<ConfigDepthStepper>> make(
      const Constraint& constraint, const DynamicMaskVocab& vocab, const ParserStateMap& state_map,
      uint64_t generation);
  // The same roots over a shared table (null when declined, or when the
  // table was made for another walk tokenizer).
  [[nodiscard]] static Result<std::unique_ptr<ConfigDepthStepper>> make_over(
      const Constraint& constraint, const DynamicMaskVocab& vocab, const ParserStateMap& state_map,
      ConfigWalkTable& table);
  ~ConfigDepthStepper() override;

  [[nodiscard]] Result<bool> step(uint32_t depth, std::span<const uint8_t> label) override;
  void carry(uint32_t depth) override;
  uint64_t weight(uint32_t depth) const override;
  bool endpoint_allowed(uint32_t depth) override;
  // The table's latched error, if any (call once, after the walk).
  [[nodiscard]] Result<void> finish();

  // The pieces of the walk, for kernels that walk the trie their own way over
  // the same roots, table and parser cache (the dense kernel): the constraint,
  // the transition table (present until `finish`), the parser cache, the
  // lexer restart coordinate and the root state (depth 0).
  const Constraint& constraint() const;
  FullWalkConfigTransitions& table();
  FullWalkParserCache& parser_cache();
  uint32_t reset_state() const;
  const FullWalkManyState& root_state();
  // The exact source of a root coordinate: the state of the constraint's own
  // lexer it was made from, when exactly one state of the map made it.
  std::optional<uint32_t> exact_source(uint32_t coordinate) const;

  struct Impl;

 private:
  [[nodiscard]] static Result<std::unique_ptr<ConfigDepthStepper>> make_impl(
      const Constraint& constraint, const DynamicMaskVocab& vocab, const ParserStateMap& state_map,
      uint64_t generation, ConfigWalkTable* shared);
  explicit ConfigDepthStepper(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane::runtime::dynamic_kernel
