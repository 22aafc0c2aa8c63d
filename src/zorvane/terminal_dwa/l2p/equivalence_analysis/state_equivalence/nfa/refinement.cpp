#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/refinement.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {

// ---- Environment switch (presence only, read on every call) ----
bool profile_l2p_timing_enabled() { return util::switches::profile_l2p_timing(); }

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void bounds(const char* what) { invariant::fail_internal_invariant(std::string(what)); }

template <class T>
struct VecHash {
  size_t operator()(const std::vector<T>& v) const {
    util::FxHasher h;
    h.add(v.size());
    for (T x : v) h.add(static_cast<uint64_t>(x));
    return static_cast<size_t>(h.finish());
  }
};

// Dense ids by first appearance.
template <class Key>
class FirstAppearance {
 public:
  uint32_t number(Key key) {
    auto [it, inserted] = ids_.try_emplace(std::move(key), static_cast<uint32_t>(ids_.size()));
    return it->second;
  }

 private:
  std::unordered_map<Key, uint32_t, VecHash<typename Key::value_type>> ids_;
};

double ms_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

uint64_t distinct_count(std::span<const uint32_t> classes) {
  return std::unordered_set<uint32_t>(classes.begin(), classes.end()).size();
}

std::span<const std::pair<uint8_t, uint32_t>> row_of(uint32_t c, std::span<const uint32_t> edge_offsets,
                                                     SparseEdges edges) {
  if (size_t{c} + 1 >= edge_offsets.size()) bounds("sparse powerset row outside the edge offsets");
  const uint32_t lo = edge_offsets[c], hi = edge_offsets[c + 1];
  if (lo > hi || hi > edges.size()) bounds("sparse powerset row outside the edges");
  return edges.subspan(lo, hi - lo);
}

}  // namespace

CandidatePartition candidate_partition(uint32_t num_states, const ManyToOneIdMap* current_map) {
  CandidatePartition out;
  out.block_of_state.assign(num_states, kNoBlock);
  if (current_map != nullptr) {
    for (const auto& members : current_map->internal_to_originals) {
      std::vector<uint32_t> kept;
      for (uint32_t s : members) {
        if (s < num_states && out.block_of_state[s] == kNoBlock) {
          out.block_of_state[s] = out.blocks.size();
          kept.push_back(s);
        }
      }
      if (kept.empty()) continue;
      out.representatives.push_back(kept.front());
      out.blocks.push_back(std::move(kept));
    }
  }
  for (uint32_t s = 0; s < num_states; ++s) {
    if (out.block_of_state[s] != kNoBlock) continue;
    out.block_of_state[s] = out.blocks.size();
    out.representatives.push_back(s);
    out.blocks.push_back({s});
  }
  return out;
}

