// The interval-trie collector: for every lexer state of a root list, which
// tokens of the ordered vocabulary may match which terminals, found in one
// depth-first walk of the ordered prefix tree. At each node the walk carries
// the lexer states still alive there and splits them into classes that
// behave identically on the whole subtree; each class gets one interval map.
// A tree edge contributes the terminals of the states it enters for the
// whole reachable range of the child; the child's class map adds the rest.
//
// Classes are numbered by first appearance in active-list order, so the
// result does not depend on the pool: a node with more than 3 children and
// at least ZORVANE_PM_PARALLEL_MIN_ACTIVE_STATES active states (default 512)
// may build its children in parallel, up to ZORVANE_PM_ROOT_PARALLEL_DEPTH
// levels (default 2), each worker with private interners and caches.
//
// Nothing reports errors; an index outside its table is a broken invariant
// of the caller's inputs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/compiler/possible_matches/driver/interval_map.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace zorvane::compiler::constraint_possible_matches {

struct IntervalTrieInputs {
  const vocab::VocabPrefixTreeNode* root = nullptr;
  std::span<const uint32_t> root_states;
  // When present, a successor state below its length is replaced by its entry.
  const std::vector<uint32_t>* canonical_map = nullptr;
  uint32_t num_states = 0;
  uint32_t num_terminals = 0;
  // Per lexer state: the terminals a token collects on entering it.
  const std::vector<std::vector<uint32_t>>* state_terminals = nullptr;
  // Per lexer state: bit 0 set = never followed into a child.
  const std::vector<uint8_t>* skip_flags = nullptr;
  const TransitionColumns* columns = nullptr;
  // Per lexer state: bytes on which a step comes back to the same state.
  const std::vector<lexer::U8Set>* unchanged_bytes = nullptr;
};

struct IntervalTrieCollection {
  NodeClasses classes;  // state_classes over all lexer states
  uint32_t class_count = 0;
  double elapsed_ms = 0;
};

IntervalTrieCollection collect_possible_matches_interval_trie_class_build_precomputed(
    const IntervalTrieInputs& inputs);

}  // namespace zorvane::compiler::constraint_possible_matches
