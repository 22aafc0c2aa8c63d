#include <algorithm>
#include <chrono>
#include <cstdio>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_bounded.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {

namespace {

// Presence switches, read on every call.
bool trie_frontier_expansion_disabled() { return util::switches::disable_trie_frontier_expansion(); }
bool profile_compile_enabled() { return util::switches::profile_compile(); }

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void sort_unique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

TokenBoundedAnalysisTrie build_token_bounded_analysis_trie_sorted(std::span<const std::string> tokens) {
  return {std::make_shared<const ByteTrie>(build_byte_trie_sorted(tokens))};
}

TopologyOrWork build_bounded_analysis_topology_impl(
    const lexer::Tokenizer& tokenizer, std::shared_ptr<const std::vector<uint32_t>> flat_transitions,
    std::span<const size_t> seeds, std::span<const std::string> tokens, bool combine_starts, bool prefix_only,
    bool tokens_sorted, const std::vector<bool>* active_terminals,
    const std::optional<TokenBoundedAnalysisBudget>& budget, const TokenBoundedAnalysisTrie* trie) {
  const bool per_config = trie_frontier_expansion_disabled();
  const bool profile = profile_compile_enabled();
  const auto total_start = Clock::now();
  auto phase_start = total_start;
  double setup_ms = 0, trie_ms = 0, expansion_ms = 0;

  const uint32_t n = tokenizer.num_states();
  std::vector<uint32_t> raw_start_configs(n, kNoConfig);
  auto ctx = ConfigExpansionContext::for_tokenizer(tokenizer, std::move(flat_transitions));

  std::vector<bool> active;
  if (active_terminals != nullptr) {
    active = raw_active_language_states(tokenizer, *active_terminals);
    ctx.raw_filter = &active;
  }
  auto filtered_closure = [&](uint32_t s, Config& out) {
    for (uint32_t q : closure_of(*ctx.closures, s)) {
      if (active_terminals == nullptr || (q < active.size() && active[q])) out.push_back(q);
    }
  };
  auto intern = [&](Config c) {
    sort_unique(c);
    return intern_config(std::move(c), ctx.config_ids, ctx.config_list);
  };

  Config start_members;
  filtered_closure(0, start_members);
  const uint32_t start_config = intern(std::move(start_members));

  for (size_t seed : seeds) {
    if (seed >= n) invariant::fail_internal_invariant("invalid raw NFA analysis seed");
  }
  if (combine_starts) {
    Config combined;
    for (size_t seed : seeds) filtered_closure(static_cast<uint32_t>(seed), combined);
    const uint32_t id = intern(std::move(combined));
    for (size_t seed : seeds) raw_start_configs[seed] = id;
  } else {
    for (size_t seed : seeds) {
      Config c;
      filtered_closure(static_cast<uint32_t>(seed), c);
      raw_start_configs[seed] = intern(std::move(c));
    }
  }
  if (budget && ctx.config_list.size() > budget->max_configurations) {
    return TokenBoundedAnalysisWork{ctx.config_list.size(), 0};
  }
  ctx.cover_configs();
  if (profile) {
    const auto now = Clock::now();
    setup_ms = ms_between(phase_start, now);
    phase_start = now;
  }

  // A common first byte is stepped once per seed configuration; the walk
  // then runs over the tails only.
  bool common_first = !tokens.empty();
  for (const auto& t : tokens) {
    if (t.size() < 2 || t[0] != tokens[0][0]) {
      common_first = false;
      break;
    }
  }
  ByteTrie own_walk;
  const ByteTrie* walk = nullptr;
  if (common_first) {
    std::vector<std::string> tails;
    tails.reserve(tokens.size());
    for (const auto& t : tokens) tails.push_back(t.substr(1));
    own_walk = tokens_sorted ? build_byte_trie_sorted(tails) : build_byte_trie(tails);
    walk = &own_walk;
  } else if (trie != nullptr && trie->nodes) {
    walk = trie->nodes.get();
  } else {
    own_walk = tokens_sorted ? build_byte_trie_sorted(tokens) : build_byte_trie(tokens);
    walk = &own_walk;
  }
  ByteTrie suffix_trie;
  if (!prefix_only) {
    std::vector<std::string> suffixes;
    for (const auto& t : tokens) {
      for (size_t p = 0; p < t.size(); ++p) suffixes.push_back(t.substr(p));
    }
    suffix_trie = build_byte_trie(suffixes);
  }
  if (profile) {
    const auto now = Clock::now();
    trie_ms = ms_between(phase_start, now);
    phase_start = now;
  }

  std::vector<uint32_t> seed_configs;
  for (size_t seed : seeds) seed_configs.push_back(raw_start_configs[seed]);
  sort_unique(seed_configs);
  // One-state configurations step straight to their target's own
  // configuration only while every raw state's entry is its own closure.
  ctx.raw_start_configs = combine_starts ? nullptr : &raw_start_configs;
  if (common_first) {
    const auto b0 = static_cast<uint8_t>(tokens[0][0]);
    std::vector<uint32_t> advanced;
    for (uint32_t c : seed_configs) {
      const uint32_t t = ensure_config_transition(ctx, c, b0);
      if (t != kNoConfig) advanced.push_back(t);
    }
    sort_unique(advanced);
    seed_configs = std::move(advanced);
    if (budget && ctx.config_list.size() > budget->max_configurations) {
      return TokenBoundedAnalysisWork{ctx.config_list.size(), 0};
    }
  }

  uint64_t prefix_visits = 0;
  if (!per_config) {
    auto r = expand_trie_frontiers(ctx, seed_configs, *walk, budget, 0);
    if (auto* w = std::get_if<TokenBoundedAnalysisWork>(&r)) return *w;
    prefix_visits = std::get<uint64_t>(r);
  } else {
    VisitedPairs visited;
    for (uint32_t c : seed_configs) {
      if (budget) {
        if (auto w = expand_trie_from_config_budgeted(ctx, c, *walk, visited, budget->max_configurations,
                                                      budget->max_trie_visits, 0)) {
          return *w;
        }
      } else {
        expand_trie_from_config(ctx, c, *walk, visited);
      }
    }
    prefix_visits = visited.size();
  }

  uint64_t suffix_visits = 0;
  if (!prefix_only) {
    ctx.raw_start_configs = nullptr;
    const uint32_t roots[] = {start_config};
    if (!per_config) {
      auto r = expand_trie_frontiers(ctx, roots, suffix_trie, budget, prefix_visits);
      if (auto* w = std::get_if<TokenBoundedAnalysisWork>(&r)) return *w;
      suffix_visits = std::get<uint64_t>(r);
    } else {
      VisitedPairs visited;
      if (budget) {
        if (auto w = expand_trie_from_config_budgeted(ctx, start_config, suffix_trie, visited,
                                                      budget->max_configurations, budget->max_trie_visits,
                                                      prefix_visits)) {
          return *w;
        }
      } else {
        expand_trie_from_config(ctx, start_config, suffix_trie, visited);
      }
      suffix_visits = visited.size();
    }
  }

  const TokenBoundedAnalysisWork work{ctx.config_list.size(), prefix_visits + suffix_visits};
  if (profile) {
    const auto now = Clock::now();
    expansion_ms = ms_between(phase_start, now);
    std::fprintf(stderr,
                 "[zorvane/profile][token_bounded_topology] raw_states=%u tokens=%zu active_projection=%s "
                 "combine_starts=%s common_first=%s trie_nodes=%zu configs=%llu trie_visits=%llu setup_ms=%.3f "
                 "trie_ms=%.3f expansion_ms=%.3f total_ms=%.3f\n",
                 n, tokens.size(), active_terminals != nullptr ? "true" : "false", combine_starts ? "true" : "false",
                 common_first ? "true" : "false", walk->size(), static_cast<unsigned long long>(work.configurations),
                 static_cast<unsigned long long>(work.trie_visits), setup_ms, trie_ms, expansion_ms,
                 ms_between(total_start, now));
  }

  ctx.transition_targets.resize(ctx.config_list.size() * 256, kNoConfig);
  TokenBoundedAnalysisTopology out;
  out.configs = std::make_shared<const ConfigList>(std::move(ctx.config_list));
  out.transitions = std::make_shared<const std::vector<uint32_t>>(std::move(ctx.transition_targets));
  out.raw_start_configs = std::make_shared<const std::vector<uint32_t>>(std::move(raw_start_configs));
  out.start_config = start_config;
  out.work = work;
  return out;
}

}  // namespace zorvane::terminal_dwa::state_equivalence::nfa
