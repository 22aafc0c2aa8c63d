// Compaction of the finite kernels' rows into token classes.
//
// A row describes one start configuration: per child of the trie root one
// profile (an interned list of runs of unique tokens that all reach one
// signature), preceded by a signature when the root itself holds a token
// (the empty token). Unique tokens whose columns (their signature under every
// row) are equal form one class; classes are numbered by their first token.
// Three exact methods give identical results: a dense table for small
// inputs, and two sweeps over the run boundaries (fingerprint, default, or
// hash-consed tree) whose cost follows the runs, not rows x tokens.
//
// Pure function of its arguments and three switches; a run outside the
// token range or a profile id outside the list unwinds as an internal
// invariant violation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zorvane::terminal_dwa::l1::projected {

// Unique tokens [start, end) all reach `signature` (never 0, never empty).
struct ProfileRun {
  uint32_t start;
  uint32_t end;
  uint32_t signature;
  bool operator==(const ProfileRun&) const = default;
};
using Profile = std::shared_ptr<const std::vector<ProfileRun>>;

struct CompactedRuns {
  std::vector<uint32_t> token_classes;          // per unique token
  std::vector<uint32_t> class_representatives;  // first unique token of each class
  // Per row, per class: the representative's signature; only when asked for.
  std::optional<std::vector<std::vector<uint32_t>>> class_rows;
  uint64_t run_events = 0;
  uint64_t referenced_runs = 0;
};

// `root_token` is the unique index of the empty token when the root holds
// one; then every row starts with that token's signature.
CompactedRuns finite_compact_runs(std::optional<uint32_t> root_token, const std::vector<std::vector<uint32_t>>& rows,
                                  const std::vector<Profile>& profiles, uint32_t token_count, bool build_rows);

}  // namespace zorvane::terminal_dwa::l1::projected
