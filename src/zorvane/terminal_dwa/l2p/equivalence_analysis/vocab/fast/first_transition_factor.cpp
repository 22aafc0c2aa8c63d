#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/first_transition_factor.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <tbb/parallel_for.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/literal_row_quotient.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/state_order.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/trie_walk.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/saturating.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLiteralRowMinTokens = 10000;
constexpr size_t kLiteralRowMinStates = 10000;
constexpr size_t kLiteralRowMinDfaStates = 20000;

using util::sat_add;
using util::sat_mul;

// Merges buckets with element-wise equal source lists into the first one.
void merge_identical_buckets(std::vector<FirstTransitionBucket>& buckets) {
  if (buckets.size() < 2) return;
  std::map<std::vector<size_t>, size_t> position;
  std::vector<FirstTransitionBucket> kept;
  kept.reserve(buckets.size());
  for (auto& b : buckets) {
    auto [it, inserted] = position.try_emplace(b.source_states, kept.size());
    if (inserted) {
      kept.push_back(std::move(b));
    } else {
      auto& into = kept[it->second].tokens;
      into.insert(into.end(), b.tokens.begin(), b.tokens.end());
    }
  }
  buckets = std::move(kept);
}

struct ChunkResult {
  std::vector<std::pair<size_t, uint64_t>> pairs;
  TrieWalkChunkStats stats;
  double walk_ms = 0;
};

ChunkResult bucket_signatures(const FirstTransitionBucket& bucket, size_t start, size_t end, const Dfa& dfa,
                              std::span<const std::string_view> tokens, ScratchPool& pool, bool profile) {
  const auto clock = Clock::now();
  ScratchLease lease = pool.checkout(bucket.source_states.size(), dfa.num_groups);
  ScratchWorker& worker = lease.worker_mut();
  auto [pairs, stats] = trie_walk_chunk_signatures_from_prefix(
      dfa, tokens, std::span<const size_t>(bucket.tokens).subspan(start, end - start), bucket.source_states, 1,
      worker.scratch, worker.trie_state, profile);
  return {std::move(pairs), stats, util::elapsed_ms(clock)};
}

// Tokens with equal (first-byte bucket, signature) form one class; the bucket
// number keeps tokens of different first bytes apart after a merge.
FirstTransitionBucketResult group_bucket(const std::vector<std::pair<size_t, uint64_t>>& pairs,
                                         std::span<const uint64_t> token_bucket) {
  const auto clock = Clock::now();
  absl::flat_hash_map<std::pair<uint64_t, uint64_t>, size_t> class_of;
  FirstTransitionBucketResult r;
  for (const auto& [t, sig] : pairs) {
    if (t >= token_bucket.size()) invariant::fail_internal_invariant("first-transition bucket token out of range");
    auto [it, inserted] = class_of.try_emplace(std::make_pair(token_bucket[t], sig), r.classes.size());
    if (inserted) r.classes.emplace_back();
    r.classes[it->second].push_back(t);
  }
  for (auto& c : r.classes) std::sort(c.begin(), c.end());
  std::sort(r.classes.begin(), r.classes.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  r.grouping_ms = util::elapsed_ms(clock);
  return r;
}

}  // namespace

bool first_transition_factor_enabled() { return util::switches::vocab_first_transition_factor(); }
size_t first_transition_factor_min_bucket_tokens() {
  return std::max<uint64_t>(util::switches::vocab_first_transition_factor_min_bucket_tokens(), 2);
}
std::optional<double> first_transition_factor_max_work_ratio_override() {
  const std::optional<std::string> v = util::switches::vocab_first_transition_factor_max_work_ratio();
  if (!v) return std::nullopt;
  const std::string_view text = util::trim_ascii(*v);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return value;
}
bool first_transition_factor_moderate_extension_enabled(size_t tokens, size_t states, size_t num_groups) {
  return tokens >= 1024 && tokens <= 8192 && default_vocab_batch_size(states, num_groups, tokens) >= states;
}
double first_transition_factor_max_work_ratio(size_t tokens, size_t states, size_t num_groups) {
  if (auto v = first_transition_factor_max_work_ratio_override()) return *v;
  if (tokens < 1024 || tokens > 8192) return 0.05;
  return default_vocab_batch_size(states, num_groups, tokens) >= states ? 0.1 : 0.05;
}
bool first_transition_literal_row_quotient_enabled() {
  return !util::switches::disable_vocab_first_transition_literal_row_quotient();
}
uint64_t first_transition_literal_row_quotient_max_work() {
  return util::switches::vocab_literal_row_quotient_max_work();
}
std::optional<bool> first_transition_factor_parallel_buckets_override() {
  return util::switches::vocab_first_transition_factor_parallel_buckets();
}
uint64_t first_transition_factor_token_chunk_size() {
  return util::switches::vocab_first_transition_factor_token_chunk_size();
}
uint64_t first_transition_factor_token_chunk_min_work() {
  return util::switches::vocab_first_transition_factor_token_chunk_min_work();
}
bool first_transition_factor_strict_reference_enabled() {
  return util::switches::vocab_first_transition_factor_strict_reference();
}
bool first_transition_factor_final_single_batch_enabled() {
  return util::switches::vocab_first_transition_factor_final_single_batch();
}