Config project_raw_config(std::span<const uint32_t> config, const std::vector<bool>* active_raw_states) {
  Config out;
  for (uint32_t s : config) {
    if (active_raw_states != nullptr) {
      if (s >= active_raw_states->size()) bounds("raw state outside the active raw states");
      if (!(*active_raw_states)[s]) continue;
    }
    out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<uint64_t> observation_words(const lexer::Tokenizer& tokenizer, std::span<const uint32_t> config,
                                        const std::vector<bool>* active_terminals) {
  const size_t w = (size_t{tokenizer.num_terminals()} + 63) / 64;
  std::vector<uint64_t> words(2 * w, 0);
  auto put = [&](uint64_t t, size_t half) {
    if (active_terminals != nullptr && (t >= active_terminals->size() || !(*active_terminals)[t])) return;
    if (t >= 64 * w) bounds("terminal id outside the observation words");
    words[half * w + t / 64] |= uint64_t{1} << (t % 64);
  };
  for (uint32_t s : config) {
    for (uint64_t t : tokenizer.matched_terminals_iter(s)) put(t, 0);
    for (uint64_t t : tokenizer.possible_future_terminals_iter(s)) put(t, 1);
  }
  return words;
}

bool same_partition(std::span<const uint32_t> first, std::span<const uint32_t> second) {
  if (first.size() != second.size()) return false;
  std::unordered_map<uint32_t, uint32_t> forward, backward;
  for (size_t i = 0; i < first.size(); ++i) {
    auto [f, fi] = forward.try_emplace(first[i], second[i]);
    auto [b, bi] = backward.try_emplace(second[i], first[i]);
    if (f->second != second[i] || b->second != first[i]) return false;
  }
  return true;
}

ManyToOneIdMap build_state_map(const std::vector<std::vector<uint32_t>>& blocks,
                               std::span<const size_t> representatives, std::span<const uint32_t> classes,
                               uint32_t num_states) {
  ManyToOneIdMap map;
  map.original_to_internal.assign(num_states, artifact::kUnmapped);
  std::unordered_map<uint32_t, uint32_t> internal;
  const size_t count = std::min({blocks.size(), representatives.size(), classes.size()});
  for (size_t j = 0; j < count; ++j) {
    auto [it, inserted] = internal.try_emplace(classes[j], map.num_internal());
    if (inserted) {
      map.internal_to_originals.emplace_back();
      map.representative_original_ids.push_back(static_cast<uint32_t>(representatives[j]));
    }
    for (uint32_t s : blocks[j]) {
      if (s >= num_states) bounds("block member outside the state map");
      map.original_to_internal[s] = it->second;
      map.internal_to_originals[it->second].push_back(s);
    }
  }
  return map;
}

ManyToOneIdMap compute_state_map(const lexer::Tokenizer& tokenizer, const max_length::MaxLengthStatistic& statistic,
                                 const std::vector<bool>* active_terminals, const ManyToOneIdMap* current_map,
                                 bool bounded, size_t max_rounds) {
  const uint32_t n = tokenizer.num_states();
  if (n == 0) return ManyToOneIdMap::from_original_to_internal_allowing_unmapped({}, 0);
  std::vector<uint8_t> relevant;
  for (int b = 0; b < 256; ++b) {
    if (statistic.presence[b]) relevant.push_back(static_cast<uint8_t>(b));
  }
  const size_t a = relevant.size();
  CandidatePartition cp = candidate_partition(n, current_map);
  const size_t nb = cp.blocks.size();
  const auto closures = tokenizer.all_singleton_epsilon_closures();
  std::optional<std::vector<bool>> active_raw;
  if (active_terminals != nullptr) active_raw = raw_active_language_states(tokenizer, *active_terminals);
  const std::vector<bool>* active = active_raw ? &*active_raw : nullptr;

  ConfigIds ids;
  ConfigList configs;
  std::vector<uint32_t> block_configs(nb);
  for (size_t b = 0; b < nb; ++b) {
    const auto closure = closure_of(*closures, static_cast<uint32_t>(cp.representatives[b]));
    block_configs[b] = intern_config(project_raw_config(closure, active), ids, configs);
  }

  std::vector<uint32_t> classes(nb);
  {
    FirstAppearance<std::vector<uint64_t>> numbering;
    for (size_t b = 0; b < nb; ++b) {
      classes[b] = numbering.number(observation_words(tokenizer, configs[block_configs[b]], active_terminals));
    }
  }

  std::vector<uint32_t> successor(nb * a, kNoConfig);
  std::vector<uint32_t> marks(n, 0);
  uint32_t generation = 0;
  for (size_t b = 0; b < nb; ++b) {
    for (size_t k = 0; k < a; ++k) {
      if (generation == 0xFFFFFFFFu) {
        std::fill(marks.begin(), marks.end(), 0u);
        generation = 1;
      } else {
        ++generation;
      }
      Config set;
      // `configs` may grow while interning; copy the members first.
      const Config members = configs[block_configs[b]];
      for (uint32_t s : members) {
        const uint32_t t = tokenizer.get_transition(s, relevant[k]);
        if (t == lexer::kNoTransition) continue;
        for (uint32_t u : closure_of(*closures, t)) {
          if (active != nullptr) {
            if (u >= active->size()) bounds("raw state outside the active raw states");
            if (!(*active)[u]) continue;
          }
          if (u >= n) bounds("closure state outside the lexer");
          if (marks[u] == generation) continue;
          marks[u] = generation;
          set.push_back(u);
        }
      }
      if (set.empty()) continue;
      std::sort(set.begin(), set.end());
      successor[b * a + k] = intern_config(std::move(set), ids, configs);
    }
  }

  if (bounded) {
    std::vector<uint32_t> previous = classes;
    for (size_t round = 1; max_rounds > 0; ++round) {
      FirstAppearance<std::vector<uint32_t>> numbering;
      std::vector<uint32_t> next(nb);
      for (size_t b = 0; b < nb; ++b) {
        std::vector<uint32_t> sig{previous[b]};
        for (size_t k = 0; k < a; ++k) {
          const uint32_t c = successor[b * a + k];
          if (c == kNoConfig) {
            sig.push_back(0);
            continue;
          }
          std::vector<uint32_t> seen;
          for (uint32_t s : configs[c]) {
            if (s >= n) bounds("configuration state outside the lexer");
            seen.push_back(previous[cp.block_of_state[s]] + 1);
          }
          std::sort(seen.begin(), seen.end());
          seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
          sig.push_back(static_cast<uint32_t>(seen.size()) + 1);
          sig.insert(sig.end(), seen.begin(), seen.end());
        }
        next[b] = numbering.number(std::move(sig));
      }
      const bool stable = same_partition(previous, next);
      previous = std::move(next);
      if (stable || round == max_rounds) break;
    }
    classes = std::move(previous);
  } else {
    std::vector<size_t> first_block(configs.size(), kNoBlock);
    for (size_t b = nb; b-- > 0;) first_block[block_configs[b]] = b;
    std::vector<uint32_t> edge_offsets{0};
    std::vector<std::pair<uint8_t, uint32_t>> edges;
    for (size_t c = 0; c < configs.size(); ++c) {
      const size_t b = first_block[c];
      if (b != kNoBlock) {
        for (size_t k = 0; k < a; ++k) {
          if (successor[b * a + k] != kNoConfig) edges.emplace_back(relevant[k], successor[b * a + k]);
        }
      }
      edge_offsets.push_back(static_cast<uint32_t>(edges.size()));
    }
    const bool profile = profile_l2p_timing_enabled();
    const auto started = Clock::now();
    classes = refine_prebuilt_sparse_powerset_worklist(classes, block_configs, configs, cp.block_of_state, nullptr,
                                                       edge_offsets, edges);
    if (profile) {
      const uint64_t distinct = distinct_count(classes);
      std::fprintf(stderr,
                   "[zorvane/profile][nfa_restricted_direct_worklist] states=%u candidates=%zu configs=%zu edges=%zu "
                   "classes=%llu total_ms=%.3f\n",
                   n, nb, configs.size(), edges.size(), static_cast<unsigned long long>(distinct), ms_since(started));
    }
  }
  return build_state_map(cp.blocks, cp.representatives, classes, n);
}

std::vector<std::vector<uint32_t>> prebuilt_candidate_target_sets(const ConfigList& configurations,
                                                                  std::span<const size_t> block_of_state,
                                                                  const std::vector<bool>* active_raw_states) {
  std::vector<std::vector<uint32_t>> out(configurations.size());
  for (size_t c = 0; c < configurations.size(); ++c) {
    for (uint32_t s : configurations[c]) {
      if (s >= block_of_state.size()) bounds("configuration state outside the candidate blocks");
      if (active_raw_states != nullptr) {
        if (s >= active_raw_states->size()) bounds("configuration state outside the active raw states");
        if (!(*active_raw_states)[s]) continue;
      }
      out[c].push_back(static_cast<uint32_t>(block_of_state[s]));
    }
    std::sort(out[c].begin(), out[c].end());
    out[c].erase(std::unique(out[c].begin(), out[c].end()), out[c].end());
  }
  return out;
}

std::vector<uint32_t> prebuilt_candidate_signature(size_t block, std::span<const uint32_t> classes,
                                                   std::span<const uint32_t> block_configs,
                                                   const std::vector<std::vector<uint32_t>>& target_sets,
                                                   std::span<const uint32_t> edge_offsets, SparseEdges edges) {
  std::vector<uint32_t> sig;
  if (block >= block_configs.size()) bounds("block outside the block configurations");
  const uint32_t c = block_configs[block];
  if (c >= target_sets.size()) bounds("block configuration outside the configurations");
  if (target_sets[c].empty()) return sig;
  std::vector<uint32_t> seen;
  for (const auto& [byte, target] : row_of(c, edge_offsets, edges)) {
    if (target >= target_sets.size()) bounds("edge target outside the configurations");
    if (target_sets[target].empty()) continue;
    seen.clear();
    for (uint32_t x : target_sets[target]) {
      if (x >= classes.size()) bounds("target block outside the classes");
      seen.push_back(classes[x]);
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    sig.push_back(uint32_t{byte} + 1);
    sig.push_back(static_cast<uint32_t>(seen.size()));
    sig.insert(sig.end(), seen.begin(), seen.end());
  }
  return sig;
}

std::vector<uint32_t> refine_prebuilt_sparse_powerset_worklist(
    std::span<const uint32_t> initial_classes, std::span<const uint32_t> block_configs,
    const ConfigList& configurations, std::span<const size_t> block_of_state,
    const std::vector<bool>* active_raw_states, std::span<const uint32_t> edge_offsets, SparseEdges edges) {
  const size_t nb = initial_classes.size();
  if (nb == 0) return {};
  if (nb == 1) return {initial_classes[0]};
  if (block_configs.size() < nb) bounds("fewer block configurations than blocks");
  const auto target_sets = prebuilt_candidate_target_sets(configurations, block_of_state, active_raw_states);
  const size_t k = configurations.size();

  std::vector<uint32_t> classes(initial_classes.begin(), initial_classes.end());
  const uint32_t c0 = *std::max_element(classes.begin(), classes.end()) + 1;
  std::vector<std::vector<size_t>> members(c0);
  std::vector<size_t> position(nb);
  for (size_t b = 0; b < nb; ++b) {
    position[b] = members[classes[b]].size();
    members[classes[b]].push_back(b);
  }

  std::vector<std::vector<size_t>> predecessors(nb);
  for (size_t m = 0; m < nb; ++m) {
    const uint32_t c = block_configs[m];
    if (c >= k) bounds("block configuration outside the configurations");
    if (target_sets[c].empty()) continue;
    for (const auto& [byte, target] : row_of(c, edge_offsets, edges)) {
      if (target >= k) bounds("edge target outside the configurations");
      for (uint32_t x : target_sets[target]) {
        if (x >= nb) bounds("target block outside the blocks");
        predecessors[x].push_back(m);
      }
    }
  }
  for (auto& p : predecessors) {
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
  }

  using Signature = std::vector<uint32_t>;
  std::vector<std::optional<Signature>> stored(c0);
  std::vector<std::vector<size_t>> touched(c0);
  std::vector<uint8_t> dirty(nb, 0);
  std::vector<uint8_t> queued(c0, 0);
  std::deque<uint32_t> queue;
  for (uint32_t c = 0; c < c0; ++c) {
    if (members[c].size() > 1) {
      queue.push_back(c);
      queued[c] = 1;
    }
  }
  auto signature = [&](size_t b) {
    return prebuilt_candidate_signature(b, classes, block_configs, target_sets, edge_offsets, edges);
  };
  std::vector<size_t> changed;
  auto new_class = [&](Signature sig, std::vector<size_t> group) {
    const auto d = static_cast<uint32_t>(members.size());
    for (size_t i = 0; i < group.size(); ++i) {
      classes[group[i]] = d;
      position[group[i]] = i;
      changed.push_back(group[i]);
    }
    members.push_back(std::move(group));
    stored.emplace_back(std::move(sig));
    touched.emplace_back();
    queued.push_back(0);
  };

  while (!queue.empty()) {
    const uint32_t c = queue.front();
    queue.pop_front();
    queued[c] = 0;
    if (members[c].size() <= 1) {
      touched[c].clear();
      continue;
    }
    changed.clear();
    if (!stored[c]) {
      std::vector<size_t> list = std::move(members[c]);
      members[c].clear();
      std::vector<std::pair<Signature, std::vector<size_t>>> groups;
      std::unordered_map<Signature, size_t, VecHash<uint32_t>> group_of;
      for (size_t b : list) {
        Signature sig = signature(b);
        auto [it, inserted] = group_of.try_emplace(sig, groups.size());
        if (inserted) groups.emplace_back(std::move(sig), std::vector<size_t>{});
        groups[it->second].second.push_back(b);
      }
      if (groups.empty()) invariant::fail_internal_invariant("nonempty block has a signature group");
      size_t retained = 0;
      for (size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].second.size() >= groups[retained].second.size()) retained = g;
      }
      std::swap(groups[0], groups[retained]);
      auto kept = std::move(groups[0]);
      groups.erase(groups.begin());
      stored[c] = std::move(kept.first);
      members[c] = std::move(kept.second);
      for (size_t i = 0; i < members[c].size(); ++i) position[members[c][i]] = i;
      for (auto& [sig, group] : groups) new_class(std::move(sig), std::move(group));
    } else {
      std::vector<size_t> list = std::move(touched[c]);
      touched[c].clear();
      // Ordered by first appearance, so the walk is deterministic.
      std::vector<std::pair<Signature, std::vector<size_t>>> groups;
      std::unordered_map<Signature, size_t, VecHash<uint32_t>> group_of;
      size_t moved = 0;
      for (size_t b : list) {
        if (!dirty[b] || classes[b] != c) continue;
        dirty[b] = 0;
        Signature sig = signature(b);
        if (sig == *stored[c]) continue;
        auto [it, inserted] = group_of.try_emplace(sig, groups.size());
        if (inserted) groups.emplace_back(std::move(sig), std::vector<size_t>{});
        groups[it->second].second.push_back(b);
        ++moved;
      }
      if (!groups.empty()) {
        if (moved == members[c].size()) {
          size_t retained = 0;
          for (size_t g = 0; g < groups.size(); ++g) {
            if (groups[g].second.size() >= groups[retained].second.size()) retained = g;
          }
          auto kept = std::move(groups[retained]);
          groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(retained));
          stored[c] = std::move(kept.first);
          members[c] = std::move(kept.second);
          for (size_t i = 0; i < members[c].size(); ++i) position[members[c][i]] = i;
        } else {
          for (const auto& [sig, group] : groups) {
            for (size_t b : group) {
              auto& list_c = members[c];
              const size_t at = position[b];
              const size_t last = list_c.back();
              list_c[at] = last;
              position[last] = at;
              list_c.pop_back();
            }
          }
        }
        for (auto& [sig, group] : groups) new_class(std::move(sig), std::move(group));
      }
    }
    for (size_t b : changed) {
      for (size_t p : predecessors[b]) {
        const uint32_t kc = classes[p];
        if (members[kc].size() > 1 && stored[kc] && !dirty[p]) {
          dirty[p] = 1;
          touched[kc].push_back(p);
          if (!queued[kc]) {
            queued[kc] = 1;
            queue.push_back(kc);
          }
        }
      }
    }
  }
  return classes;
}

