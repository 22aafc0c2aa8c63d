// K-bounded refinement of a flat view's states: two states that agree on
// everything observable (matched terminals, possible-future terminals,
// whether any transition exists) along every byte string of length at most
// k over the active bytes cannot be told apart by a token of at most k
// bytes. Also the canonical state map after every refinement depth from
// caller-given labels.
//
// Each iteration refines by sorting signatures or by hash interning; the
// choice (ZORVANE_MAX_LENGTH_REFINE_MODE, read once per process) never
// changes the partition. Buffers are owned per call; the label builds and
// sorts run on the data-parallel pool.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_statistic.hpp"

namespace zorvane::terminal_dwa::state::max_length {

using state_equivalence::max_length::ByteClasses;
using state_equivalence::max_length::Labels;
using state_equivalence::max_length::Presence;

enum class RefineMode : uint8_t { Sorted = 0, Interned = 1, Auto = 2 };
// "sorted" / "interned" (trimmed, any case); anything else Auto.
RefineMode parse_refine_mode(const char* value);
// Read once per process.
RefineMode refine_mode();
// Off when ZORVANE_MAX_LENGTH_SINGLETON_PRUNING, trimmed, is "0" or "false"
// in any case; read on every call.
bool singleton_pruning_enabled();

// For each query state, the smallest query state of its class after at most
// k iterations.
std::vector<size_t> find_state_equivalence_classes_kbounded(const equivalence::TokenizerView& view,
                                                            std::span<const uint32_t> query_states, uint64_t k,
                                                            equivalence::TerminalMask* active_terminals,
                                                            const Presence& relevant_bytes,
                                                            const ByteClasses& byte_classes,
                                                            std::string_view mode_label);

using CanonicalMap = std::shared_ptr<const std::vector<uint32_t>>;
// Entry d: each state mapped to the smallest state of its class after d
// iterations. Equal consecutive entries share one array.
std::vector<CanonicalMap> find_canonical_state_maps_by_depth_from_labels(const equivalence::TokenizerView& view,
                                                                         uint64_t max_depth,
                                                                         std::span<const uint32_t> initial_labels,
                                                                         const Presence& relevant_bytes,
                                                                         const ByteClasses& byte_classes);

struct FullCanonicalMapping {
  std::vector<uint32_t> class_sizes;
  std::vector<uint32_t> canonical;
  uint64_t singletons = 0;
};
FullCanonicalMapping build_full_canonical_mapping(std::span<const uint32_t> labels, uint32_t label_count);

Labels refine_once_interned(std::span<const uint32_t> initial, std::span<const uint32_t> current,
                            std::span<const uint32_t> active_table, size_t active);
// Sorting refinement that leaves states of one-state labels out of the sort.
Labels refine_once_sorted_monotone(std::span<const uint32_t> initial, std::span<const uint32_t> current,
                                   std::span<const uint32_t> class_sizes, std::span<const uint32_t> active_table,
                                   size_t active);

}  // namespace zorvane::terminal_dwa::state::max_length
