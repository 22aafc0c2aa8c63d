// Equivalence of two terminal DWAs that are each written over their own
// internal id map: do they accept exactly the same (word, tokenizer state,
// token) triples once both are read back in original ids?
//
// A symbolic phase walks the product of the two automata once, carrying per
// pair of states the set of joint (state, token) coordinates for which both
// automata are in that pair, and stops at the first set on which the final
// weights disagree. Only then a concrete phase runs one breadth-first search
// per coordinate (in coordinate order) for a shortest distinguishing word.
//
// Switches, read on every call: ZORVANE_PROFILE_L2P_TIMING exactly "1" prints
// the symbolic phase's time; ZORVANE_TI_DUMP_WITNESS exactly "1" writes both
// id maps, both automata and the witness trace to stderr.
//
// Both automata must be well formed (every target is a state of its own
// automaton). A difference without a concrete witness is a broken invariant.
// Everything lives for one call; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::artifact {
template <class T>
struct MappedArtifact;
}

namespace zorvane::terminal_dwa::l2p::terminal_dwa_equivalence {

// One joint coordinate: an original id with its class on each side
// (artifact::kUnmapped when absent on that side).
struct JointCoordinate {
  uint32_t original = 0;
  uint32_t left = 0;
  uint32_t right = 0;
  friend bool operator==(const JointCoordinate&, const JointCoordinate&) = default;
};

// One coordinate per distinct (left class, right class) pair, taken at its
// smallest original id; originals unmapped on both sides are skipped.
std::vector<JointCoordinate> coordinate_domain(std::span<const uint32_t> left, std::span<const uint32_t> right);

struct JointCoordinateDomain {
  std::vector<JointCoordinate> coordinates;
  std::vector<std::vector<uint32_t>> left_to_joint;   // left class -> joint ids, ascending
  std::vector<std::vector<uint32_t>> right_to_joint;  // right class -> joint ids, ascending

  static JointCoordinateDomain build(std::span<const uint32_t> left, std::span<const uint32_t> right);
};

struct MismatchWitness {
  uint32_t state = 0;  // original tokenizer state
  uint32_t token = 0;  // original token
  std::vector<int32_t> word;
  bool baseline_accepts = false;
  bool candidate_accepts = false;

  // "state=3 token=17 word=[4, 9] baseline_accepts=true candidate_accepts=false"
  std::string display() const;
};

// Nothing when equivalent, else the witness's display text.
std::optional<std::string> compare(const weighted_automata::DWA& baseline, const artifact::InternalIdMap& baseline_map,
                                   const weighted_automata::DWA& candidate,
                                   const artifact::InternalIdMap& candidate_map);
std::optional<std::string> compare(const artifact::MappedArtifact<weighted_automata::DWA>& baseline,
                                   const artifact::MappedArtifact<weighted_automata::DWA>& candidate);
std::optional<std::string> compare(const l1::LocalIdMapTerminalDwa& baseline, const l1::LocalIdMapTerminalDwa& candidate);

// The witness itself (the first coordinate pair, in coordinate order, with a
// distinguishing word, and a shortest such word), or nothing when equivalent.
std::optional<MismatchWitness> find_mismatch(const weighted_automata::DWA& baseline,
                                             const artifact::InternalIdMap& baseline_map,
                                             const weighted_automata::DWA& candidate,
                                             const artifact::InternalIdMap& candidate_map);

// Renderers of the witness dump.
std::string render_weight(const artifact::InternalIdMap& map, const weighted_automata::Weight& weight);
void render_id_map(std::string& out, const artifact::InternalIdMap& map);
void render_dwa(std::string& out, const weighted_automata::DWA& dwa, const artifact::InternalIdMap& map);
void render_trace(std::string& out, const char* side, const weighted_automata::DWA& dwa,
                  const artifact::InternalIdMap& map, const MismatchWitness& witness);

}  // namespace zorvane::terminal_dwa::l2p::terminal_dwa_equivalence
