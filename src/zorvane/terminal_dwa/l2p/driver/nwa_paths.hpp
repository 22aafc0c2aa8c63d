// The terminal NWA, determinisation and minimisation of one L2P build, after
// the equivalence analysis has fixed the partition's id map: seed the NWA
// (state 0 final with the full weight, state 1 the start), fill it by the
// trie walk, run the post-processing passes (and, for scoped builds, the
// crossing filter), then determinise (depth-2 road for shallow automata) and
// minimise, with the optional token-deterministic pre-minimisation of large
// "p0" automata.
//
// Failures of the called steps unwind as internal invariant failures with
// this module's messages followed by the step's error text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/terminal_dwa/l2p/driver/l2p_branch.hpp"
#include "zorvane/terminal_dwa/l2p/nwa_builder/build_profile.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::terminal_dwa::l2p {

struct NwaBuildRecord {
  weighted_automata::DWA dwa;
  nwa_builder::TerminalDwaBuildProfile walk;
  size_t unique_tokens = 0;
  // NWA states after the walk and after each of the four passes.
  std::vector<size_t> nwa_states;
  bool preminimized = false;
  double vocab_tree_ms = 0;
  double possible_matches_ms = 0;
  double seed_ms = 0;
  double terminal_nwa_build_ms = 0;
  double always_allowed_ms = 0;
  double collapse_ms = 0;
  double disallowed_ms = 0;
  double prune_ms = 0;
  double canonicalize_ms = 0;
  double crossing_filter_ms = 0;
  double determinize_ms = 0;
  double minimize_ms = 0;

  double postprocess_ms() const { return always_allowed_ms + collapse_ms + disallowed_ms + prune_ms + canonicalize_ms; }
};

struct NwaBuildContext {
  const L2pBranchInputs* inputs = nullptr;
  const artifact::InternalIdMap* id_map = nullptr;
  const equivalence::DisallowedFollows* effective_follows = nullptr;
  // The terminal mask handed to the NWA builder.
  std::span<const uint8_t> nwa_mask;
  size_t active_count = 0;
};

// Absent when no internal token class has bytes in the vocabulary.
std::optional<NwaBuildRecord> build_terminal_dwa_from_id_map(const NwaBuildContext& context);

// The representative bytes of every internal token class, in class order
// (a representative missing from the vocabulary gives no entry).
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> unique_tokens_of(const artifact::InternalIdMap& id_map,
                                                                        const vocab::Vocab& vocab);

// Whether the token-deterministic pre-minimisation runs for an NWA of this
// shape (the environment switch is read by the caller).
bool preminimize_applies(std::string_view label, std::optional<size_t> depth, size_t nwa_states, size_t active_count);

// Whether the native boundary determinisation is tried: only for the
// boundary identity refinement's crossing builds of depth above 2, with
// ZORVANE_BOUNDARY_NATIVE_TERMINAL_ALGEBRA on (unset is on) and
// ZORVANE_SKIP_L2P_MINIMIZE unset. ZORVANE_VALIDATE_BOUNDARY_NATIVE_TERMINAL_ALGEBRA
// compares it with the ordinary road.
bool native_boundary_road_applies(std::string_view label, bool has_ownership, bool preminimized,
                                  std::optional<size_t> depth);

}  // namespace zorvane::terminal_dwa::l2p
