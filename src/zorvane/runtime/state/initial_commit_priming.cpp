#include "zorvane/runtime/state/initial_commit_priming.hpp"

#include <mutex>
#include <utility>

#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/decode_guard.hpp"
#include "zorvane/runtime/state/state_internals.hpp"

namespace zorvane::runtime {

namespace {

constexpr size_t kMaxPrimedTokens = 16;
constexpr size_t kPrimingFlatFrontierEntries = 256;
constexpr size_t kPrimingSegmentCapacity = 64;

// The set bits of `words` in ascending order, at most `limit` of them; the
// flag says whether more exist.
std::pair<std::vector<uint32_t>, bool> lowest_set_bits(std::span<const uint32_t> words, size_t limit) {
  std::vector<uint32_t> out;
  for (size_t w = 0; w < words.size(); ++w) {
    for (uint32_t bits = words[w]; bits != 0; bits &= bits - 1) {
      if (out.size() == limit) return {std::move(out), true};
      out.push_back(static_cast<uint32_t>(w * 32 + static_cast<uint32_t>(__builtin_ctz(bits))));
    }
  }
  return {std::move(out), false};
}

}  // namespace

std::optional<std::vector<uint32_t>> initial_commit_prime_token_ids(std::span<const uint32_t> words) {
  auto [ids, more] = lowest_set_bits(words, kMaxPrimedTokens);
  if (more) return std::nullopt;
  return std::move(ids);
}

std::vector<uint32_t> initial_commit_prime_tokens(const Constraint& constraint, std::span<const uint32_t> words) {
  if (constraint.template_parser) return lowest_set_bits(words, kMaxPrimedTokens).first;
  return initial_commit_prime_token_ids(words).value_or(std::vector<uint32_t>{});
}

void prime_initial_commits(const Constraint& constraint, const ParserStateMap& map, CommitBuffers& buffers,
                           std::span<const uint32_t> tokens) {
  for (uint32_t token : tokens) {
    ParserStateMap copy = map;
    // A rejected token, or one whose commit stops on a broken invariant or a
    // budget, only warms less: priming has no failure of its own.
    (void)decode_guard([&] { return commit::commit_token_impl(constraint, copy, buffers, token).has_value(); });
  }
}

void prime_initial_commit_hot_path(const Constraint& constraint) {
  auto started = decode_guard([&] {
    return detail::StateInternals::make(&constraint, nullptr, initial_state_map(constraint),
                                        kPrimingFlatFrontierEntries);
  });
  if (!started) return;
  ConstraintState& state = *started;
  if (!state.prefill_mask_cache()) return;
  ParserStateMap& map = detail::StateInternals::map(state);
  for (auto& entry : map) (void)entry.second.reserve_single_segment_capacity(kPrimingSegmentCapacity);
  std::vector<uint32_t> tokens;
  {
    MaskCacheSlot& cache = detail::StateInternals::cache(state);
    std::lock_guard lock(cache.mutex);
    if (!cache.data) return;
    tokens = initial_commit_prime_tokens(constraint, cache.data->mask_words);
  }
  prime_initial_commits(constraint, map, detail::StateInternals::buffers(state), tokens);
}

}  // namespace zorvane::runtime