std::pair<std::vector<FirstTransitionBucketResult>, bool> analyze_first_transition_buckets(
    std::vector<FirstTransitionBucket>& buckets, const Dfa& dfa, std::span<const std::string_view> tokens,
    std::span<const uint64_t> token_bucket, ScratchPool& pool, bool profile, size_t analysis_states,
    bool moderate_extension) {
  bool parallel = false;
  if (buckets.size() >= 2) {
    if (auto forced = first_transition_factor_parallel_buckets_override()) {
      parallel = *forced;
    } else if (!moderate_extension && data_parallel_threads() >= 2) {
      parallel = data_parallel_threads() <= 8 || analysis_states / 16 < 625;
    }
  }
  std::vector<FirstTransitionBucketResult> results(buckets.size());
  const uint64_t chunk = first_transition_factor_token_chunk_size();
  const uint64_t min_work = first_transition_factor_token_chunk_min_work();
  auto split_worthy = [&](const FirstTransitionBucket& b) {
    return b.tokens.size() > chunk && sat_mul(b.tokens.size(), b.source_states.size()) >= min_work;
  };
  if (parallel && chunk != 0 && std::any_of(buckets.begin(), buckets.end(), split_worthy)) {
    struct Task {
      size_t bucket, start, end;
    };
    std::vector<Task> tasks;
    size_t split = 0;
    for (size_t b = 0; b < buckets.size(); ++b) {
      const size_t n = buckets[b].tokens.size();
      if (!split_worthy(buckets[b])) {
        tasks.push_back({b, 0, n});
        continue;
      }
      ++split;
      for (size_t s = 0; s < n; s += chunk) tasks.push_back({b, s, std::min<size_t>(n, s + chunk)});
    }
    if (profile || util::switches::profile_vocab_factor_token_split()) {
      util::ProfileLine("vocab_first_transition_factor_token_split")
          .kv("buckets", buckets.size())
          .kv("split_buckets", split)
          .kv("tasks", tasks.size())
          .kv("chunk_size", chunk)
          .kv("min_work", min_work)
          .emit();
    }
    std::vector<ChunkResult> done(tasks.size());
    tbb::parallel_for(size_t{0}, tasks.size(), [&](size_t i) {
      done[i] = bucket_signatures(buckets[tasks[i].bucket], tasks[i].start, tasks[i].end, dfa, tokens, pool, profile);
    });
    std::vector<ChunkResult> per_bucket(buckets.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      ChunkResult& into = per_bucket[tasks[i].bucket];
      into.pairs.insert(into.pairs.end(), done[i].pairs.begin(), done[i].pairs.end());
      into.stats.add_assign(done[i].stats);
      into.walk_ms += done[i].walk_ms;
    }
    for (size_t b = 0; b < buckets.size(); ++b) {
      results[b] = group_bucket(per_bucket[b].pairs, token_bucket);
      results[b].signature_ms = per_bucket[b].walk_ms;
      results[b].walk_stats = per_bucket[b].stats;
    }
    return {std::move(results), parallel};
  }
  auto one = [&](size_t b) {
    ChunkResult c = bucket_signatures(buckets[b], 0, buckets[b].tokens.size(), dfa, tokens, pool, profile);
    results[b] = group_bucket(c.pairs, token_bucket);
    results[b].signature_ms = c.walk_ms;
    results[b].walk_stats = c.stats;
  };
  if (parallel) {
    tbb::parallel_for(size_t{0}, buckets.size(), one);
  } else {
    for (size_t b = 0; b < buckets.size(); ++b) one(b);
  }
  return {std::move(results), parallel};
}

