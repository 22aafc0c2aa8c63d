#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equivalence.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/first_transition_factor.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/identity_probe.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/module_hash.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/pair_verification.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/scratch.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/state_order.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signature.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/trie_walk.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {
namespace {

using Clock = std::chrono::steady_clock;

// Presence of either switch, read on every call.
bool compile_profile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary();
}

constexpr size_t kViewCompactionMaxTokens = 16;
constexpr size_t kViewCompactionMinStates = 512;
constexpr size_t kDfaCompactionMinPairs = 10000000;
constexpr size_t kDfaCompactionMinStates = 500;
constexpr size_t kProbeBatch = 16;
constexpr size_t kPerTokenParallelMinWork = 256;
constexpr size_t kTrieWalkMinTokens = 256;
constexpr size_t kTrieWalkChunk = 128;

size_t saturating_mul(size_t a, size_t b) { return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b; }

VocabEquivalenceResult one_class(size_t n, double build_dfa_ms) {
  std::vector<size_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = i;
  VocabEquivalenceResult r;
  r.classes.insert(std::move(all));
  r.build_dfa_ms = build_dfa_ms;
  return r;
}

struct Durations {
  double compact_dfa_ms = 0;
  double state_order_ms = 0;
  double sort_tokens_ms = 0;
  double signature_ms = 0;
  double refinement_ms = 0;
  double final_groups_ms = 0;
};

}  // namespace

