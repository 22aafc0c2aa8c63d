// State maps of a lexer with epsilon edges, found by comparing
// configurations: every candidate block (a class of the current map) stands
// for the projected epsilon closure of its representative; two blocks stay
// together when their configurations observe the same terminals and, byte by
// byte, lead to configurations whose raw states lie in the same classes.
// Blocks are only ever merged, never split, so a sound current map stays
// sound.
//
// Bounded mode runs Moore rounds (at most `max_rounds`); unbounded mode
// builds a sparse powerset and refines it to the fixed point with a
// Hopcroft-style worklist. Both also run from a powerset the caller built.
//
// Broken invariants (ids outside their tables, a representative the powerset
// omits) unwind as internal invariant failures. Single-threaded, reads its
// inputs only; several partitions may run it on different threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_statistic.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/config.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {

using artifact::ManyToOneIdMap;

inline constexpr size_t kNoBlock = static_cast<size_t>(-1);

struct CandidatePartition {
  std::vector<std::vector<uint32_t>> blocks;
  std::vector<size_t> representatives;  // first member of each block
  std::vector<size_t> block_of_state;   // one per raw state
};

// The current map's classes in order (members below `num_states` not yet
// claimed, in list order), then every remaining state alone, ascending.
CandidatePartition candidate_partition(uint32_t num_states, const ManyToOneIdMap* current_map);

// The active states of `config` (all without the vector), ascending, unique.
Config project_raw_config(std::span<const uint32_t> config, const std::vector<bool>* active_raw_states);

// 2W words (W = ceil(terminals / 64)): matched terminals, then possible
// future terminals, each kept to the mask when given.
std::vector<uint64_t> observation_words(const lexer::Tokenizer& tokenizer, std::span<const uint32_t> config,
                                        const std::vector<bool>* active_terminals);

// The two class vectors describe the same partition.
bool same_partition(std::span<const uint32_t> first, std::span<const uint32_t> second);

// Classes numbered by first appearance over the blocks; a class is
// represented by its first block's representative.
ManyToOneIdMap build_state_map(const std::vector<std::vector<uint32_t>>& blocks,
                               std::span<const size_t> representatives, std::span<const uint32_t> classes,
                               uint32_t num_states);

ManyToOneIdMap compute_state_map(const lexer::Tokenizer& tokenizer, const max_length::MaxLengthStatistic& statistic,
                                 const std::vector<bool>* active_terminals, const ManyToOneIdMap* current_map,
                                 bool bounded, size_t max_rounds);

// A powerset the caller built: per raw state its configuration, the
// configurations, their initial classes and their byte-labelled edge rows.
struct PrebuiltSparsePowerset {
  std::vector<uint32_t> config_by_raw_state;
  ConfigList configurations;
  std::vector<uint32_t> output_class_by_config;
  std::vector<uint32_t> edge_offsets;
  std::vector<std::pair<uint8_t, uint32_t>> edges;
};

using SparseEdges = std::span<const std::pair<uint8_t, uint32_t>>;

// Coarsest refinement of the initial classes in which the blocks of a class
// have equal worklist signatures. Surviving classes keep their ids; new ones
// count up from the largest initial id + 1.
std::vector<uint32_t> refine_prebuilt_sparse_powerset_worklist(
    std::span<const uint32_t> initial_classes, std::span<const uint32_t> block_configs,
    const ConfigList& configurations, std::span<const size_t> block_of_state,
    const std::vector<bool>* active_raw_states, std::span<const uint32_t> edge_offsets, SparseEdges edges);

// For every configuration: the distinct blocks of its active raw states.
std::vector<std::vector<uint32_t>> prebuilt_candidate_target_sets(const ConfigList& configurations,
                                                                  std::span<const size_t> block_of_state,
                                                                  const std::vector<bool>* active_raw_states);

std::vector<uint32_t> prebuilt_candidate_signature(size_t block, std::span<const uint32_t> classes,
                                                   std::span<const uint32_t> block_configs,
                                                   const std::vector<std::vector<uint32_t>>& target_sets,
                                                   std::span<const uint32_t> edge_offsets, SparseEdges edges);

ManyToOneIdMap compute_state_map_from_prebuilt_sparse_powerset(const lexer::Tokenizer& tokenizer,
                                                              const ManyToOneIdMap* current_map, bool bounded,
                                                              size_t max_rounds, const PrebuiltSparsePowerset& powerset,
                                                              const std::vector<bool>* active_raw_states);

}  // namespace zorvane::terminal_dwa::state_equivalence::nfa
