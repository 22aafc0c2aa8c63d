// Small operations of the static compile on terminal DWA families and
// possible matches: the common id map of the families, their restoration
// after reconciliation (presence flags: bit 0 L1, bit 8 L2P, bit 16
// special-token), their interned range counts, the one-state special-token
// family and the compacted id map of the possible matches.
//
// Failures are broken invariants with the fixed texts named below. Pure
// functions of their inputs; no threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/artifact/mapped_artifact.hpp"
#include "zorvane/compiler/static_road/producers.hpp"
#include "zorvane/runtime/constraint/constraint_parts.hpp"
#include "zorvane/terminal_dwa/families/types.hpp"

namespace zorvane::compiler::static_road {

using terminal_dwa::families::MappedTerminalAutomaton;

inline constexpr uint32_t kL1Present = 1u << 0;
inline constexpr uint32_t kL2pPresent = 1u << 8;
inline constexpr uint32_t kSpecialPresent = 1u << 16;

uint32_t family_presence_flags(const TerminalDwaFamilies& families);

// The id map of the first present family (L1, L2P, special) refined by the
// others'. "terminal families are non-empty when parser construction starts"
// when none is present.
artifact::InternalIdMap common_terminal_family_id_map(const TerminalDwaFamilies& families);

// Gives each reconciled automaton its slot back: "L1 terminal family missing
// after reconciliation", "L2P terminal family missing after reconciliation",
// "special-token terminal family missing after reconciliation", "unexpected
// extra terminal family after reconciliation".
TerminalDwaFamilies restore_terminal_dwa_families(
    const artifact::MappedArtifact<std::vector<weighted_automata::TerminalAutomaton>>& reconciled, uint32_t flags);

// Stored token ranges (the two counts summed) over distinct weights.
uint64_t interned_range_count(std::span<const weight::Weight* const> refs);
uint64_t terminal_family_interned_range_count(const TerminalDwaFamilies& families);
uint64_t interned_range_count_for_artifact(const MappedPossibleMatches& table);
uint64_t joint_interned_range_count_for_artifacts(const MappedParser& parser, const MappedPossibleMatches& table);
uint64_t terminal_family_joint_interned_range_count(const TerminalDwaFamilies& families,
                                                    const MappedPossibleMatches& table);

// The special-token family: one state, initial and final with the full
// weight, one self-loop per special terminal weighted by its token's
// internal id; nullopt without special terminals. `specials` sorted by
// (token id, terminal id).
std::optional<MappedTerminalAutomaton> special_token_family(std::span<const runtime::SpecialTokenTerminal> specials,
                                                            uint32_t tokenizer_states);

// The possible matches' id map as the finalisation will see it (compacted
// unless ZORVANE_COMPACT_POSSIBLE_MATCHES_BEFORE_RECONCILE is off).
artifact::InternalIdMap compacted_possible_matches_id_map(const PossibleMatchesResult& possible_matches);

}  // namespace zorvane::compiler::static_road
