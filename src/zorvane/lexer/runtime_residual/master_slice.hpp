// Master-slice artifacts: what a residual runtime with a bounded-code oracle
// precomputes for the dynamic mask engine's slice questions, and their
// stored form.
//
//  - the atom key: the 64-bit multiply-rotate hash of a slice atom, under
//    which the runtime's atom caches and the stored records file entries;
//  - `CompactResidualDfaArtifact`: an epsilon-free DFA of at most 65535
//    states as row offsets, bytes and 16-bit targets, one group;
//  - `VirtualResidualMasterSliceArtifact`: a snapshot of one runtime's
//    body-boundary future table, atom caches and oracle core.
//
// Stored order is the declaration order below (record encoding). A snapshot
// writes cache entries sorted by key, so equal runtimes save equal bytes.
// A restore checks the artifact against the runtime's whole oracle core and
// changes nothing when any check fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/lexer/runtime_residual/bounded_code_oracle.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::lexer {

class DFA;

uint64_t slice_atom_key(const SliceAtom& atom);

struct CompactResidualDfaArtifact {
  uint32_t state_count = 0;
  std::vector<uint32_t> row_offsets;
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> targets;
  std::vector<uint64_t> accepting_words;
  std::vector<uint64_t> future_words;
  U8Set byte_set;

  // None for epsilon edges, more than 65535 states or a target above 65535.
  static std::optional<CompactResidualDfaArtifact> from_dfa(const DFA& dfa);
  // None unless every offset, byte order and target checks out.
  std::optional<DFA> into_dfa() const;

  friend bool operator==(const CompactResidualDfaArtifact&,
                         const CompactResidualDfaArtifact&) = default;
};

struct VirtualResidualMasterSliceArtifact {
  struct PatternTarget {
    uint64_t key = 0;
    uint32_t pattern_state = 0;
    std::optional<std::vector<uint64_t>> words;
    friend bool operator==(const PatternTarget&, const PatternTarget&) = default;
  };

  uint32_t terminal = 0;
  uint32_t root_state = 0;
  CompactResidualDfaArtifact pattern;
  CompactResidualDfaArtifact body;
  std::vector<bool> body_productive;
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> suffix;
  uint64_t min = 0;
  uint64_t max = 0;
  BitSet suffix_accepting;
  uint32_t pattern_states = 0;
  uint32_t rows = 0;
  std::vector<uint64_t> words;
  std::vector<std::pair<uint64_t, bool>> body_exact;
  std::vector<PatternTarget> pattern_targets;

  friend bool operator==(const VirtualResidualMasterSliceArtifact&,
                         const VirtualResidualMasterSliceArtifact&) = default;
};

// A reduced oracle (no relation powers; completion rows on demand) rebuilt
// from a snapshot alone. Crossing bounds (min > max) are read back.
std::optional<BoundedCodeIntersectionOracle> compact_liveness_oracle_from_master_slice_artifact(
    const VirtualResidualMasterSliceArtifact& artifact);

// A u64 count, then each artifact.
void write_master_slice_artifacts(util::RecordWriter& w,
                                  std::span<const VirtualResidualMasterSliceArtifact> artifacts);
// Throws util::DecodeError on malformed input.
std::vector<VirtualResidualMasterSliceArtifact> read_master_slice_artifacts(util::RecordReader& r);

}  // namespace zorvane::lexer
