// The records of the terminal DWA families build and its small shared
// helpers.
//
// `TerminalDwaFamilies` is what the families driver hands to the compile
// pipeline: the merged L1 family (tokens that complete at most one terminal),
// the merged L2P family (tokens that cross terminal boundaries), a third slot
// the driver always leaves empty, and seven phase durations in milliseconds.
// `PartitionTerminalDwas` is the result of one vocabulary partition's build.
// Both are plain values, moved between owners.
//
// Readers of the environment here look the variables up on every call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "zorvane/artifact/mapped_artifact.hpp"
#include "zorvane/terminal_dwa/classify/terminal_coloring.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"
#include "zorvane/weighted_automata/terminal_automaton.hpp"

namespace zorvane::terminal_dwa::families {

// Seven durations in milliseconds, addressed by position: id map, terminal
// DWA, compaction, total, family merge and two more the builders fill.
using TerminalDwaPhaseProfile = std::array<double, 7>;
using l1::LocalIdMapTerminalDwa;
using classify::TerminalColoring;
using MappedTerminalAutomaton = artifact::MappedArtifact<weighted_automata::TerminalAutomaton>;

struct TerminalDwaFamilies {
  std::optional<MappedTerminalAutomaton> l1_family;
  std::optional<MappedTerminalAutomaton> l2p_family;
  std::optional<MappedTerminalAutomaton> extra_family;
  TerminalDwaPhaseProfile profile{};

  // The largest vocabulary token id that some present family maps; absent
  // when none maps any.
  std::optional<uint32_t> max_original_token_id() const;
  // The present families in slot order (l1, l2p, extra).
  std::vector<MappedTerminalAutomaton> into_vec() &&;
};

struct PartitionTerminalDwas {
  std::optional<LocalIdMapTerminalDwa> l1;
  std::optional<LocalIdMapTerminalDwa> l2p;
  // The L1 automaton of the tokens the L2P side splits off because they touch
  // a single terminal.
  std::optional<LocalIdMapTerminalDwa> split_l1;
  TerminalDwaPhaseProfile profile{};
};

// ZORVANE_PROFILE_COMPILE or ZORVANE_PROFILE_COMPILE_SUMMARY is present.
bool compile_profile_enabled();
// Serial fan-outs: macro parallelism is disabled, or compile profiling runs
// on a one-thread pool (so the per-item timings mean something).
bool compile_profile_uses_serial_partition_schedule();

namespace env_policy {
// On unless set to an off word: unset is on; trimmed, lower-cased "", "0",
// "no", "off" and "false" are off. Read on every call. `name` is a switch
// name from util::switches::names.
bool enabled(const char* name);
}  // namespace env_policy

}  // namespace zorvane::terminal_dwa::families
