// Merging per-partition terminal DWAs onto one global id map.
//
// Every vocabulary partition builds its terminal DWA over local ids; the
// merge restates all of them over the global id map (global_id_map.hpp,
// weight_remap.hpp) and unites them into one automaton whose weight of every
// terminal word is the union of the inputs' weights, read through the global
// map. Three roads:
//   immediate  every input is immediate (start --label--> one accepting
//              state): one union of remapped weights per label, two states;
//   direct     no token is mapped by two inputs: a product over tuples of
//              input states, no determinisation;
//   generic    otherwise: one NWA of all remapped inputs, determinised.
// After the direct or generic road the result may be minimised and
// compacted (ZORVANE_MINIMIZE_MERGED_TERMINAL_DWA and
// ZORVANE_COMPACT_MERGED_TERMINAL_DWA; default on for the generic road, off
// for the direct one).
//
// One input comes back unchanged with an all-zero profile. Broken invariants
// (no input, a cyclic union, index failures) unwind with fixed messages.
// Profile lines go to standard error when ZORVANE_PROFILE_COMPILE or
// ZORVANE_PROFILE_COMPILE_SUMMARY is present.
//
// Runs on the calling thread; starts no threads and takes no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/artifact/mapped_artifact.hpp"
#include "zorvane/dwa_merge/global_id_map.hpp"
#include "zorvane/dwa_merge/types.hpp"
#include "zorvane/weighted_automata/terminal_automaton.hpp"

namespace zorvane::dwa_merge {

using weighted_automata::DWA;
using weighted_automata::Label;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;

using MergedTerminalDwa = std::pair<artifact::MappedArtifact<DWA>, TerminalDwaPhaseProfile>;
using MergedTerminalAutomaton =
    std::pair<artifact::MappedArtifact<TerminalAutomaton>, TerminalDwaPhaseProfile>;

// ---- the terminal DWA merge ----
MergedTerminalDwa merge_id_maps_and_terminal_dwas(std::vector<LocalIdMapTerminalDwa> inputs,
                                                  uint64_t tokenizer_state_count,
                                                  uint32_t largest_token_id);
// The caller guarantees that no original token is mapped by two inputs.
MergedTerminalDwa merge_id_maps_and_terminal_dwas_proven_disjoint(
    std::vector<LocalIdMapTerminalDwa> inputs, uint64_t tokenizer_state_count,
    uint32_t largest_token_id);
MergedTerminalDwa merge_id_maps_and_terminal_dwas_impl(std::vector<LocalIdMapTerminalDwa> inputs,
                                                       uint64_t tokenizer_state_count,
                                                       uint32_t largest_token_id, bool proven);

// ---- plain merges (always minimised and compacted) ----
MergedTerminalDwa merge_local_id_maps_and_terminal_dwas(std::vector<LocalIdMapTerminalDwa> inputs,
                                                        uint64_t tokenizer_state_count,
                                                        uint32_t largest_token_id);
artifact::MappedArtifact<DWA> merge_mapped_dwas(std::vector<artifact::MappedArtifact<DWA>> inputs,
                                                uint64_t tokenizer_state_count,
                                                uint32_t largest_token_id);

// ---- the token-deterministic NWA merge (partitions with disjoint tokens) ----
// Nothing for fewer than two inputs, and (unless proven) when two inputs map
// one token. The result's NWA has one start state fusing the inputs' starts.
std::optional<MergedTerminalAutomaton> try_merge_id_maps_and_token_deterministic_nwa(
    std::span<const LocalIdMapTerminalDwa> inputs, uint64_t tokenizer_state_count,
    uint32_t largest_token_id);
std::optional<MergedTerminalAutomaton> try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(
    std::span<const LocalIdMapTerminalDwa> inputs, uint64_t tokenizer_state_count,
    uint32_t largest_token_id);
std::optional<MergedTerminalAutomaton> try_merge_id_maps_and_token_deterministic_nwa_impl(
    std::span<const LocalIdMapTerminalDwa> inputs, uint64_t tokenizer_state_count,
    uint32_t largest_token_id, bool proven);

// ---- services shared by the merges ----
// Unset (or not valid text): `default_on`; trimmed empty, "0" or "false" (any
// case): off; anything else on. Read on every call.
bool merged_terminal_dwa_phase_enabled(std::string_view variable, bool default_on);

bool inputs_have_disjoint_token_domains(std::span<const LocalIdMapTerminalDwa> inputs,
                                        uint32_t largest_token_id);

LocalToGlobalMap build_local_to_global_tsid_map(const LocalIdMapTerminalDwa& input,
                                                const InternalIdMap& global);
LocalToGlobalMap build_local_to_global_token_map(const LocalIdMapTerminalDwa& input,
                                                 const std::vector<uint32_t>& global_token_original_to_internal);
// One-element lists from a one-to-one array (kUnmapped -> empty list).
LocalToGlobalMap build_direct_local_to_global_token_map(const std::vector<uint32_t>& one_to_one);

struct ImmediateEdge {
  Label label;
  Weight weight;
};
// The edges of an immediate DWA (two states, start -> accepting on
// non-negative labels, each weight cut to the accepting state's final
// weight), ascending by label; nothing for any other DWA.
std::optional<std::vector<ImmediateEdge>> immediate_dwa_accepting_edges(const DWA& dwa);

// Remapped NWA union of the inputs, determinised: the reference of the
// merges' assertions.
DWA generic_global_union_determinization(std::span<const LocalIdMapTerminalDwa> inputs,
                                         const InternalIdMap& global,
                                         const OneToOneTokenArrays* one_to_one);

// The disjoint-token-domain union over the global map, or nothing when some
// token is mapped by two inputs.
std::optional<DWA> try_merge_disjoint_token_domain_dwas(std::span<const LocalIdMapTerminalDwa> inputs,
                                                        const InternalIdMap& global,
                                                        const OneToOneTokenArrays* one_to_one,
                                                        uint32_t largest_token_id);

}  // namespace zorvane::dwa_merge
