// Commit validation (the token-mask check and the fast-path check against
// the reference commit) and the profiled token commits.
#include "zorvane/runtime/state/commit_validation.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/parser_advance.hpp"
#include "zorvane/runtime/commit/runtime_products.hpp"
#include "zorvane/runtime/commit/special_tokens.hpp"
#include "zorvane/runtime/commit/token_bytes.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/decode_guard.hpp"
#include "zorvane/runtime/state/state_internals.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {

namespace commit {

namespace {

constexpr size_t kCanonicalStackLimit = 100000;

std::string debug_canonical(const CanonicalCommitState& state) {
  std::string out = "[";
  for (size_t i = 0; i < state.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, [", state[i].first);
    for (size_t j = 0; j < state[i].second.size(); ++j) {
      const CanonicalStack& s = state[i].second[j];
      if (j > 0) out += ", ";
      out += fmt::format("({}, [", fmt::join(s.first, ", "));
      for (size_t k = 0; k < s.second.size(); ++k) {
        if (k > 0) out += ", ";
        out += fmt::format("({}, [{}])", s.second[k].first, fmt::join(s.second[k].second, ", "));
      }
      out += "])";
    }
    out += "])";
  }
  return out + "]";
}

std::string debug_outcome(const Result<void>& r) {
  return r ? std::string("Ok(())") : fmt::format("Err({})", error::debug_quote(r.error().message()));
}

ConstraintState start_unwrapped(const Constraint& constraint) {
  Result<ConstraintState> s = start(constraint);
  if (!s) invariant::fail_internal_invariant(s.error().message());
  return std::move(*s);
}

}  // namespace

bool read_commit_assertion_flag(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v(util::trim_ascii(*value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

uint8_t commit_assertion_flags() {
  static const uint8_t flags = [] {
    uint8_t f = 0;
    if (read_commit_assertion_flag(util::switches::assert_commit_token_mask_equivalence())) {
      f |= kAssertTokenMask;
    }
    if (read_commit_assertion_flag(util::switches::assert_commit_fast_path_equivalence())) {
      f |= kAssertFastPath;
    }
    return f;
  }();
  return flags;
}

MaskMembership snapshot_mask_membership(const ConstraintState& state, uint32_t token, uint8_t flags) {
  if ((flags & kAssertTokenMask) == 0) return MaskMembership::kNotRecorded;
  std::vector<uint32_t> words(state.constraint().mask_len(), 0);
  Result<void> filled = state.fill_mask(words);
  if (!filled) invariant::fail_internal_invariant(filled.error().message());
  size_t w = token / 32;
  bool in = w < words.size() && ((words[w] >> (token % 32)) & 1u) != 0;
  return in ? MaskMembership::kInMask : MaskMembership::kNotInMask;
}

void assert_commit_oracles(const Constraint& constraint, uint32_t token,
                           std::optional<std::span<const uint8_t>> bytes, MaskMembership membership,
                           const std::optional<ParserStateMap>& pre_commit, const ConstraintState& after,
                           bool succeeded) {
  if (membership != MaskMembership::kNotRecorded) {
    bool in_mask = membership == MaskMembership::kInMask;
    ZORVANE_ASSERT(in_mask == succeeded,
                   "commit/mask mismatch for token_id {} bytes {}: token_in_mask={} commit_succeeded={}",
                   token, format_optional_token_bytes(bytes), in_mask, succeeded);
  }
  if (pre_commit) assert_commit_fast_path_equivalence(constraint, *pre_commit, token, after, succeeded);
}

void assert_commit_fast_path_equivalence(const Constraint& constraint, ParserStateMap pre_commit,
                                         uint32_t token, const ConstraintState& after, bool succeeded) {
  Result<void> reference =
      commit_token_no_fast_path_reference(constraint, pre_commit, token);
  ZORVANE_ASSERT(reference.has_value() == succeeded,
                 "commit fast-path result mismatch for token_id {}: actual_succeeded={} reference={}",
                 token, succeeded, debug_outcome(reference));
  CanonicalCommitState actual = canonical_commit_state_for_equivalence_assert(after.state_map());
  CanonicalCommitState expected = canonical_commit_state_for_equivalence_assert(pre_commit);
  if (actual == expected) return;
  // Maps that differ in form pass when they agree in acceptance and mask.
  std::string bytes_text = format_optional_token_bytes(token_bytes_for_id(constraint, token));
  ConstraintState actual_state = start_unwrapped(constraint);
  ConstraintState reference_state = start_unwrapped(constraint);
  detail::StateInternals::map(actual_state) = after.state_map();
  detail::StateInternals::map(reference_state) = pre_commit;
  bool actual_accepting = detail::is_accepting_unguarded(actual_state);
  bool reference_accepting = detail::is_accepting_unguarded(reference_state);
  ZORVANE_ASSERT(actual_accepting == reference_accepting,
                 "commit fast-path completion mismatch for token_id {} bytes {}\nactual={}\nreference={}",
                 token, bytes_text, actual_accepting, reference_accepting);
  Result<std::vector<uint32_t>> actual_mask = actual_state.mask();
  Result<std::vector<uint32_t>> reference_mask = reference_state.mask();
  if (!actual_mask) invariant::fail_internal_invariant(actual_mask.error().message());
  if (!reference_mask) invariant::fail_internal_invariant(reference_mask.error().message());
  ZORVANE_ASSERT(*actual_mask == *reference_mask,
                 "commit fast-path successor-mask mismatch for token_id {} bytes {}\nactual={}\nreference={}",
                 token, bytes_text, debug_canonical(actual), debug_canonical(expected));
}

namespace {

std::string_view as_view(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes of a token commit: none (special road only), or the bytes to run
// through the byte commit. An empty token commits nothing under the dynamic
// mask engine, as in the commit engine's own token commit.
std::optional<ByteSpan> committed_bytes(const Constraint& constraint, std::optional<ByteSpan> bytes) {
  if (bytes && bytes->empty() && constraint.runtime_backend == ConstraintRuntimeBackend::Dynamic) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

Result<void> commit_token_no_fast_path_reference(const Constraint& constraint,
                                                 ParserStateMap& map,
                                                 uint32_t token) {
  std::optional<ByteSpan> bytes = token_bytes_for_id(constraint, token);
  bool special_road = token_has_special_road(constraint, token);
  if (!bytes && !special_road) {
    return std::unexpected(Error::state(
        fmt::format("commit_token: token_id {} not in vocabulary or special-token terminals", token)));
  }
  std::optional<ParserGss> special;
  if (special_road) {
    expand_runtime_product_states(constraint, map);
    special = advance_special_token_paths(constraint, map, token);
  }
  std::optional<ByteSpan> run = committed_bytes(constraint, bytes);
  if (!run) {
    map.clear();
  } else {
    expand_runtime_product_states(constraint, map);
    if (commit_bytes_impl_profiled_inner(constraint, map, as_view(*run), nullptr, false)) {
      maybe_normalize_lookahead_invariant_reductions(constraint, map);
      coalesce_uniform_runtime_source_states(constraint, map);
    } else {
      map.clear();
    }
  }
  if (auto merged = merge_special_token_paths(constraint, map, std::move(special)); !merged) return merged;
  coalesce_uniform_runtime_source_states(constraint, map);
  if (map.empty()) return std::unexpected(Error::state(kCommitRejected));
  return {};
}

CanonicalCommitState canonical_commit_state_for_equivalence_assert(const ParserStateMap& map) {
  CanonicalCommitState out;
  for (const auto& [key, gss] : map) {
    std::optional<std::vector<ParserGss::Stack>> stacks = gss.to_stacks(kCanonicalStackLimit);
    ZORVANE_ASSERT(stacks.has_value(), "stack enumeration exceeded explicit limit");
    if (out.empty() || out.back().first != key) out.emplace_back(key, std::vector<CanonicalStack>{});
    for (auto& [stack, acc] : *stacks) {
      CanonicalAcc acc_lists;
      for (const auto& [state, terminals] : acc.iter()) acc_lists.emplace_back(state, terminals.terminals());
      out.back().second.emplace_back(std::move(stack), std::move(acc_lists));
    }
  }
  for (auto& [key, list] : out) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

}  // namespace commit

namespace {

using Clock = std::chrono::steady_clock;

// The profiled token commit shared by both profiled entries.
Result<commit::CommitProfile> profiled_token_commit(
    ConstraintState& state, uint32_t token, bool allow_fast_paths,
    std::vector<commit::PerAdvanceEntry>* per_advance) {
  using namespace commit;
  const Constraint& constraint = state.constraint();
  Result<bool> end = state.commit_end_token(token);
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end) return CommitProfile{};
  std::optional<ByteSpan> bytes = token_bytes_for_id(constraint, token);
  bool special_road = token_has_special_road(constraint, token);
  if (!bytes && !special_road) {
    return std::unexpected(Error::state(
        fmt::format("commit_token: token_id {} not in vocabulary or special-token terminals", token)));
  }
  uint8_t flags = commit_assertion_flags();
  MaskMembership membership = snapshot_mask_membership(state, token, flags);
  std::optional<ParserStateMap> pre_commit;
  if (flags & kAssertFastPath) pre_commit.emplace(state.state_map());
  std::optional<ParserStateMap> snapshot = detail::snapshot_current_mask_state(state);
  Clock::time_point start = Clock::now();

  ParserStateMap& map = detail::StateInternals::map(state);
  CommitBuffers& buffers = detail::StateInternals::buffers(state);
  expand_runtime_product_states(constraint, map);
  std::optional<ParserGss> special;
  std::vector<glr::AdvanceProfile> special_advances;
  if (special_road) {
    SpecialTokenAdvanceProfile paths =
        advance_special_token_paths_profiled(constraint, map, token, per_advance);
    special = std::move(paths.special);
    special_advances = std::move(paths.advances);
    expand_runtime_product_states(constraint, map);
  }
  CommitProfile profile;
  std::optional<ByteSpan> run = committed_bytes(constraint, bytes);
  bool bytes_ok = false;
  if (run) {
    Result<CommitProfile> done =
        commit_bytes_impl_profiled_inner(constraint, map, as_view(*run), per_advance, allow_fast_paths);
    if (done) {
      profile = *done;
      bytes_ok = true;
      maybe_normalize_lookahead_invariant_reductions(constraint, map);
      coalesce_uniform_runtime_source_states(constraint, map);
    }
  }
  for (const glr::AdvanceProfile& advance : special_advances) commit::profile::apply_advance_profile(profile, advance);
  if (!bytes_ok) {
    map.clear();
    if (per_advance != nullptr) {
      buffers.clear_all();
      per_advance->clear();
    } else {
      buffers.reset_all();
    }
  }
  Result<void> result = merge_special_token_paths(constraint, map, std::move(special));
  coalesce_uniform_runtime_source_states(constraint, map);
  profile.total_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  if (result && map.empty()) result = std::unexpected(Error::state(kCommitRejected));
  // A failed commit leaves the sequence rejected.
  if (!result) map.clear();
  detail::finish_commit_generation(state, std::move(snapshot), result.has_value());
  assert_commit_oracles(constraint, token, bytes, membership, pre_commit, state, result.has_value());
  if (!result) return std::unexpected(std::move(result.error()));
  return profile;
}

}  // namespace

// Decoding entries report every failure as an Error. A profiled commit
// stopped halfway by a resource limit or a broken invariant would leave a
// half-rewritten map, so, as for the plain commits, the state is rejected
// and renewed first.
template <class T, class F>
Result<T> profiled_entry(ConstraintState& state, F&& work) {
  return decode_guard([&]() -> Result<T> {
    try {
      auto done = invariant::catch_compilation_resource_limit(std::forward<F>(work));
      if (!done) return std::unexpected(Error::state(state.reject_control_resource_limit(done.error())));
      if (!*done) return std::unexpected(std::move(done->error()));
      return std::move(**done);
    } catch (invariant::InternalInvariantViolation&) {
      (void)state.reject_control_resource_limit("");
      throw;
    }
  });
}

Result<commit::CommitProfile> commit_token_profiled(ConstraintState& state, uint32_t token) {
  return profiled_entry<commit::CommitProfile>(
      state, [&] { return profiled_token_commit(state, token, /*allow_fast_paths=*/true, nullptr); });
}

Result<PerAdvanceCommitProfile> commit_token_per_advance(ConstraintState& state, uint32_t token) {
  return profiled_entry<PerAdvanceCommitProfile>(
      state, [&]() -> Result<PerAdvanceCommitProfile> {
        PerAdvanceCommitProfile out;
        bool allow_fast_paths = util::switches::profile_allow_fast_paths();
        Result<commit::CommitProfile> done =
            profiled_token_commit(state, token, allow_fast_paths, &out.entries);
        if (!done) return std::unexpected(std::move(done.error()));
        out.profile = *done;
        out.final_stacks = commit::final_stacks(state.state_map());
        return out;
      });
}

}  // namespace zorvane::runtime
