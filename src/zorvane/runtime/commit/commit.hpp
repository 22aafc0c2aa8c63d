// The commit engine's entry points: advance a parser state map by one
// vocabulary token or by a byte string.
//
// A token commit finds the token's bytes, commits them (a failed byte commit
// empties the map instead of failing), joins what the token's special-token
// terminal yields, and fails with "commit rejected: no valid parser states
// remain" when nothing survives. A byte commit expands runtime product
// states, runs the path cascade (fast paths may decline; the general
// full-width path never does) and folds product states back, piece by piece
// for inputs longer than kCommitPieceBytes.
// Neither touches a state's generation counter or mask cache; the state's
// entry points finish every commit with their generation step.
// Outcome: success, or a State Error (the state passes it on unchanged).
// On failure the map is left as the failing step left it (possibly empty).
// Threads: the caller's; map and buffers exclusive, constraint shared.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/runtime/commit/commit_buffers.hpp"
#include "zorvane/runtime/commit/commit_profile.hpp"
#include "zorvane/runtime/commit/end_state_admission.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/commit/token_bytes.hpp"

namespace zorvane::runtime::commit {

inline constexpr const char* kCommitRejected = "commit rejected: no valid parser states remain";

using CommitResult = Result<void>;

CommitResult commit_token_impl(const Constraint& constraint, ParserStateMap& state_map,
                               CommitBuffers& buffers, uint32_t token);
// The longest piece a byte commit hands to the path cascade at once; longer
// inputs are committed piece after piece (same result, cost linear in the
// input for a bounded parse).
inline constexpr size_t kCommitPieceBytes = 256;

CommitResult commit_bytes_impl(const Constraint& constraint, ParserStateMap& state_map,
                               std::string_view bytes, CommitBuffers& buffers);
// One piece of a byte commit: product expansion, the path cascade, the
// residual-runtime liveness prune and the product fold.
CommitResult commit_bytes_piece(const Constraint& constraint, ParserStateMap& state_map,
                                std::string_view bytes, CommitBuffers& buffers);
// The path cascade (called by commit_bytes_impl).
CommitResult commit_bytes_impl_inner(const Constraint& constraint, ParserStateMap& state_map,
                                     std::string_view bytes, CommitBuffers& buffers);
// The profiled twin of the cascade; with `per_advance` given, every parser
// advance is recorded there. Fast paths are tried only when allowed.
Result<CommitProfile> commit_bytes_impl_profiled_inner(
    const Constraint& constraint, ParserStateMap& state_map, std::string_view bytes,
    std::vector<PerAdvanceEntry>* per_advance, bool allow_fast_paths);

}  // namespace zorvane::runtime::commit
