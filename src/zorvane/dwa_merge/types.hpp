// The records the DWA merges pass between them and share with the terminal
// DWA builders: one partition's terminal DWA with the local id map its
// weights are stated in, and the seven phase timings of a build or merge.
//
// `LocalIdMapTerminalDwa` lives here, below the terminal DWA builders, so
// that the merge library can consume it and the families driver can link the
// merge library without a dependency cycle.
//
// Plain values, moved between owners; no locking.
#pragma once

#include <array>
#include <cstddef>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::dwa_merge {

// Seven durations in milliseconds, addressed by position. The merges write
// only the id-map, compaction and total slots and leave the others 0; the
// builders document their own use of the remaining slots.
using TerminalDwaPhaseProfile = std::array<double, 7>;

namespace profile_slot {
inline constexpr size_t kIdMapMs = 0;
inline constexpr size_t kCompactMs = 2;
inline constexpr size_t kTotalMs = 4;
}  // namespace profile_slot

// One partition's (or branch's) terminal DWA: labels are terminal ids and
// weights relate the partition's local TSIDs to its local token classes, both
// numbered by `id_map`.
struct LocalIdMapTerminalDwa {
  artifact::InternalIdMap id_map;
  weighted_automata::DWA dwa;
  // Never read by the merges.
  TerminalDwaPhaseProfile profile{};
};

}  // namespace zorvane::dwa_merge
