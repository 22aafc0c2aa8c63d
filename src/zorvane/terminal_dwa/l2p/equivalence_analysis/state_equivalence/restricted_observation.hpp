// Restricted-observation refinement: lexer states that no token of an L2P
// partition can tell apart by what it observes while being lexed (after
// every byte, the terminals just matched and the terminals still reachable;
// having no transition is itself an observation).
//
// `compute_state_map` refines a state map on the shared flat view, one
// representative state per block and one representative byte per byte class.
// `compute_state_map_raw` works on the raw tokenizer restricted to active
// terminals: states without a visible observation are one class and edges
// into them count as missing; it refines by Hopcroft over the sparse
// relevant edges, or by exact signature rounds when
// ZORVANE_RAW_RESTRICTED_SIGNATURE_REFINE is present.
//
// Everything runs on the calling thread; inputs are only read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_statistic.hpp"

namespace zorvane::terminal_dwa::state_equivalence::restricted_observation {

using artifact::ManyToOneIdMap;

struct RawRelevantEdges {
  std::vector<uint32_t> offsets;  // n + 1 entries; state s owns [offsets[s], offsets[s+1])
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> targets;
};

struct RawRestrictedObservationResult {
  ManyToOneIdMap state_map;
  std::vector<uint32_t> labels;
  std::vector<uint32_t> label_representatives;
  double labels_ms = 0;
  double refine_ms = 0;
  double certificate_ms = 0;
  size_t rounds = 0;
};

ManyToOneIdMap compute_state_map(const equivalence::TokenizerView& view, const max_length::Presence& relevant_bytes,
                                 const ManyToOneIdMap* current_map, const max_length::ByteClasses* byte_classes,
                                 bool include_start_observation);

std::optional<RawRestrictedObservationResult> compute_state_map_raw(
    const lexer::Tokenizer& tokenizer, std::span<const uint32_t> transitions, std::span<const bool> active_terminals,
    const max_length::Presence& relevant_bytes,
    std::optional<std::pair<std::span<const uint32_t>, std::span<const uint32_t>>> precomputed_labels);

std::vector<uint32_t> hopcroft_refine_sparse(std::span<const uint32_t> initial_classes, size_t n,
                                             const RawRelevantEdges& edges);
// Nothing for malformed edge arrays.
std::optional<std::vector<uint32_t>> hopcroft_refine_sparse_edges(std::span<const uint32_t> initial_classes, size_t n,
                                                                  std::vector<uint32_t> offsets,
                                                                  std::vector<uint8_t> bytes,
                                                                  std::vector<uint32_t> targets);

bool same_sparse_signature(uint32_t a, uint32_t b, std::span<const uint32_t> classes, const RawRelevantEdges& edges);
bool same_candidate_partition(std::span<const uint32_t> first, std::span<const uint32_t> second);
ManyToOneIdMap map_from_raw_classes(std::span<const uint32_t> classes);

}  // namespace zorvane::terminal_dwa::state_equivalence::restricted_observation