VocabEquivalenceResult find_vocab_equivalence_classes_with_group_filter_profiled_impl(
    const TokenizerView& caller_view, std::span<const std::string_view> tokens,
    std::span<const size_t> initial_states, const DisallowedFollows& disallowed_follows,
    const VocabEquivalenceOptions& options) {
  const size_t n_tokens = tokens.size();
  // Stage 1: checks.
  for (size_t i = 0; i < initial_states.size(); ++i) {
    const size_t s = initial_states[i];
    if (s >= caller_view.states.size()) {
      invariant::fail_internal_invariant(fmt::format(
          "vocabulary-equivalence input state is outside the analysis-view domain: position={} state={} "
          "state_count={} sentinel={} token_count={}",
          i, s, caller_view.states.size(), s == 0xFFFFFFFFull, n_tokens));
    }
  }
  const bool profiling = compile_profile_enabled();
  const auto total_start = Clock::now();
  Durations dur;
  if (auto probed = try_pre_dfa_singleton_identity_probe(caller_view, tokens, initial_states, disallowed_follows,
                                                         options.group_filter, profiling)) {
    VocabEquivalenceResult r;
    r.classes = std::move(probed->first);
    r.build_dfa_ms = probed->second;
    return r;
  }

  // Stage 2: the analysis DFA.
  const auto build_start = Clock::now();
  const TokenizerView* view = &caller_view;
  const ByteClassMap* byte_classes = options.byte_classes;
  std::vector<size_t> states(initial_states.begin(), initial_states.end());
  // Working state id -> caller-view id, for the diagnostics; the compactions
  // renumber the analysis states position by position.
  absl::flat_hash_map<size_t, size_t> caller_id;
  auto renumbered = [&](const std::vector<size_t>& before, const std::vector<size_t>& after) {
    absl::flat_hash_map<size_t, size_t> next;
    for (size_t i = 0; i < after.size() && i < before.size(); ++i) {
      const auto it = caller_id.find(before[i]);
      next[after[i]] = it == caller_id.end() ? before[i] : it->second;
    }
    caller_id = std::move(next);
  };
  bool renumbered_states = false;
  std::optional<std::pair<TokenizerView, std::vector<size_t>>> compact_view;
  if (options.shared_base == nullptr && options.analysis_dfa_cache == nullptr && n_tokens >= 1 &&
      n_tokens <= kViewCompactionMaxTokens && !options.group_filter &&
      caller_view.states.size() >= kViewCompactionMinStates) {
    compact_view = compact_tokenizer_view_for_tokens(caller_view, tokens, initial_states);
    if (compact_view) {
      view = &compact_view->first;
      renumbered(states, compact_view->second);
      renumbered_states = true;
      states = compact_view->second;
      // The caller's classes describe the uncompacted view.
      byte_classes = nullptr;
    }
  }
  auto build = [&] {
    return build_dfa_with_group_filter(*view, disallowed_follows, byte_classes, options.group_filter,
                                       options.shared_base);
  };
  std::shared_ptr<const Dfa> source_dfa;
  if (options.analysis_dfa_cache != nullptr) {
    source_dfa = options.analysis_dfa_cache->get_or_init(
        AnalysisDfaCacheKey::for_analysis_view(*view, options.group_filter, disallowed_follows), build);
  } else {
    source_dfa = std::make_shared<const Dfa>(build());
  }
  const double build_dfa_ms = util::elapsed_ms(build_start);

  const auto compact_start = Clock::now();
  std::shared_ptr<const Dfa> dfa = source_dfa;
  bool dfa_compacted = false;
  if (saturating_mul(states.size(), n_tokens) >= kDfaCompactionMinPairs && states.size() >= kDfaCompactionMinStates) {
    if (auto compact = compact_dfa_for_tokens(*source_dfa, tokens, states)) {
      dfa = std::make_shared<const Dfa>(std::move(compact->first));
      renumbered(states, compact->second);
      renumbered_states = true;
      states = std::move(compact->second);
      dfa_compacted = true;
    }
  }
  if (profiling) dur.compact_dfa_ms = util::elapsed_ms(compact_start);
  for (size_t i = 0; i < states.size(); ++i) {
    const size_t s = states[i];
    if (s >= dfa->num_states) {
      invariant::fail_internal_invariant(fmt::format(
          "vocabulary-equivalence state remapping produced an invalid compact-DFA coordinate: position={} "
          "state={} compact_state_count={} source_state_count={} compacted={} sentinel={} token_count={}",
          i, s, dfa->num_states, source_dfa->num_states, dfa_compacted, s == 0xFFFFFFFFull, n_tokens));
    }
  }
  const size_t initial_state_count = states.size();

  // Stage 3: trivial partitions.
  if (n_tokens == 0 || states.empty()) return one_class(n_tokens, build_dfa_ms);
  if (std::all_of(states.begin(), states.end(), [&](size_t s) { return dfa->dead_end[s] != 0; })) {
    if (profiling) {
      util::ProfileLine("vocab_equiv")
          .kv("strings", n_tokens)
          .kv("initial_states", initial_state_count)
          .kv("batches", 0)
          .kv("used_trie_walk", false)
          .kv("active_final", n_tokens)
          .kv("original_states", source_dfa->num_states)
          .kv("effective_states", dfa->num_states)
          .kv("compacted", dfa_compacted)
          .ms("build_dfa_ms", build_dfa_ms)
          .ms("compact_dfa_ms", dur.compact_dfa_ms)
          .ms("state_order_ms", 0)
          .ms("sort_tokens_ms", 0)
          .ms("signature_ms", 0)
          .ms("refinement_ms", 0)
          .ms("final_groups_ms", 0)
          .ms("dfs_step_ms", 0)
          .ms("collect_targets_ms", 0)
          .ms("single_target_suffix_ms", 0)
          .ms("multi_target_suffix_ms", 0)
          .ms("finish_signature_ms", 0)
          .kv("dfs_steps", 0)
          .kv("dfs_steps_without_new_dirty", 0)
          .kv("dfs_states_visited", 0)
          .kv("dfs_dead_transitions", 0)
          .kv("dfs_dead_without_new_dirty", 0)
          .kv("dfs_new_dirty_groups", 0)
          .kv("dfs_new_dirty_states", 0)
          .kv("clean_tokens", n_tokens)
          .kv("dirty_tokens", 0)
          .kv("single_target_tokens", 0)
          .kv("multi_target_tokens", 0)
          .kv("total_targets", 0)
          .ms("total_ms", util::elapsed_ms(total_start))
          .emit();
    }
    return one_class(n_tokens, build_dfa_ms);
  }

  // Stage 4: factoring.
  const auto sort_start = Clock::now();
  const bool factoring = options.factor_mode == 1 ? first_transition_factor_enabled() : options.factor_mode != 0;
  std::optional<std::vector<size_t>> lexical_order;
  if (factoring || (n_tokens >= kTrieWalkMinTokens && !trie_walk_disabled())) {
    lexical_order = token_indices_in_lexical_order(tokens);
  }
  if (profiling) dur.sort_tokens_ms = util::elapsed_ms(sort_start);
  auto pool = std::make_shared<ScratchPool>();
  std::optional<FirstTransitionFactorPlan> plan;
  if (factoring) {
    const auto attempt_start = Clock::now();
    plan = try_first_transition_factor_plan(*dfa, tokens, states, lexical_order, *pool, profiling,
                                            options.factor_mode);
    const double attempt_ms = util::elapsed_ms(attempt_start);
    dur.signature_ms = attempt_ms;
    if (profiling) {
      util::ProfileLine("vocab_first_transition_factor_attempt")
          .kv("strings", n_tokens)
          .kv("initial_states", states.size())
          .kv("selected", plan.has_value())
          .ms("total_ms", attempt_ms)
          .emit();
    }
    if (profiling && plan) {
      const double reduction = (1.0 - static_cast<double>(plan->preliminary_state_token_pairs) /
                                          static_cast<double>(std::max<uint64_t>(plan->full_state_token_pairs, 1))) *
                               100.0;
      util::ProfileLine("vocab_first_transition_factor")
          .kv("strings", n_tokens)
          .kv("initial_states", states.size())
          .kv("semantic_buckets", plan->semantic_buckets)
          .kv("factored_buckets", plan->factored_buckets)
          .kv("parallel_buckets", plan->parallel_buckets)
          .kv("min_bucket_tokens", plan->min_bucket_tokens)
          .kv("source_state_buckets_before", plan->source_state_buckets_before)
          .kv("source_state_buckets_after", plan->source_state_buckets_after)
          .kv("full_state_token_pairs", plan->full_state_token_pairs)
          .kv("preliminary_state_token_pairs", plan->preliminary_state_token_pairs)
          .kv("work_reduction_pct", fmt::format("{:.2f}", reduction))
          .kv("preliminary_classes", plan->preliminary_classes)
          .kv("representative_tokens", plan->representatives.size())
          .ms("setup_ms", plan->setup_ms)
          .ms("signature_cpu_ms", plan->signature_cpu_ms)
          .ms("grouping_cpu_ms", plan->grouping_cpu_ms)
          .ms("wall_ms", attempt_ms)
          .emit();
    }
  }
  if (options.factor_only) {
    VocabEquivalenceResult r;
    if (plan) {
      for (auto& c : plan->classes) r.classes.insert(std::move(c));
    } else {
      for (size_t t = 0; t < n_tokens; ++t) r.classes.insert({t});
    }
    r.build_dfa_ms = build_dfa_ms;
    return r;
  }
  if (plan && options.factor_state_refiner != nullptr) {
    const std::vector<size_t> refined = (*options.factor_state_refiner)(plan->representatives);
    // The first position of each class id, by ascending class id.
    std::map<size_t, size_t> first_of_class;
    for (size_t i = 0; i < refined.size(); ++i) first_of_class.try_emplace(refined[i], i);
    if (first_of_class.empty()) invariant::fail_internal_invariant("factor state refinement returned no authority states");
    std::vector<size_t> authority;
    std::vector<uint8_t> taken(states.size(), 0);
    for (const auto& [cls, p] : first_of_class) {
      if (p >= states.size()) {
        invariant::fail_internal_invariant(
            fmt::format("factor state authority position {} exceeds input state count {}", p, states.size()));
      }
      if (taken[p]) continue;
      taken[p] = 1;
      authority.push_back(states[p]);
    }
    if (profiling) {
      util::ProfileLine("vocab_factor_state_refinement")
          .kv("selected", true)
          .kv("input_states", states.size())
          .kv("authority_states", authority.size())
          .kv("preliminary_tokens", plan->representatives.size())
          .emit();
    }
    states = std::move(authority);
  }

  // Stage 5: order and sizes.
  const size_t working_count = plan ? plan->representatives.size() : n_tokens;
  const auto order_start = Clock::now();
  std::vector<size_t> order = diversity_state_order_enabled() ? states_by_transition_diversity(*dfa, states) : states;
  if (profiling) dur.state_order_ms = util::elapsed_ms(order_start);
  const size_t state_count = states.size();
  const bool factor_final_single_batch =
      plan && first_transition_factor_final_single_batch_enabled() &&
      saturating_mul(working_count, state_count) <= vocab_sequential_trie_work_max();
  const size_t batch_size = vocab_batch_size_override().value_or(
      factor_final_single_batch ? state_count : default_vocab_batch_size(state_count, dfa->num_groups, working_count));

  // Stage 6: class refinement.
  std::vector<size_t> token_class(n_tokens, 0);
  size_t class_count = 1;
  std::vector<size_t> working;
  if (plan) {
    working = plan->representatives;
  } else {
    working.resize(n_tokens);
    for (size_t t = 0; t < n_tokens; ++t) working[t] = t;
  }
  TrieWalkChunkStats walk_stats = plan ? plan->walk_stats : TrieWalkChunkStats{};
  size_t batches = 0;
  size_t sequential_trie_batches = 0;
  bool used_trie_walk = plan && plan->walk_stats.dfs_steps != 0;
  std::vector<uint8_t> active(n_tokens, plan ? 0 : 1);
  for (size_t t : working) active[t] = 1;
  TrieWalkState local_trie;
  const bool singleton_probe = state_count > kProbeBatch && batch_size > kProbeBatch && working_count < 65;
  std::optional<Scratch> local_scratch;
  if (data_parallel_threads() == 1) local_scratch.emplace(std::min(batch_size, state_count), dfa->num_groups);

  // All state batches at once, one trie walk per range of states; the range
  // signatures combine into the signature over the whole order.
  const std::optional<size_t> parallel_size = vocab_parallel_state_batch_size();
  if (parallel_size && !plan && n_tokens >= kTrieWalkMinTokens && !trie_walk_disabled() && *parallel_size < state_count &&
      data_parallel_threads() >= 2) {
    const size_t p = *parallel_size;
    const bool probe = state_count > kProbeBatch && p > kProbeBatch && working_count < 65;
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t start = 0; start < state_count;) {
      const size_t len = ranges.empty() && probe ? kProbeBatch : p;
      const size_t end = std::min(start + len, state_count);
      ranges.emplace_back(start, end);
      start = end;
    }
    if (!lexical_order) invariant::fail_internal_invariant("parallel state batches require lexical token order");
    const auto wall_start = Clock::now();
    std::vector<std::vector<std::pair<size_t, uint64_t>>> range_pairs(ranges.size());
    std::vector<TrieWalkChunkStats> range_stats(ranges.size());
    tbb::parallel_for(size_t{0}, ranges.size(), [&](size_t r) {
      const auto [first, last] = ranges[r];
      Scratch sc(last - first, dfa->num_groups);
      TrieWalkState trie;
      auto [walked, stats] = trie_walk_chunk_signatures_from_prefix(
          *dfa, tokens, *lexical_order, std::span<const size_t>(order).subspan(first, last - first), 0, sc, trie,
          profiling);
      range_pairs[r] = std::move(walked);
      range_stats[r] = stats;
    });
    const double wall_ms = util::elapsed_ms(wall_start);
    const auto combine_start = Clock::now();
    std::vector<uint64_t> combined(n_tokens, kSignatureSeed);
    for (size_t r = 0; r < ranges.size(); ++r) {
      uint64_t m = 1;
      for (size_t i = ranges[r].first; i < ranges[r].second; ++i) m *= kSignatureMultiplier;
      for (const auto& [t, sig] : range_pairs[r]) combined[t] = sig + m * (combined[t] - kSignatureSeed);
      if (profiling) walk_stats.add_assign(range_stats[r]);
    }
    absl::flat_hash_map<uint64_t, size_t> class_of_signature;
    for (size_t t = 0; t < n_tokens; ++t) {
      token_class[t] = class_of_signature.try_emplace(combined[t], class_of_signature.size()).first->second;
    }
    class_count = class_of_signature.size();
    const double combine_ms = util::elapsed_ms(combine_start);
    batches += ranges.size();
    sequential_trie_batches += ranges.size();
    used_trie_walk = true;
    dur.signature_ms += wall_ms;
    dur.refinement_ms += combine_ms;
    working.clear();
    std::fill(active.begin(), active.end(), 0);
    if (profiling) {
      util::ProfileLine("vocab_parallel_state_batches")
          .kv("states", state_count)
          .kv("tokens", n_tokens)
          .kv("batch_size", p)
          .kv("batches", ranges.size())
          .kv("singleton_probe", probe)
          .ms("signature_wall_ms", wall_ms)
          .ms("refinement_ms", combine_ms)
          .kv("classes", class_count)
          .emit();
    }
  }

  std::vector<std::pair<size_t, uint64_t>> pairs;
  size_t pos = 0;
  for (size_t k = 0; !working.empty() && pos < state_count; ++k) {
    ++batches;
    const size_t len = (k == 0 && singleton_probe) ? kProbeBatch : batch_size;
    const size_t end = std::min(pos + len, state_count);
    const std::span<const size_t> batch(order.data() + pos, end - pos);
    const size_t n = batch.size();
    const size_t group = vocab_state_group_size(n, dfa->num_groups);

    const auto sig_start = Clock::now();
    if (working.size() < kTrieWalkMinTokens || trie_walk_disabled()) {
      pairs.assign(working.size(), {0, 0});
      if (local_scratch) {
        for (size_t i = 0; i < working.size(); ++i) {
          pairs[i] = {working[i], token_signature(*dfa, token_bytes(tokens[working[i]]), batch, group, *local_scratch)};
        }
      } else if (saturating_mul(working.size(), n) > kPerTokenParallelMinWork) {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, working.size()), [&](const tbb::blocked_range<size_t>& r) {
          ScratchLease lease = pool->checkout(n, dfa->num_groups);
          Scratch& sc = lease.worker_mut().scratch;
          for (size_t i = r.begin(); i < r.end(); ++i) {
            pairs[i] = {working[i], token_signature(*dfa, token_bytes(tokens[working[i]]), batch, group, sc)};
          }
        });
      } else {
        Scratch sc(n, dfa->num_groups);
        for (size_t i = 0; i < working.size(); ++i) {
          pairs[i] = {working[i], token_signature(*dfa, token_bytes(tokens[working[i]]), batch, group, sc)};
        }
      }
    } else {
      const size_t work_max = vocab_sequential_trie_work_max();
      const bool sequential =
          batch_size >= state_count && work_max != 0 && saturating_mul(n, working.size()) <= work_max;
      if (sequential) ++sequential_trie_batches;
      used_trie_walk = true;
      if (!lexical_order) invariant::fail_internal_invariant("trie walk must precompute lexical token order");
      const auto walk_sort_start = Clock::now();
      const std::vector<size_t> walk_order = active_indices_in_lexical_order(*lexical_order, active);
      if (profiling) dur.sort_tokens_ms += util::elapsed_ms(walk_sort_start);
      if (local_scratch || sequential) {
        std::optional<ScratchLease> lease;
        Scratch* sc = local_scratch ? &*local_scratch : nullptr;
        TrieWalkState* trie = &local_trie;
        if (sc == nullptr) {
          lease.emplace(pool->checkout(n, dfa->num_groups));
          sc = &lease->worker_mut().scratch;
          trie = &lease->worker_mut().trie_state;
        }
        auto [walked, stats] =
            trie_walk_chunk_signatures_from_prefix(*dfa, tokens, walk_order, batch, 0, *sc, *trie, profiling);
        pairs = std::move(walked);
        walk_stats.add_assign(stats);
      } else {
        const size_t chunks = (walk_order.size() + kTrieWalkChunk - 1) / kTrieWalkChunk;
        std::vector<std::vector<std::pair<size_t, uint64_t>>> chunk_pairs(chunks);
        std::vector<TrieWalkChunkStats> chunk_stats(chunks);
        tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks), [&](const tbb::blocked_range<size_t>& r) {
          ScratchLease lease = pool->checkout(n, dfa->num_groups);
          ScratchWorker& worker = lease.worker_mut();
          for (size_t c = r.begin(); c < r.end(); ++c) {
            const size_t first = c * kTrieWalkChunk;
            const size_t count = std::min(kTrieWalkChunk, walk_order.size() - first);
            auto [walked, stats] = trie_walk_chunk_signatures_from_prefix(
                *dfa, tokens, std::span<const size_t>(walk_order).subspan(first, count), batch, 0, worker.scratch,
                worker.trie_state, profiling);
            chunk_pairs[c] = std::move(walked);
            chunk_stats[c] = stats;
          }
        });
        pairs.clear();
        for (size_t c = 0; c < chunks; ++c) {
          pairs.insert(pairs.end(), chunk_pairs[c].begin(), chunk_pairs[c].end());
          walk_stats.add_assign(chunk_stats[c]);
        }
      }
    }
    dur.signature_ms += util::elapsed_ms(sig_start);

    // Split every class by signature: the first group of an old class keeps
    // its id, later groups get new ids; tokens alone in their group are final.
    const auto refine_start = Clock::now();
    absl::flat_hash_map<std::pair<size_t, uint64_t>, size_t> group_of;
    std::vector<std::vector<size_t>> groups;
    for (const auto& [t, sig] : pairs) {
      auto [it, inserted] = group_of.try_emplace(std::make_pair(token_class[t], sig), groups.size());
      if (inserted) groups.emplace_back();
      groups[it->second].push_back(t);
    }
    std::vector<uint8_t> seen(class_count, 0);
    std::vector<size_t> next_working;
    for (const auto& members : groups) {
      const size_t old = token_class[members.front()];
      size_t id = old;
      if (seen[old]) {
        id = class_count++;
      } else {
        seen[old] = 1;
      }
      for (size_t t : members) token_class[t] = id;
      if (members.size() >= 2) next_working.insert(next_working.end(), members.begin(), members.end());
    }
    for (size_t t : working) active[t] = 0;
    for (size_t t : next_working) active[t] = 1;
    working = std::move(next_working);
    dur.refinement_ms += util::elapsed_ms(refine_start);
    pos = end;
  }

  // Stage 7: result.
  const auto final_start = Clock::now();
  std::vector<std::vector<size_t>> lists(std::max<size_t>(class_count, 1));
  if (plan) {
    // A representative stands for its whole preliminary class.
    for (size_t r : plan->representatives) {
      const auto& members = plan->classes[plan->class_of_representative[r]];
      auto& l = lists[token_class[r]];
      l.insert(l.end(), members.begin(), members.end());
    }
    for (auto& l : lists) std::sort(l.begin(), l.end());
  } else {
    for (size_t t = 0; t < n_tokens; ++t) lists[token_class[t]].push_back(t);
  }
  std::erase_if(lists, [](const std::vector<size_t>& l) { return l.empty(); });
  dur.final_groups_ms = util::elapsed_ms(final_start);

  // Diagnostics; none changes the classes.
  const auto pair_override = vocab_verify_token_pair_override();
  const bool pairs_from_classes = vocab_verify_token_pair_from_final_classes_enabled();
  if (pair_override || pairs_from_classes) {
    std::vector<size_t> reported(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      const auto it = caller_id.find(order[i]);
      reported[i] = renumbered_states && it != caller_id.end() ? it->second : order[i];
    }
    if (pair_override) {
      log_vocab_pair_verification(*dfa, tokens, pair_override->first, pair_override->second, order, reported,
                                  batch_size);
    }
    if (pairs_from_classes) {
      for (const auto& l : lists) {
        if (l.size() >= 2) {
          log_vocab_pair_verification(*dfa, tokens, l[0], l[1], order, reported, batch_size);
          break;
        }
      }
      if (lists.size() >= 2) {
        log_vocab_pair_verification(*dfa, tokens, lists[0][0], lists[1][0], order, reported, batch_size);
      }
    }
  }
  if (vocab_row_cert_diag_enabled()) run_vocab_row_cert_diag(*dfa, tokens, order, batch_size, dfa->num_groups, lists);

  VocabEquivalenceResult result;
  result.build_dfa_ms = build_dfa_ms;
  for (auto& l : lists) result.classes.insert(std::move(l));

  if (profiling) {
    const auto [allocations, reuses] = pool->stats();
    util::ProfileLine("vocab_equiv")
        .kv("strings", n_tokens)
        .kv("initial_states", initial_state_count)
        .kv("batch_size", batch_size)
        .kv("factor_final_single_batch", factor_final_single_batch)
        .kv("batches", batches)
        .kv("sequential_trie_batches", sequential_trie_batches)
        .kv("used_trie_walk", used_trie_walk)
        .kv("active_final", working.size())
        .kv("original_states", source_dfa->num_states)
        .kv("effective_states", dfa->num_states)
        .kv("compacted", dfa_compacted)
        .ms("build_dfa_ms", build_dfa_ms)
        .ms("compact_dfa_ms", dur.compact_dfa_ms)
        .ms("state_order_ms", dur.state_order_ms)
        .ms("sort_tokens_ms", dur.sort_tokens_ms)
        .ms("signature_ms", dur.signature_ms)
        .ms("refinement_ms", dur.refinement_ms)
        .ms("final_groups_ms", dur.final_groups_ms)
        .ms("dfs_step_ms", walk_stats.dfs_step_ms)
        .ms("collect_targets_ms", walk_stats.collect_targets_ms)
        .ms("single_target_suffix_ms", walk_stats.single_target_suffix_ms)
        .ms("multi_target_suffix_ms", walk_stats.multi_target_suffix_ms)
        .ms("finish_signature_ms", walk_stats.finish_signature_ms)
        .kv("dfs_steps", walk_stats.dfs_steps)
        .kv("dfs_steps_without_new_dirty", walk_stats.dfs_steps_without_new_dirty)
        .kv("dfs_states_visited", walk_stats.dfs_states_visited)
        .kv("dfs_dead_transitions", walk_stats.dfs_dead_transitions)
        .kv("dfs_dead_without_new_dirty", walk_stats.dfs_dead_without_new_dirty)
        .kv("dfs_new_dirty_groups", walk_stats.dfs_new_dirty_groups)
        .kv("dfs_new_dirty_states", walk_stats.dfs_new_dirty_states)
        .kv("dfs_noop_self_loops", walk_stats.dfs_noop_self_loops)
        .kv("clean_tokens", walk_stats.clean_tokens)
        .kv("dirty_tokens", walk_stats.dirty_tokens)
        .kv("single_target_tokens", walk_stats.single_target_tokens)
        .kv("multi_target_tokens", walk_stats.multi_target_tokens)
        .kv("total_targets", walk_stats.total_targets)
        .kv("scratch_pool_allocations", allocations)
        .kv("scratch_pool_reuses", reuses)
        .ms("total_ms", util::elapsed_ms(total_start))
        .emit();
  }

  if (options.factor_mode != 0 && plan && first_transition_factor_strict_reference_enabled()) {
    const auto compare_start = Clock::now();
    VocabEquivalenceOptions plain = options;
    plain.factor_mode = 0;
    plain.factor_state_refiner = nullptr;
    plain.factor_only = false;
    const VocabEquivalenceResult reference = find_vocab_equivalence_classes_with_group_filter_profiled_impl(
        caller_view, tokens, initial_states, disallowed_follows, plain);
    if (reference.classes != result.classes) {
      invariant::fail_internal_invariant(
          fmt::format("assertion `left == right` failed: first-transition factored vocabulary partition differs "
                      "from ordinary exact analysis\n  left: {}\n right: {}",
                      result.classes, reference.classes));
    }
    if (profiling) {
      util::ProfileLine("vocab_first_transition_factor_strict_reference")
          .kv("exact_classes", result.classes.size())
          .kv("reference_classes", reference.classes.size())
          .kv("differs", false)
          .ms("compare_ms", util::elapsed_ms(compare_start))
          .emit();
    }
  }
  return result;
}

}  // namespace zorvane::terminal_dwa::equivalence::fast
