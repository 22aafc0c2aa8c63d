// The commit entry points of a state and the generation step that finishes
// every commit.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/commit/token_bytes.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/commit_validation.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/decode_guard.hpp"
#include "zorvane/runtime/state/recursive_layout_queries.hpp"
#include "zorvane/runtime/state/state_internals.hpp"

namespace zorvane::runtime {

namespace {

using detail::StateInternals;

// The resource-limit guard around one inner commit.
//
// Every commit is guarded, not only those of parsers with control terminals:
// the parser's exact admission engine also unwinds with a resource limit when
// it passes its step limit, and a commit stopped halfway leaves a half
// rewritten map behind. The state is rejected and renewed instead, exactly as
// for a control-closure overrun. For the same reason a broken invariant
// inside a commit rejects the state before the violation goes on to the
// caller: the parse it was rewriting can no longer be trusted.
template <class F>
Result<void> guarded_commit(ConstraintState& state, F&& inner) {
  const Constraint& constraint = state.constraint();
  // The guard decides by the parser's control terminals, which needs a
  // template parser or a retained table.
  ZORVANE_ASSERT(constraint.template_parser || constraint.table.table, "{}", kLrGuardMessage);
  try {
    std::expected<Result<void>, std::string> done =
        invariant::catch_compilation_resource_limit(std::forward<F>(inner));
    if (!done) return std::unexpected(Error::state(state.reject_control_resource_limit(done.error())));
    return std::move(*done);
  } catch (invariant::InternalInvariantViolation&) {
    (void)state.reject_control_resource_limit("");
    throw;
  }
}

bool same_gss(const ParserGss& a, const ParserGss& b) {
  return a.root() == b.root() || glr::upper_eq(a.root(), b.root());
}

}  // namespace

// ---- entry points ----

Result<void> ConstraintState::commit_token(uint32_t token) {
  return decode_guard([&] { return commit_token_raw(token); });
}

Result<void> ConstraintState::commit_bytes(std::string_view bytes) {
  return decode_guard([&] { return commit_bytes_raw(bytes); });
}

Result<void> ConstraintState::commit_token_raw(uint32_t token) {
  return guarded_commit(*this, [&] { return commit_token_raw_inner(token); });
}

Result<void> ConstraintState::commit_bytes_raw(std::string_view bytes) {
  return guarded_commit(*this, [&] { return commit_bytes_raw_inner(bytes); });
}

std::string ConstraintState::reject_control_resource_limit(std::string_view message) {
  while (!state_map_.empty()) state_map_.remove(state_map_.size() - 1);
  commit_buffers_ = CommitBuffers::with_flat_frontier_preallocation(kFullFlatFrontierReservation);
  ++generation_;
  StateInternals::renew_cache_and_scratch(*this);
  return parser_resource_limit_message(message);
}

Result<bool> ConstraintState::commit_end_token(uint32_t token) {
  if (terminated_) return std::unexpected(Error::state(kAlreadyTerminated));
  const auto& ends = constraint_->end_tokens;
  if (!ends || !std::binary_search(ends->begin(), ends->end(), token)) return false;
  bool accepting = detail::is_accepting_unguarded(*this);
  ++generation_;
  StateInternals::drop_cached_mask(*this);
  if (accepting) {
    terminated_ = true;
    return true;
  }
  // An end token where the text cannot end rejects the sequence, and the
  // caller is told so: reporting success here would let a decoder believe it
  // finished a valid sequence.
  state_map_.clear();
  return std::unexpected(Error::state(commit::kCommitRejected));
}

Result<void> ConstraintState::commit_token_raw_inner(uint32_t token) {
  Result<bool> end = commit_end_token(token);
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end) return {};
  std::optional<commit::ByteSpan> bytes = commit::token_bytes_for_id(*constraint_, token);
  if (!bytes && !constraint_->has_special_token_id(token)) {
    return std::unexpected(Error::state(fmt::format(
        "commit_token: token_id {} not in vocabulary or special-token terminals", token)));
  }
  uint8_t flags = commit::commit_assertion_flags();
  commit::MaskMembership membership = commit::snapshot_mask_membership(*this, token, flags);
  std::optional<ParserStateMap> pre_commit;
  if (flags & commit::kAssertFastPath) pre_commit.emplace(state_map_);
  std::optional<ParserStateMap> snapshot = detail::snapshot_current_mask_state(*this);
  Result<void> done = commit::commit_token_impl(*constraint_, state_map_, commit_buffers_, token);
  // A failed commit leaves the sequence rejected whatever the engine left.
  if (!done) state_map_.clear();
  detail::finish_commit_generation(*this, std::move(snapshot), done.has_value());
  commit::assert_commit_oracles(*constraint_, token, bytes, membership, pre_commit, *this,
                                done.has_value());
  return done;
}

Result<void> ConstraintState::commit_bytes_raw_inner(std::string_view bytes) {
  if (terminated_) return std::unexpected(Error::state(kAlreadyTerminated));
  std::optional<ParserStateMap> snapshot = detail::snapshot_current_mask_state(*this);
  Result<void> done = commit::commit_bytes_impl(*constraint_, state_map_, bytes, commit_buffers_);
  if (!done) {
    while (!state_map_.empty()) state_map_.remove(state_map_.size() - 1);
  }
  detail::finish_commit_generation(*this, std::move(snapshot), done.has_value());
  return done;
}

bool ConstraintState::knows_token_id(uint32_t token) const {
  return commit::token_bytes_for_id(*constraint_, token).has_value() ||
         constraint_->has_special_token_id(token);
}

// ---- generation step ----

namespace detail {

std::optional<ParserStateMap> snapshot_current_mask_state(const ConstraintState& state) {
  MaskCacheSlot& cache = StateInternals::cache(state);
  std::lock_guard lock(cache.mutex);
  if (!cache.data || cache.data->generation != state.generation()) return std::nullopt;
  return state.state_map();
}

void finish_commit_generation(ConstraintState& state, std::optional<ParserStateMap> snapshot,
                              bool succeeded) {
  uint64_t& generation = StateInternals::generation(state);
  uint64_t old_generation = generation;
  generation = old_generation + 1;
  if (!succeeded || !snapshot) return;
  const ParserStateMap& now = state.state_map();
  bool unchanged = snapshot->size() == now.size();
  for (size_t i = 0; unchanged && i < now.size(); ++i) {
    unchanged = (*snapshot)[i].first == now[i].first && same_gss((*snapshot)[i].second, now[i].second);
  }
  if (!unchanged) {
    // The dynamic engine's projection and parser-relative proofs would go
    // here; until its projection tables exist they prove nothing, and the
    // next mask is computed afresh (through the engine's own cache). The
    // parser-relative walk must stay off for lexers with run-time states
    // (giant terminals): it compares raw lexer rows, which those states lack.
    return;
  }
  MaskCacheSlot& cache = StateInternals::cache(state);
  std::lock_guard lock(cache.mutex);
  if (cache.data && cache.data->generation == old_generation) cache.data->generation = generation;
}

}  // namespace detail

}  // namespace zorvane::runtime