ManyToOneIdMap compute_state_map_from_prebuilt_sparse_powerset(const lexer::Tokenizer& tokenizer,
                                                              const ManyToOneIdMap* current_map, bool bounded,
                                                              size_t max_rounds, const PrebuiltSparsePowerset& p,
                                                              const std::vector<bool>* active_raw_states) {
  const uint32_t n = tokenizer.num_states();
  const size_t k = p.configurations.size();
  if (p.config_by_raw_state.size() != n) {
    invariant::fail_internal_invariant("prebuilt powerset must map every raw lexer state");
  }
  if (p.output_class_by_config.size() < k) {
    invariant::fail_internal_invariant("prebuilt powerset must class every configuration");
  }
  if (p.edge_offsets.size() <= k) invariant::fail_internal_invariant("prebuilt powerset must delimit every row");
  if (active_raw_states != nullptr && active_raw_states->size() != n) {
    invariant::fail_internal_invariant("active raw states must cover every raw lexer state");
  }
  CandidatePartition cp = candidate_partition(n, current_map);
  const size_t nb = cp.blocks.size();
  std::vector<uint32_t> block_configs(nb);
  std::vector<uint32_t> classes(nb);
  for (size_t b = 0; b < nb; ++b) {
    const size_t r = cp.representatives[b];
    const uint32_t c = p.config_by_raw_state[r];
    if (c == kNoConfig) {
      invariant::fail_internal_invariant("prebuilt powerset omitted candidate raw representative " +
                                         std::to_string(r));
    }
    if (c >= k) {
      invariant::fail_internal_invariant("prebuilt powerset mapped raw representative " + std::to_string(r) +
                                         " to invalid configuration " + std::to_string(c));
    }
    block_configs[b] = c;
    classes[b] = p.output_class_by_config[c];
  }

  if (!bounded) {
    const bool profile = profile_l2p_timing_enabled();
    const auto started = Clock::now();
    classes = refine_prebuilt_sparse_powerset_worklist(classes, block_configs, p.configurations, cp.block_of_state,
                                                       active_raw_states, p.edge_offsets, p.edges);
    if (profile) {
      const uint64_t distinct = distinct_count(classes);
      std::fprintf(stderr,
                   "[zorvane/profile][nfa_restricted_worklist] states=%u candidates=%zu configs=%zu edges=%zu "
                   "classes=%llu total_ms=%.3f\n",
                   n, nb, k, p.edges.size(), static_cast<unsigned long long>(distinct), ms_since(started));
    }
    return build_state_map(cp.blocks, cp.representatives, classes, n);
  }

  auto is_active = [&](uint32_t s) {
    if (active_raw_states == nullptr) return true;
    if (s >= active_raw_states->size()) bounds("configuration state outside the active raw states");
    return static_cast<bool>((*active_raw_states)[s]);
  };
  std::vector<uint8_t> dead(k, 0);
  if (active_raw_states != nullptr) {
    for (size_t c = 0; c < k; ++c) {
      dead[c] = std::none_of(p.configurations[c].begin(), p.configurations[c].end(), is_active) ? 1 : 0;
    }
  }
  auto block_class = [&](const std::vector<uint32_t>& prev, uint32_t s) {
    if (s >= cp.block_of_state.size()) bounds("configuration state outside the candidate blocks");
    return prev[cp.block_of_state[s]];
  };
  std::vector<uint32_t> previous = classes;
  for (size_t round = 1; max_rounds > 0; ++round) {
    const uint32_t q = previous.empty() ? 0 : *std::max_element(previous.begin(), previous.end()) + 1;
    std::vector<uint32_t> g(k);
    FirstAppearance<std::vector<uint32_t>> lists;
    for (size_t c = 0; c < k; ++c) {
      const auto& cfg = p.configurations[c];
      if (cfg.size() == 1) {
        g[c] = block_class(previous, cfg[0]);
        continue;
      }
      std::vector<uint32_t> seen;
      for (uint32_t s : cfg) {
        if (is_active(s)) seen.push_back(block_class(previous, s));
      }
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      g[c] = seen.size() == 1 ? seen[0] : q + lists.number(std::move(seen));
    }
    // One counter across the three key forms: the form is part of the key.
    FirstAppearance<std::vector<uint32_t>> keys;
    std::vector<uint32_t> next(nb);
    for (size_t b = 0; b < nb; ++b) {
      const uint32_t c = block_configs[b];
      std::vector<uint32_t> key{previous[b]};
      std::vector<uint32_t> kept;
      if (!dead[c]) {
        for (const auto& [byte, target] : row_of(c, p.edge_offsets, p.edges)) {
          if (target >= k) bounds("edge target outside the configurations");
          if (dead[target]) continue;
          kept.push_back(byte);
          kept.push_back(g[target]);
        }
      }
      if (kept.size() == 2) {
        key = {0xFFFFFFFEu, previous[b], kept[0], kept[1]};
      } else if (!kept.empty()) {
        key.insert(key.begin(), 0xFFFFFFFFu);
        for (uint32_t v : kept) key.push_back(v + 1);
      }
      next[b] = keys.number(std::move(key));
    }
    const bool stable = same_partition(previous, next);
    previous = std::move(next);
    if (stable || round == max_rounds) break;
  }
  return build_state_map(cp.blocks, cp.representatives, previous, n);
}

}  // namespace zorvane::terminal_dwa::state_equivalence::nfa