std::optional<FirstTransitionFactorPlan> try_first_transition_factor_plan(
    const Dfa& dfa, std::span<const std::string_view> tokens, std::span<const size_t> initial_states,
    const std::optional<std::vector<size_t>>& lexical_order, ScratchPool& pool, bool profile, uint8_t factor_mode) {
  if (!lexical_order) invariant::fail_internal_invariant("first-transition factorization requires lexical token order");
  if (trie_walk_disabled() || initial_states.size() < 2 || tokens.size() < 2) return std::nullopt;
  if (std::any_of(tokens.begin(), tokens.end(), [](std::string_view t) { return t.empty(); })) return std::nullopt;
  const auto setup_start = Clock::now();
  const size_t n = dfa.num_states;
  const size_t byte_classes = static_cast<size_t>(*std::max_element(dfa.byte_class.begin(), dfa.byte_class.end())) + 1;

  std::vector<std::vector<size_t>> by_class(byte_classes);
  for (size_t t : *lexical_order) {
    if (t >= tokens.size()) invariant::fail_internal_invariant("first-transition lexical order names no token");
    by_class[dfa.byte_class[static_cast<uint8_t>(tokens[t][0])]].push_back(t);
  }

  FirstTransitionFactorPlan plan;
  const size_t m = first_transition_factor_min_bucket_tokens();
  plan.min_bucket_tokens = m;
  std::vector<uint64_t> token_bucket(tokens.size(), kDeadMarker);
  // Stamps dedupe targets per bucket without clearing; the last slot is the
  // dead marker's.
  std::vector<uint32_t> stamp(n + 1, 0);
  uint32_t epoch = 0;
  std::vector<size_t> rest;
  std::vector<FirstTransitionBucket> buckets;
  for (size_t c = 0; c < byte_classes; ++c) {
    const std::vector<size_t>& list = by_class[c];
    if (list.empty()) continue;
    ++plan.semantic_buckets;
    for (size_t t : list) token_bucket[t] = plan.semantic_buckets;
    if (list.size() < m) {
      rest.insert(rest.end(), list.begin(), list.end());
      continue;
    }
    if (epoch == UINT32_MAX) {
      std::fill(stamp.begin(), stamp.end(), 0);
      epoch = 0;
    }
    ++epoch;
    FirstTransitionBucket bucket;
    bucket.tokens = list;
    for (size_t s : initial_states) {
      if (s >= n) invariant::fail_internal_invariant("first-transition analysis state outside the analysis DFA");
      const uint32_t target = dfa.dead_end[s] != 0 ? kNoTransition : dfa.step_class(s, c);
      const size_t slot = target == kNoTransition ? n : target;
      if (stamp[slot] == epoch) continue;
      stamp[slot] = epoch;
      bucket.source_states.push_back(target == kNoTransition ? kNoState : target);
    }
    plan.source_state_buckets_before = sat_add(plan.source_state_buckets_before, initial_states.size());
    plan.source_state_buckets_after = sat_add(plan.source_state_buckets_after, bucket.source_states.size());
    plan.preliminary_state_token_pairs =
        sat_add(plan.preliminary_state_token_pairs, sat_mul(list.size(), bucket.source_states.size()));
    buckets.push_back(std::move(bucket));
  }
  if (buckets.empty()) return std::nullopt;
  merge_identical_buckets(buckets);

  plan.full_state_token_pairs = sat_mul(tokens.size(), initial_states.size());
  const double ratio = static_cast<double>(plan.preliminary_state_token_pairs) /
                       static_cast<double>(std::max<uint64_t>(plan.full_state_token_pairs, 1));
  bool moderate_extension = false;
  if (factor_mode == 1) {
    const double limit = first_transition_factor_max_work_ratio(tokens.size(), initial_states.size(), dfa.num_groups);
    if (ratio > limit) return std::nullopt;
    moderate_extension = !first_transition_factor_max_work_ratio_override() && ratio > 0.05 &&
                         first_transition_factor_moderate_extension_enabled(tokens.size(), initial_states.size(),
                                                                            dfa.num_groups);
  }

  if (tokens.size() >= kLiteralRowMinTokens && initial_states.size() >= kLiteralRowMinStates &&
      n >= kLiteralRowMinDfaStates && first_transition_literal_row_quotient_enabled()) {
    const auto quotient_start = Clock::now();
    std::vector<uint8_t> active(byte_classes, 0);
    for (std::string_view t : tokens) {
      for (size_t i = 1; i < t.size(); ++i) active[dfa.byte_class[static_cast<uint8_t>(t[i])]] = 1;
    }
    const uint64_t active_count = static_cast<uint64_t>(std::count(active.begin(), active.end(), 1));
    const uint64_t row_work = sat_mul(active_count, n);
    const uint64_t max_work = first_transition_literal_row_quotient_max_work();
    if (row_work > max_work) {
      if (profile) {
        util::ProfileLine("vocab_first_transition_literal_row_quotient_skip")
            .kv("dfa_states", n)
            .kv("active_byte_classes", active_count)
            .kv("row_work", row_work)
            .kv("max_work", max_work)
            .emit();
      }
    } else if (auto q = exact_literal_state_row_quotient(dfa, active, profile)) {
      uint64_t before = 0;
      uint64_t after = 0;
      std::vector<uint8_t> seen(q->representative.size());
      for (auto& b : buckets) {
        before += b.source_states.size();
        std::fill(seen.begin(), seen.end(), 0);
        std::vector<size_t> rewritten;
        for (size_t s : b.source_states) {
          if (s == kNoState) {
            rewritten.push_back(s);
            continue;
          }
          const uint32_t cls = q->class_of_state[s];
          if (seen[cls]) continue;
          seen[cls] = 1;
          rewritten.push_back(q->representative[cls]);
        }
        b.source_states = std::move(rewritten);
        after += b.source_states.size();
      }
      merge_identical_buckets(buckets);
      if (profile) {
        util::ProfileLine("vocab_first_transition_literal_row_quotient")
            .kv("dfa_states", n)
            .kv("row_classes", q->representative.size())
            .kv("bucket_states_before", before)
            .kv("bucket_states_after", after)
            .kv("buckets", buckets.size())
            .kv("reduction_pct",
                fmt::format("{:.2f}", before == 0 ? 0.0
                                                  : (1.0 - static_cast<double>(after) / static_cast<double>(before)) *
                                                        100.0))
            .ms("total_ms", util::elapsed_ms(quotient_start))
            .emit();
      }
    }
  }

  // Tokens sharing continuations sit next to each other for the trie walk.
  for (auto& b : buckets) {
    std::sort(b.tokens.begin(), b.tokens.end(), [&](size_t x, size_t y) {
      const std::string_view a = tokens[x].substr(1);
      const std::string_view c = tokens[y].substr(1);
      return a != c ? a < c : x < y;
    });
  }
  plan.setup_ms = util::elapsed_ms(setup_start);

  auto [results, parallel] =
      analyze_first_transition_buckets(buckets, dfa, tokens, token_bucket, pool, profile, initial_states.size(),
                                       moderate_extension);
  plan.parallel_buckets = parallel;
  plan.factored_buckets = buckets.size();
  for (size_t t : rest) plan.classes.push_back({t});
  for (auto& r : results) {
    plan.signature_cpu_ms += r.signature_ms;
    plan.grouping_cpu_ms += r.grouping_ms;
    plan.walk_stats.add_assign(r.walk_stats);
    for (auto& c : r.classes) plan.classes.push_back(std::move(c));
  }
  std::sort(plan.classes.begin(), plan.classes.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  if (plan.classes.size() >= tokens.size()) return std::nullopt;
  plan.preliminary_classes = plan.classes.size();
  plan.class_of_representative.assign(tokens.size(), kDeadMarker);
  for (size_t i = 0; i < plan.classes.size(); ++i) {
    const size_t r = plan.classes[i].front();
    plan.representatives.push_back(r);
    plan.class_of_representative[r] = i;
  }
  return plan;
}

}  // namespace zorvane::terminal_dwa::equivalence::fast
