#include "zorvane/runtime/commit/commit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "zorvane/runtime/commit/full_width.hpp"
#include "zorvane/runtime/commit/parser_advance.hpp"
#include "zorvane/runtime/commit/runtime_products.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/commit/special_tokens.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::commit {

namespace {

using Clock = std::chrono::steady_clock;

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool debug_commit_path() { return util::switches::debug_commit_path(); }

void print_commit_input(const ParserStateMap& map) {
  std::string pairs = "[";
  for (size_t i = 0; i < map.size(); ++i) {
    if (i > 0) pairs += ", ";
    pairs += fmt::format("({}, {})", map[i].first, map[i].second.path_count_at_most(17));
  }
  pairs += "]";
  std::fputs(fmt::format("[zorvane/debug][commit_input] entries={} keys_paths={}\n", map.size(), pairs).c_str(),
             stderr);
}

}  // namespace

CommitResult commit_token_impl(const Constraint& constraint, ParserStateMap& state_map,
                               CommitBuffers& buffers, uint32_t token) {
  const std::optional<ByteSpan> bytes = token_bytes_for_id(constraint, token);
  const bool special_road = token_has_special_road(constraint, token);
  if (!bytes && !special_road) {
    return std::unexpected(Error::state(
        fmt::format("commit_token: token_id {} not in vocabulary or special-token terminals", token)));
  }
  expand_runtime_product_states(constraint, state_map);
  std::optional<ParserGss> special;
  if (special_road) special = advance_special_token_paths(constraint, state_map, token);
  if (!bytes) {
    state_map.clear();
  } else if (bytes->empty() && constraint.runtime_backend == ConstraintRuntimeBackend::Dynamic) {
    // An empty token commits nothing under the dynamic mask engine: only its
    // special-token reading can survive.
    state_map.clear();
  } else {
    const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!commit_bytes_impl(constraint, state_map, view, buffers)) {
      state_map.clear();
      buffers.reset_all();
    }
  }
  if (auto merged = merge_special_token_paths(constraint, state_map, std::move(special)); !merged) {
    return merged;
  }
  maybe_normalize_lookahead_invariant_reductions(constraint, state_map);
  coalesce_uniform_runtime_source_states(constraint, state_map);
  if (state_map.empty()) return std::unexpected(Error::state(kCommitRejected));
  return {};
}

CommitResult commit_bytes_impl(const Constraint& constraint, ParserStateMap& state_map,
                               std::string_view bytes, CommitBuffers& buffers) {
  // A long input is committed in pieces of at most kCommitPieceBytes, each
  // exactly as a separate call would commit it. In one pass the general path
  // lexes from every queued offset to the end of the input (a terminal that
  // can run on, as a long string's, is scanned again from every chunk) and
  // keeps its work buffers for the whole input; pieces bound both by the
  // piece size, so one call costs what the same bytes cost in pieces. The
  // map between pieces carries everything a later byte needs (lexer states
  // and the disallowed-terminal accumulators), as between token commits.
  while (bytes.size() > kCommitPieceBytes) {
    if (auto r = commit_bytes_piece(constraint, state_map, bytes.substr(0, kCommitPieceBytes), buffers); !r) {
      return r;
    }
    bytes.remove_prefix(kCommitPieceBytes);
  }
  return commit_bytes_piece(constraint, state_map, bytes, buffers);
}

CommitResult commit_bytes_piece(const Constraint& constraint, ParserStateMap& state_map,
                                std::string_view bytes, CommitBuffers& buffers) {
  expand_runtime_product_states(constraint, state_map);
  if (auto r = commit_bytes_impl_inner(constraint, state_map, bytes, buffers); !r) return r;
  // A residual runtime steps by pattern and count without looking ahead, so
  // it can be left in a state that can never complete its terminal: such
  // entries are dropped, or a commit past a giant's bound would succeed.
  if (constraint.tokenizer && !constraint.tokenizer->virtual_residuals().empty()) {
    std::vector<uint32_t> dead;
    for (const auto& [s, gss] : state_map) {
      auto live = exact_runtime_tokenizer_state_has_future(constraint, s);
      if (!live) return std::unexpected(live.error());
      if (!*live) dead.push_back(s);
    }
    if (!dead.empty()) {
      std::sort(dead.begin(), dead.end());
      state_map.retain([&](uint32_t s, const ParserGss&) { return !std::binary_search(dead.begin(), dead.end(), s); });
      if (state_map.empty()) return std::unexpected(Error::state(kCommitRejected));
    }
  }
  coalesce_uniform_runtime_source_states(constraint, state_map);
  return {};
}

CommitResult commit_bytes_impl_inner(const Constraint& constraint, ParserStateMap& state_map,
                                     std::string_view bytes, CommitBuffers& buffers) {
  if (bytes.empty()) return {};
  if (debug_commit_path()) print_commit_input(state_map);
  // Computing the control test needs the retained table (LR guard).
  (void)parser_has_controls(constraint);
  if (state_map.size() <= 1) buffers.admission_cache().clear();
  state_map.normalize_duplicate_keys();
  // The lexer-only, linear, flat-frontier and queue paths do not exist in
  // this build (they would decline); the short full-width path serves small
  // maps whose bytes complete at most one terminal, the general path the rest.
  switch (commit_short_full_width(constraint, state_map, as_bytes(bytes), buffers)) {
    case ShortPathOutcome::kCommitted: return {};
    case ShortPathOutcome::kFailed: return std::unexpected(Error::state(kCommitRejected));
    case ShortPathOutcome::kDeclined: break;
  }
  return commit_full_width(constraint, state_map, as_bytes(bytes), buffers);
}

Result<CommitProfile> commit_bytes_impl_profiled_inner(
    const Constraint& constraint, ParserStateMap& state_map, std::string_view bytes,
    std::vector<PerAdvanceEntry>* per_advance, bool allow_fast_paths) {
  (void)allow_fast_paths;  // no fast path exists yet; all would decline
  state_map.normalize_duplicate_keys();
  const auto start = Clock::now();
  CommitProfile profile;
  profile.n_tokenizer_states = state_map.size();
  auto elapsed = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  };
  if (bytes.empty()) {
    profile.total_ns = elapsed();
    return profile;
  }
  if (auto r = commit_full_width_profiled(constraint, state_map, as_bytes(bytes), profile, per_advance); !r) {
    return std::unexpected(r.error());
  }
  profile.total_ns = elapsed();
  return profile;
}

}  // namespace zorvane::runtime::commit
