#include "zorvane/terminal_dwa/families/families_driver.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/dwa_merge/merge.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/classify/char_type_partition.hpp"
#include "zorvane/terminal_dwa/classify/follow_sets.hpp"
#include "zorvane/terminal_dwa/classify/l2p_cost_partition.hpp"
#include "zorvane/terminal_dwa/classify/regular_partition.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_set.hpp"
#include "zorvane/terminal_dwa/families/finalize_ignore.hpp"
#include "zorvane/terminal_dwa/families/global_max_length.hpp"
#include "zorvane/terminal_dwa/families/profile_join.hpp"
#include "zorvane/terminal_dwa/families/schemes.hpp"
#include "zorvane/terminal_dwa/l1/l1_branch.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/disallowed_follows/disallowed_follows.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::families {
namespace {

using Clock = std::chrono::steady_clock;
using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;

void print(const std::string& line) { std::fputs(line.c_str(), stderr); }

template <class T>
std::string list_text(const std::vector<T>& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// ---- the dedicated first-partition pool ----

thread_local std::string t_dedicated_name;

class NamingObserver : public tbb::task_scheduler_observer {
 public:
  explicit NamingObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker || !t_dedicated_name.empty()) return;
    t_dedicated_name = fmt::format("zorvane-p0-{}", next_.fetch_add(1));
    pthread_setname_np(pthread_self(), t_dedicated_name.substr(0, 15).c_str());
  }

 private:
  std::atomic<int> next_{0};
};

struct DedicatedPool {
  int threads;
  tbb::task_arena arena;
  NamingObserver observer;
  // No slot is kept for an outside thread, so the work runs on the pool's
  // own workers.
  explicit DedicatedPool(int n) : threads(n), arena(n, 0), observer((arena.initialize(), arena)) {}
};

DedicatedPool* dedicated_pool() {
  static DedicatedPool* pool = [] () -> DedicatedPool* {
    const auto n = util::switches::p0_dedicated_threads();
    if (!n || *n == 0 || *n > 4096) return nullptr;
    try {
      return new DedicatedPool(static_cast<int>(*n));  // lives until the process ends
    } catch (...) {
      return nullptr;
    }
  }();
  return pool;
}

