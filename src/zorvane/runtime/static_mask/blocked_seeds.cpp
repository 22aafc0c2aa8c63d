// Blocked seed words and the dense accumulator of a stack.
#include "zorvane/runtime/static_mask/blocked_seeds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/dynamic_kernel/special_token_mask.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::static_mask {

namespace {

using Clock = std::chrono::steady_clock;
using Pair = std::pair<uint32_t, uint32_t>;

void or_into(std::vector<uint64_t>& out, const std::vector<uint64_t>& words) {
  size_t n = std::min(out.size(), words.size());
  for (size_t i = 0; i < n; ++i) out[i] |= words[i];
}

uint64_t ns_between(Clock::time_point a, Clock::time_point b) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

}  // namespace

Result<void> fill_blocked_seed_dense(const Constraint& c, const glr::TerminalsDisallowed& acc,
                                     std::vector<uint64_t>& out) {
  const bool profiled = util::switches::profile_seed_exclusions();
  Clock::time_point start = profiled ? Clock::now() : Clock::time_point{};
  const ConstraintStaticRoadFields& road = c.static_road();
  out.assign(road.seed_universe_dense ? road.seed_universe_dense->size() : 0, 0);
  if (acc.is_empty()) return {};
  std::vector<Pair> fallback;
  size_t pair_count = 0;
  for (const auto& [key, terminals] : acc.iter()) {
    // Not composed: the exclusion state of a key is the key itself.
    uint32_t e = key;
    for (uint32_t t : terminals.terminals()) {
      ++pair_count;
      auto it = road.seed_terminal_dense.find({e, t});
      if (it != road.seed_terminal_dense.end()) {
        if (it->second) or_into(out, *it->second);
      } else if (!road.possible_matches_complete) {
        fallback.emplace_back(e, t);
      }
    }
  }
  std::vector<Pair> missing;
  size_t hits = 0;
  SeedTerminalDenseFallback* memo = road.seed_terminal_dense_fallback.get();
  if (!fallback.empty() && memo != nullptr) {
    std::lock_guard lock(memo->mutex);
    for (const Pair& p : fallback) {
      auto it = memo->sets.find(p);
      if (it != memo->sets.end()) {
        ++hits;
        if (it->second) or_into(out, *it->second);
      } else if (std::find(missing.begin(), missing.end(), p) == missing.end()) {
        missing.push_back(p);
      }
    }
  } else if (!fallback.empty()) {
    missing = fallback;
  }
  Clock::time_point dyn_start = profiled ? Clock::now() : Clock::time_point{};
  for (const Pair& p : missing) {
    glr::TerminalsDisallowed single = glr::TerminalsDisallowed().with_insert(p.first, p.second);
    std::vector<uint64_t> words(out.size(), 0);
    Result<void> scanned = dynamic_kernel::or_blocked_internal_tokens_for_exclusions(c, single, words);
    if (!scanned) return std::unexpected(Error::internal_invariant("unbounded seed-exclusion scan cannot fail"));
    DenseWords stored = std::make_shared<const std::vector<uint64_t>>(std::move(words));
    if (memo != nullptr) {
      std::lock_guard lock(memo->mutex);
      auto it = memo->sets.find(p);
      if (it != memo->sets.end()) {
        stored = it->second;  // another thread was first
      } else if (memo->sets.size() < kSeedFallbackCapacity) {
        memo->sets.emplace(p, stored);
      }
    }
    if (stored) or_into(out, *stored);
  }
  if (profiled) {
    Clock::time_point end = Clock::now();
    std::string pairs = "[";
    for (size_t i = 0; i < fallback.size(); ++i) {
      if (i > 0) pairs += ", ";
      pairs += fmt::format("({}, {})", fallback[i].first, fallback[i].second);
    }
    pairs += "]";
    std::string line = fmt::format(
        "[zorvane/profile][seed_exclusions] total_ns={} dynamic_ns={} remembered_pairs={} "
        "fallback_pairs={} cache_hits={} computed_pairs={} missing={}\n",
        ns_between(start, end), ns_between(dyn_start, end), pair_count, fallback.size(), hits,
        missing.size(), pairs);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return {};
}

Result<std::optional<DenseMaskAcc>> terminals_disallowed_to_dense_acc(const Constraint& c,
                                                                      const glr::TerminalsDisallowed& acc,
                                                                      uint32_t tokenizer_state) {
  std::optional<std::vector<uint32_t>> tsids = runtime_internal_tsids_for_tokenizer_state(c, tokenizer_state);
  if (!tsids) return std::optional<DenseMaskAcc>();
  const DenseWords& universe = c.static_road().seed_universe_dense;
  if (!universe || universe->empty() || tsids->empty()) return std::optional<DenseMaskAcc>();
  if (acc.is_empty()) return DenseMaskAcc::from_dense_arc_for_tsids(*tsids, universe);
  std::vector<uint64_t> blocked;
  if (Result<void> r = fill_blocked_seed_dense(c, acc, blocked); !r) return std::unexpected(r.error());
  if (std::all_of(blocked.begin(), blocked.end(), [](uint64_t w) { return w == 0; })) {
    return DenseMaskAcc::from_dense_arc_for_tsids(*tsids, universe);
  }
  std::vector<uint64_t> words = *universe;
  size_t n = std::min(words.size(), blocked.size());
  for (size_t i = 0; i < n; ++i) words[i] &= ~blocked[i];
  return DenseMaskAcc::from_dense_arc_for_tsids(*tsids, std::make_shared<const std::vector<uint64_t>>(std::move(words)));
}

}  // namespace zorvane::runtime::static_mask