// Runs `work` on the pool's workers and waits; exceptions reach the caller.
template <class F>
auto run_on_pool(DedicatedPool& pool, F&& work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::promise<R> promise;
  auto future = promise.get_future();
  pool.arena.enqueue([&] {
    try {
      promise.set_value(work());
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  return future.get();
}

// ---- partitioning ----

struct Partitioning {
  std::shared_ptr<const std::vector<vocab::Vocab>> partitions;
  bool char_type_configured = false;
};

lexer::U8Set terminal_byte_union(const classify::SharedClassifyBytesets& b) {
  lexer::U8Set out;
  for (const auto& s : b.terminal_bytes) out = lexer::U8Set(out.lo() | s.lo(), out.hi() | s.hi());
  return out;
}

uint64_t second_largest(std::vector<size_t> sizes) {
  if (sizes.size() < 2) return 0;
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  return sizes[1];
}

Partitioning partition_vocabulary(const FamiliesRequest& rq, const classify::DisallowedFollowMap& disallowed,
                                  classify::ClassifyBytesetsSlot& slot, bool profile) {
  const auto& tokenizer = *rq.tokenizer;
  const auto& vocab = *rq.vocab;
  const uint32_t terminals = static_cast<uint32_t>(rq.grammar->terminals.size());
  const auto scheme_value = util::switches::partition_scheme();
  const std::string scheme = scheme_value ? *scheme_value : "char_type";
  if (profile) print(fmt::format("[zorvane/profile][partition_vocab_start] scheme={}\n", scheme));
  const bool p2_default = automatic_p2_overflow_threshold(tokenizer.num_states());
  Partitioning out;
  if (scheme == "char_type") {
    const auto bytesets = classify::classify_bytesets_from(tokenizer, terminals, &slot);
    out.partitions = build_char_type_sub_vocabs(vocab, rq.synthesis_plan, p2_default, terminal_byte_union(*bytesets));
    out.char_type_configured = true;
    return out;
  }
  const uint8_t cost_fn = l2p_partition_cost_fn_from_env();
  const uint8_t objective = l2p_partition_objective_from_env();
  const uint64_t count = l2p_partition_count_from_env();
  if (scheme == "l2p_cost") {
    const auto bytesets = classify::classify_bytesets_from(tokenizer, terminals, &slot);
    auto p = classify::partition_vocab_by_l2p_cost(vocab, *bytesets, &disallowed, terminals, count, cost_fn, objective);
    if (profile) {
      print(fmt::format(
          "[zorvane/profile][l2p_cost_partitioning] cost_fn={} objective={} partitions={} estimated_costs={} "
          "estimated_l2p_terminals={} objective_score={:.3f}\n",
          l2p_cost_fn_name(cost_fn), l2p_objective_name(objective), p.partitions.size(),
          list_text(p.estimated_costs), list_text(p.estimated_l2p_terminals), p.objective_score));
    }
    out.partitions = vocab_from_token_partitions(vocab, p.partitions);
    return out;
  }
  ZORVANE_ASSERT(scheme == "auto_l2p_cost", "Invalid {}={}; expected one of: char_type, l2p_cost, auto_l2p_cost",
                 util::switches::names::partition_scheme, scheme);
  const uint64_t min_terminals = util::switches::l2p_auto_min_grammar_terminals();
  auto char_partitions = classify::partition_vocab_char_type_tokens(
      vocab, rq.synthesis_plan, p2_default ? std::optional<size_t>(8) : std::nullopt);
  std::vector<size_t> char_sizes;
  for (const auto& p : char_partitions) char_sizes.push_back(p.size());
  if (terminals < min_terminals) {
    if (profile) {
      print(fmt::format(
          "[zorvane/profile][auto_l2p_partition] cost_fn={} objective={} l2p_partitions={} grammar_terminals={} "
          "disallowed_follows_len={} min_grammar_terminals_limit={} char_partition_sizes={} chosen=char_type "
          "reason=low_grammar_terminal_count\n",
          l2p_cost_fn_name(cost_fn), l2p_objective_name(objective), count, terminals, disallowed.size(),
          min_terminals, list_text(char_sizes)));
    }
    out.partitions = vocab_from_token_partitions(vocab, char_partitions);
    return out;
  }
  const auto bytesets = classify::classify_bytesets_from(tokenizer, terminals, &slot);
  const uint64_t second_limit = util::switches::l2p_auto_second_largest_limit();
  const uint64_t max_est_limit = util::switches::l2p_auto_max_estimated_l2p_terminals();
  const uint64_t min_est_limit = util::switches::l2p_auto_min_estimated_l2p_terminals();
  auto [l2p, token_map] = classify::partition_vocab_by_l2p_cost_with_token_map(vocab, *bytesets, &disallowed,
                                                                               terminals, count, cost_fn, objective);
  std::vector<size_t> l2p_sizes;
  for (const auto& p : l2p.partitions) l2p_sizes.push_back(p.size());
  const uint64_t second = second_largest(l2p_sizes);
  const uint64_t max_est = l2p.estimated_l2p_terminals.empty()
                               ? 0
                               : *std::max_element(l2p.estimated_l2p_terminals.begin(),
                                                   l2p.estimated_l2p_terminals.end());
  const bool eligible = second <= second_limit && min_est_limit <= max_est && max_est <= max_est_limit;
  double char_score = std::numeric_limits<double>::infinity();
  classify::L2pObjectiveEstimate char_estimate;
  if (eligible) {
    char_estimate = classify::estimate_l2p_objective_for_token_partitions(char_partitions, token_map, cost_fn, objective);
    char_score = char_estimate.objective;
  }
  const bool take_l2p = eligible && l2p.objective_score < char_score;
  if (profile) {
    print(fmt::format(
        "[zorvane/profile][auto_l2p_partition] cost_fn={} objective={} l2p_partitions={} l2p_score={:.3f} "
        "char_score={:.3f} second_largest={} second_largest_limit={} disallowed_follows_len={} "
        "max_estimated_l2p_terminals={} min_estimated_l2p_terminals_limit={} max_estimated_l2p_terminals_limit={} "
        "char_partition_sizes={} chosen={} l2p_sizes={} l2p_costs={} char_costs={} l2p_l2p_terminals={} "
        "char_l2p_terminals={}\n",
        l2p_cost_fn_name(cost_fn), l2p_objective_name(objective), count, l2p.objective_score, char_score, second,
        second_limit, disallowed.size(), max_est, min_est_limit, max_est_limit, list_text(char_sizes),
        take_l2p ? "l2p_cost" : "char_type", list_text(l2p_sizes), list_text(l2p.estimated_costs),
        list_text(char_estimate.costs), list_text(l2p.estimated_l2p_terminals),
        list_text(char_estimate.intersections)));
  }
  out.partitions = vocab_from_token_partitions(vocab, take_l2p ? l2p.partitions : char_partitions);
  return out;
}

// ---- partition schedule ----

struct PartitionResult {
  std::optional<std::pair<PartitionTerminalDwas, double>> result;
  uint64_t index = 0;
};

PartitionResult build_one_partition(uint64_t index, const vocab::Vocab& vocab, const PartitionSharedInputs& shared,
                                    bool profile) {
  const auto t0 = Clock::now();
  const std::string label = [&] {
    auto set = vocab_partition_set();
    return set ? vocab_partition_label(**set, static_cast<PartitionIndex>(index)) : fmt::format("p{}", index);
  }();
  if (profile) {
    print(fmt::format("[zorvane/profile][partition_build_entry] label={} tokens={}\n", label,
                      vocab.entries().size()));
  }
  PartitionResult out;
  out.index = index;
  if (auto r = build_partition_id_map_and_terminal_dwa(label, vocab, shared)) {
    out.result.emplace(std::move(*r), elapsed_ms(t0));
  }
  return out;
}

std::vector<PartitionResult> run_schedule(PartitionSchedule schedule, const std::vector<vocab::Vocab>& partitions,
                                          const PartitionSharedInputs& shared, bool profile) {
  std::vector<PartitionResult> results(partitions.size());
  auto build_range = [&](size_t first) {
    tbb::parallel_for(size_t{first}, partitions.size(), [&](size_t i) {
      results[i] = build_one_partition(i, partitions[i], shared, profile);
    });
  };
  switch (schedule) {
    case PartitionSchedule::Serial:
      for (size_t i = 0; i < partitions.size(); ++i) results[i] = build_one_partition(i, partitions[i], shared, profile);
      break;
    case PartitionSchedule::Parallel:
      build_range(0);
      break;
    case PartitionSchedule::DedicatedFirst: {
      DedicatedPool* pool = dedicated_pool();
      ZORVANE_ASSERT(pool != nullptr && !partitions.empty(), "first-partition schedule without its pool");
      tbb::parallel_invoke(
          [&] {
            results[0] = run_on_pool(*pool, [&] { return build_one_partition(0, partitions[0], shared, profile); });
          },
          [&] { build_range(1); });
      break;
    }
  }
  return results;
}

PartitionSchedule choose_schedule(bool char_type_configured, size_t partitions, uint32_t tokenizer_states) {
  if (compile_profile_uses_serial_partition_schedule()) return PartitionSchedule::Serial;
  if (char_type_configured && partitions > 0) {
    const auto limit = util::switches::p0_dedicated_max_tokenizer_states();
    const uint64_t max_states = limit <= std::numeric_limits<uint32_t>::max() ? limit : 384;
    if (tokenizer_states <= max_states && dedicated_pool() != nullptr) return PartitionSchedule::DedicatedFirst;
  }
  return PartitionSchedule::Parallel;
}

// ---- family merge ----

using MergeResult = std::optional<std::pair<MappedTerminalAutomaton, TerminalDwaPhaseProfile>>;

MappedTerminalAutomaton as_terminal_automaton(artifact::MappedArtifact<DWA> mapped) {
  return MappedTerminalAutomaton{TerminalAutomaton(std::move(mapped.artifact)), std::move(mapped.id_map)};
}

MergeResult merge_l1_family(std::vector<LocalIdMapTerminalDwa> list, uint32_t states, uint32_t max_token,
                            bool disjoint) {
  if (list.empty()) return std::nullopt;
  auto [mapped, profile] = dwa_merge::merge_id_maps_and_terminal_dwas_impl(std::move(list), states, max_token, disjoint);
  return std::pair{as_terminal_automaton(std::move(mapped)), profile};
}

// The token-deterministic NWA merge when it applies, else the general merge.
MergeResult merge_l2p_family(std::vector<LocalIdMapTerminalDwa> list, uint32_t states, uint32_t max_token,
                             bool disjoint) {
  if (list.empty()) return std::nullopt;
  if (auto nwa = dwa_merge::try_merge_id_maps_and_token_deterministic_nwa_impl(list, states, max_token, disjoint)) {
    return std::move(*nwa);
  }
  auto [mapped, profile] = dwa_merge::merge_id_maps_and_terminal_dwas_impl(std::move(list), states, max_token, false);
  return std::pair{as_terminal_automaton(std::move(mapped)), profile};
}

// The slower of two merge profiles: the larger fifth duration, the L2P one
// on a tie.
TerminalDwaPhaseProfile slower_merge_profile(const MergeResult& l1, const MergeResult& l2p) {
  if (l1 && l2p) return l1->second[4] > l2p->second[4] ? l1->second : l2p->second;
  if (l1) return l1->second;
  if (l2p) return l2p->second;
  return {};
}

MappedTerminalAutomaton trivial_artifact(uint32_t states) {
  std::vector<uint32_t> o2i(states, 0);
  artifact::InternalIdMap id_map;
  id_map.tokenizer_states =
      artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(o2i, states > 0 ? 1 : 0, {0});
  return MappedTerminalAutomaton{TerminalAutomaton(DWA()), std::move(id_map)};
}

std::vector<std::vector<uint32_t>> normalize_always_allowed(const FamiliesRequest& rq) {
  if (rq.always_allowed_follows != nullptr) return *rq.always_allowed_follows;
  return compute_always_allowed_follows(glr::AnalyzedGrammar::from_grammar_def(*rq.grammar));
}

}  // namespace

std::string current_dedicated_thread_name() { return t_dedicated_name; }

int dedicated_first_partition_pool_threads() {
  DedicatedPool* pool = dedicated_pool();
  return pool ? pool->threads : 0;
}

TerminalDwaFamilies build_terminal_dwa_families_with_precomputed_global_max_length(const FamiliesRequest& request) {
  return build_terminal_dwa_families_with_schedule(request, std::nullopt);
}

TerminalDwaFamilies build_terminal_dwa_families_with_schedule(const FamiliesRequest& rq,
                                                              std::optional<PartitionSchedule> forced) {
  const auto start = Clock::now();
  const bool profile = compile_profile_enabled();
  const auto& tokenizer = *rq.tokenizer;
  const auto& vocab = *rq.vocab;
  const auto& grammar = *rq.grammar;
  const uint32_t terminals = static_cast<uint32_t>(grammar.terminals.size());
  if (profile) {
    print(fmt::format("[zorvane/profile][terminal_dwa_families_entry] tokenizer_states={} vocab_tokens={} "
                      "terminals={}\n",
                      tokenizer.num_states(), vocab.entries().size(), terminals));
  }
  const classify::DisallowedFollowMap no_follows;
  auto disallowed = std::make_shared<const classify::DisallowedFollowMap>(ignore_transparent_disallowed_follows(
      rq.disallowed_follows ? *rq.disallowed_follows : no_follows, rq.ignore_terminal));
  auto normalized = std::make_shared<const std::vector<lexer::BitSet>>(
      equivalence::normalize_disallowed_follows(terminals, *disallowed));
  if (profile) {
    print(fmt::format("[zorvane/profile][terminal_dwa_families_setup_done] disallowed={} normalized={}\n",
                      disallowed->size(), normalized->size()));
  }
  const double stage_setup_ms = elapsed_ms(start);
  TerminalDwaPhaseProfile acc{};

  // Single-terminal global road.
  if (terminals == 1 && !rq.ignore_terminal) {
    bool single = false;
    if (grammar.direct_regular_automaton) {
      single = direct_regular_language_uses_at_most_one_terminal(*grammar.direct_regular_automaton);
    } else if (const uint32_t nts = grammar.num_nonterminals(); nts > 0) {
      single = cfg_language_uses_at_most_one_terminal(grammar.rules, nts, nts - 1);
    }
    if (single) {
      const std::vector<uint8_t> mask{1};
      l1::L1BuildInput in;
      in.partition = "single_terminal_global";
      in.tokenizer = &tokenizer;
      in.vocab = &vocab;
      in.num_terminals = 1;
      in.active_terminal_flags = mask;
      in.transition_table = *rq.flat_transition_table;
      in.tokenizer_state_map = rq.state_map;
      if (auto r = l1::build_l1_id_map_and_terminal_dwa_mode(in, false)) {
        if (profile) {
          print(fmt::format("[zorvane/profile][single_terminal_global_l1] states={} transitions={} tsids={} "
                            "tokens={} stage_setup_ms={:.3f} total_ms={:.3f}\n",
                            r->dwa.num_states(), r->dwa.num_transitions(), r->id_map.tokenizer_states.num_internal(),
                            r->id_map.vocab_tokens.num_internal(), stage_setup_ms, elapsed_ms(start)));
        }
        TerminalDwaFamilies out;
        out.profile = r->profile;
        out.profile[3] = elapsed_ms(start);
        out.l1_family = MappedTerminalAutomaton{TerminalAutomaton(std::move(r->dwa)), std::move(r->id_map)};
        return out;
      }
    }
  }

  // Partitioning.
  classify::ClassifyBytesetsSlot local_slot;
  classify::ClassifyBytesetsSlot& slot = rq.classify_cache ? *rq.classify_cache : local_slot;
  const auto partition_start = Clock::now();
  const Partitioning partitioning = partition_vocabulary(rq, *disallowed, slot, profile);
  const double partition_vocab_ms = elapsed_ms(partition_start);
  acc[0] += partition_vocab_ms;
  const auto& partitions = *partitioning.partitions;
  if (profile) {
    print(fmt::format("[zorvane/profile][partition_vocab_end] partitions={} ms={:.3f}\n", partitions.size(),
                      partition_vocab_ms));
  }

  const auto shared_start = Clock::now();
  const FollowTable always_allowed = normalize_always_allowed(rq);
  PartitionSharedInputs shared;
  shared.tokenizer = &tokenizer;
  shared.flat_transition_table = rq.flat_transition_table;
  shared.coloring = &rq.coloring;
  shared.builder_option = rq.builder_option;
  shared.ignore_terminal = rq.ignore_terminal;
  shared.grammar = &grammar;
  shared.always_allowed_follows = &always_allowed;
  shared.follows_source = rq.disallowed_follows ? rq.disallowed_follows : &no_follows;
  shared.disallowed_follows = disallowed;
  shared.normalized_follows = normalized;
  shared.state_map = rq.state_map;
  shared.classify_cache = &slot;
  shared.restricted_terminal_mask = rq.restricted_terminal_mask;
  shared.l2p_builder = rq.l2p_builder;
  const double shared_cache_setup_ms = elapsed_ms(shared_start);
  if (profile) {
    print(fmt::format("[zorvane/profile][partition_shared_setup_end] ms={:.3f}\n", shared_cache_setup_ms));
  }

  const auto build_start = Clock::now();
  PartitionSchedule schedule =
      forced ? *forced : choose_schedule(partitioning.char_type_configured, partitions.size(), tokenizer.num_states());
  if (schedule == PartitionSchedule::DedicatedFirst && (dedicated_pool() == nullptr || partitions.empty())) {
    schedule = PartitionSchedule::Parallel;
  }
  auto results = run_schedule(schedule, partitions, shared, profile);
  const double partition_build_wall_ms = elapsed_ms(build_start);

  // Result finalisation.
  const auto finalize_start = Clock::now();
  std::vector<double> partition_ms(partitions.size(), 0.0);
  TerminalDwaPhaseProfile critical{};
  double critical_ms = -1;
  bool l1_disjoint = partitioning.char_type_configured &&
                     tokenizer.num_states() <= proven_disjoint_immediate_merge_max_tokenizer_states();
  const bool l2p_disjoint = l1_disjoint;
  std::vector<LocalIdMapTerminalDwa> l1_list, l2p_list;
  size_t l1_entries = 0, l2p_entries = 0;
  for (auto& r : results) {
    if (!r.result) continue;
    auto& [dwas, ms] = *r.result;
    partition_ms[r.index] = ms;
    // Later partitions win ties; a NaN never wins.
    if (ms >= critical_ms) {
      critical_ms = ms;
      critical = dwas.profile;
    }
    bool seen = false;
    for (auto* part : {&dwas.l1, &dwas.split_l1}) {
      if (!part->has_value()) continue;
      if (seen) l1_disjoint = false;
      seen = true;
      l1_list.push_back(std::move(**part));
    }
    if (dwas.l2p) l2p_list.push_back(std::move(*dwas.l2p));
  }
  l1_entries = l1_list.size();
  l2p_entries = l2p_list.size();
  const double partition_result_finalize_ms = elapsed_ms(finalize_start);

  if (l1_list.empty() && l2p_list.empty()) {
    TerminalDwaFamilies out;
    out.l1_family = trivial_artifact(tokenizer.num_states());
    out.profile = acc;
    return out;
  }

  const auto merge_start = Clock::now();
  const uint32_t n = tokenizer.num_states();
  const uint32_t m = vocab.max_token_id();
  auto [l1_merge, l2p_merge] = compile_profile_join(
      "terminal_l1_and_l2p_family_merge",
      [&] { return merge_l1_family(std::move(l1_list), n, m, l1_disjoint); },
      [&] { return merge_l2p_family(std::move(l2p_list), n, m, l2p_disjoint); });
  const double family_merge_wall_ms = elapsed_ms(merge_start);
  const TerminalDwaPhaseProfile merge_profile = slower_merge_profile(l1_merge, l2p_merge);

  const auto ignore_start = Clock::now();
  TerminalDwaFamilies out;
  for (auto [merged, slot_ptr] : {std::pair{&l1_merge, &out.l1_family}, std::pair{&l2p_merge, &out.l2p_family}}) {
    if (!merged->has_value()) continue;
    auto& family = (*merged)->first;
    family.artifact = finalize_ignore::erase_ignore_after_ti(std::move(family.artifact), rq.ignore_terminal);
    *slot_ptr = std::move(family);
  }
  const double post_ti_ignore_ms = elapsed_ms(ignore_start);

  const auto book_start = Clock::now();
  acc[0] += critical[0] + merge_profile[0];
  acc[1] += critical[1] + merge_profile[1] + post_ti_ignore_ms;
  acc[2] += critical[2] + merge_profile[2];
  acc[5] += critical[5] + merge_profile[5];
  acc[6] += critical[6] + merge_profile[6];
  acc[4] = (l1_entries < 2 && l2p_entries < 2) ? 0.0 : family_merge_wall_ms;
  const double post_merge_bookkeeping_ms = elapsed_ms(book_start);
  const double total_ms = elapsed_ms(start);
  acc[3] = total_ms;
  out.profile = acc;

  if (profile) {
    std::string per_partition;
    for (size_t i = 0; i < partitions.size(); ++i) {
      if (i > 0) per_partition += ' ';
      per_partition += fmt::format("p{}_tokens={} p{}_ms={:.3f}", i, partitions[i].entries().size(), i, partition_ms[i]);
    }
    print(fmt::format(
        "[zorvane/profile][split_terminal_dwa] partition_vocab_ms={:.3f} {} family_merge_wall_ms={:.3f} "
        "global_merge_ms={:.3f} split_terminal_dwa_total_ms={:.3f} critical_path_id_map_ms={:.3f} "
        "critical_path_terminal_dwa_ms={:.3f} critical_path_compact_ms={:.3f} critical_path_profile_ms={:.3f} "
        "total_ms={:.3f}\n",
        partition_vocab_ms, per_partition, family_merge_wall_ms, family_merge_wall_ms, total_ms, acc[0], acc[1],
        acc[2], acc[0] + acc[1] + acc[2], total_ms));
    const char* scheduler = compiler::macro_parallelism_disabled()      ? "serial_macro"
                            : schedule == PartitionSchedule::Serial ? "serial_profile_1t"
                                                                    : "parallel";
    const double accounted = stage_setup_ms + partition_vocab_ms + shared_cache_setup_ms + partition_build_wall_ms +
                             partition_result_finalize_ms + family_merge_wall_ms + post_ti_ignore_ms +
                             post_merge_bookkeeping_ms;
    print(fmt::format(
        "[zorvane/profile][split_terminal_dwa_wall] scheduler={} stage_setup_ms={:.3f} partition_vocab_ms={:.3f} "
        "shared_cache_setup_ms={:.3f} partition_build_wall_ms={:.3f} partition_result_finalize_ms={:.3f} "
        "family_merge_wall_ms={:.3f} global_merge_ms={:.3f} post_ti_ignore_ms={:.3f} "
        "post_merge_bookkeeping_ms={:.3f} accounted_wall_ms={:.3f} timing_residual_ms={:.3f} total_ms={:.3f}\n",
        scheduler, stage_setup_ms, partition_vocab_ms, shared_cache_setup_ms, partition_build_wall_ms,
        partition_result_finalize_ms, family_merge_wall_ms, family_merge_wall_ms, post_ti_ignore_ms,
        post_merge_bookkeeping_ms, accounted, std::max(total_ms - accounted, 0.0), total_ms));
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::families
