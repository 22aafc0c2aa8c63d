#include "zorvane/terminal_dwa/l2p/native/native_determinize.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l2p::native_detail {
namespace {

constexpr size_t kMaxSubsets = 100000;
constexpr size_t kMaxEdgesMade = 1000000;
constexpr size_t kMaxSubsetEntries = 2000000;

using Pair = std::pair<uint32_t, uint32_t>;  // (state, weight)
using Subset = absl::InlinedVector<Pair, 1>;

uint32_t union_of(PoolCore& pool, std::span<const uint32_t> terms) {
  if (pool.flavor() == Flavor::kPipeline) return pool.join_terms(terms);
  return pool.join_all_reference(std::vector<uint32_t>(terms.begin(), terms.end()));
}

}  // namespace

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

double elapsed_ms(uint64_t since_ns) { return static_cast<double>(now_ns() - since_ns) / 1e6; }

std::vector<Pair> closure(std::span<const SourceState> states, PoolCore& pool, std::vector<Pair> seeds) {
  std::map<uint32_t, uint32_t> weights;
  std::deque<uint32_t> queue;
  const auto raise = [&](uint32_t s, uint32_t w) {
    ZORVANE_ASSERT(s < states.size(), "native closure: state {} out of range {}", s, states.size());
    auto it = weights.find(s);
    const uint32_t old = it == weights.end() ? kEmptyWeight : it->second;
    const uint32_t fresh = pool.join(old, w);
    if (it == weights.end() || fresh != old) {
      weights[s] = fresh;
      queue.push_back(s);
    }
  };
  for (const auto& [s, w] : seeds) {
    if (w != kEmptyWeight) raise(s, w);
  }
  while (!queue.empty()) {
    if (pool.overflowed()) break;
    const uint32_t s = queue.front();
    queue.pop_front();
    const auto it = weights.find(s);
    ZORVANE_ASSERT(it != weights.end(), "no entry found for key");
    const uint32_t w = it->second;
    for (const auto& [t, ew] : states[s].epsilons) {
      const uint32_t m = pool.meet(w, ew);
      if (m != kEmptyWeight) raise(t, m);
    }
  }
  return std::vector<Pair>(weights.begin(), weights.end());
}

bool parallel_direct_waves_policy(size_t state_count) {
  if (!weighted_automata::pool_is_parallel()) return false;
  if (util::switches::disable_determinize_parallel_direct_waves()) return false;
  if (state_count < 128) return util::switches::determinize_parallel_direct_waves();
  return true;
}

std::optional<Determinized> determinize_sparse(std::span<const SourceState> states,
                                               std::span<const uint32_t> starts, PoolCore& pool,
                                               const DeterminizeOptions& options) {
  std::vector<Pair> seeds;
  for (uint32_t s : starts) seeds.emplace_back(s, kFullWeight);
  const std::vector<Pair> first = closure(states, pool, std::move(seeds));

  std::vector<Subset> subsets;
  absl::flat_hash_map<Subset, uint32_t> subset_ids;
  std::optional<uint32_t> leaf_state;
  std::vector<uint32_t> leaf_weights;
  Determinized result;
  size_t edges_made = 0;
  size_t entries_made = first.size();
  subsets.emplace_back(first.begin(), first.end());
  subset_ids.emplace(subsets.back(), 0);

  const auto is_leaf = [&](uint32_t t) {
    ZORVANE_ASSERT(t < states.size(), "native determinisation: state {} out of range {}", t,
                   states.size());
    const SourceState& st = states[t];
    if (!st.epsilons.empty()) return false;
    for (const SourceGroup& g : st.groups) {
      if (!g.entries.empty()) return false;
    }
    return true;
  };
  const auto leaf = [&]() {
    if (!leaf_state) {
      leaf_state = static_cast<uint32_t>(subsets.size());
      subsets.emplace_back();
    }
    return *leaf_state;
  };
  const auto subset_number = [&](Subset&& subset) {
    if (auto it = subset_ids.find(subset); it != subset_ids.end()) return it->second;
    const auto id = static_cast<uint32_t>(subsets.size());
    entries_made += subset.size();
    subset_ids.emplace(subset, id);
    subsets.push_back(std::move(subset));
    return id;
  };

  for (size_t k = 0; k < subsets.size(); ++k) {
    if (subsets.size() > kMaxSubsets || pool.overflowed()) return std::nullopt;
    SparseState out;
    if (leaf_state && k == *leaf_state) {
      result.graph.push_back(std::move(out));
      continue;
    }
    const Subset subset = subsets[k];
    const bool direct = subset.size() == 1 && !options.direct_policy;
    std::vector<uint32_t> final_terms;
    std::map<int32_t, std::vector<Pair>> by_label;
    for (const auto& [s, w] : subset) {
      ZORVANE_ASSERT(s < states.size(), "native determinisation: state {} out of range {}", s,
                     states.size());
      const SourceState& st = states[s];
      const uint32_t f = pool.meet(w, st.final_weight);
      if (f != kEmptyWeight) final_terms.push_back(f);
      for (const SourceGroup& g : st.groups) {
        const uint32_t a = pool.meet(w, g.weight);
        if (a == kEmptyWeight) continue;
        for (const SourceEntry& e : g.entries) {
          bool leaf_entry = false;
          uint32_t z = a;
          if (options.early_leaves && is_leaf(e.target)) {
            z = pool.meet(a, states[e.target].final_weight);
            if (z == kEmptyWeight) continue;
            leaf_entry = true;
          }
          if (direct && e.single) {
            if (leaf_entry) {
              leaf_weights.push_back(z);
              out.edges.push_back(SparseEdge{e.label, leaf(), z});
            } else {
              out.edges.push_back(SparseEdge{e.label, subset_number(Subset{Pair{e.target, z}}), z});
            }
            ++edges_made;
          } else {
            by_label[e.label].emplace_back(e.target, z);
          }
        }
      }
    }
    std::vector<uint32_t> terms;
    for (auto& [label, pairs] : by_label) {
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const Pair& x, const Pair& y) { return x.first < y.first; });
      Subset successor;
      for (size_t p = 0; p < pairs.size();) {
        const uint32_t t = pairs[p].first;
        terms.clear();
        for (; p < pairs.size() && pairs[p].first == t; ++p) terms.push_back(pairs[p].second);
        const uint32_t u = union_of(pool, terms);
        if (u != kEmptyWeight) successor.emplace_back(t, u);
      }
      terms.clear();
      for (const auto& [t, u] : successor) terms.push_back(u);
      const uint32_t e = union_of(pool, terms);
      if (e == kEmptyWeight) continue;
      bool all_leaves = options.early_leaves;
      for (size_t p = 0; p < successor.size() && all_leaves; ++p) all_leaves = is_leaf(successor[p].first);
      if (all_leaves) {
        leaf_weights.push_back(e);
        out.edges.push_back(SparseEdge{label, leaf(), e});
      } else {
        out.edges.push_back(SparseEdge{label, subset_number(std::move(successor)), e});
      }
      ++edges_made;
    }
    if (edges_made > kMaxEdgesMade || entries_made > kMaxSubsetEntries || pool.overflowed()) {
      return std::nullopt;
    }
    std::sort(out.edges.begin(), out.edges.end(),
              [](const SparseEdge& x, const SparseEdge& y) { return x.label < y.label; });
    out.final_weight = union_of(pool, final_terms);
    result.graph.push_back(std::move(out));
  }
  if (pool.overflowed()) return std::nullopt;
  if (leaf_state) result.graph[*leaf_state].final_weight = union_of(pool, leaf_weights);
  result.leaf_state = leaf_state;
  return result;
}

weighted_automata::DWA export_graph(const SparseGraph& graph, uint32_t start, PoolCore& pool) {
  std::vector<weighted_automata::DWAState> states;
  states.reserve(graph.size());
  for (const SparseState& s : graph) {
    weighted_automata::DwaRowMap row;
    for (const SparseEdge& e : s.edges) {
      row.emplace(e.label, weighted_automata::WeightedTarget{e.target, pool.export_weight(e.weight)});
    }
    weighted_automata::DWAState st;
    st.transitions = weighted_automata::DwaTransitionMap::owned(std::move(row));
    if (s.final_weight != kEmptyWeight) st.final_weight = pool.export_weight(s.final_weight);
    states.push_back(std::move(st));
  }
  return weighted_automata::DWA(std::move(states), start);
}

}  // namespace zorvane::terminal_dwa::l2p::native_detail

namespace zorvane::terminal_dwa::l2p::native_pipeline {

bool policy_supported() {
  namespace sw = util::switches;
  return !(sw::weighted_minimize_any() || sw::pointwise_tsid_ranges_set() ||
           sw::disable_monotone_pointwise() || sw::determinize_normalize_singletons() ||
           sw::weight_union_coalesce_token_ranges_set() ||
           sw::determinize_normalize_singleton_min_states_set());
}

std::optional<std::pair<weighted_automata::DWA, native_boundary::Profile>> run_imported(
    std::vector<State> states, std::span<const uint32_t> starts, Pool pool, bool minimise,
    double import_ms) {
  using namespace native_detail;
  const uint64_t t0 = now_ns();
  DeterminizeOptions options;
  options.early_leaves = minimise && util::switches::boundary_native_early_leaves();
  options.direct_policy = parallel_direct_waves_policy(states.size());
  auto det = determinize_sparse(states, starts, pool, options);
  if (!det) return std::nullopt;
  native_boundary::Profile profile;
  profile.import_ms = import_ms;
  profile.compute_ms = elapsed_ms(t0);
  const uint64_t t1 = now_ns();
  SparseGraph graph;
  uint32_t start = 0;
  if (minimise) {
    const bool single_class = util::switches::boundary_native_single_class();
    auto min = minimize_sparse_graph_policy(std::move(det->graph), pool, det->leaf_state, single_class);
    if (!min) return std::nullopt;
    graph = std::move(min->first);
    start = min->second;
  } else {
    graph = std::move(det->graph);
  }
  profile.min_ms = elapsed_ms(t1);
  if (pool.overflowed()) return std::nullopt;
  const uint64_t t2 = now_ns();
  weighted_automata::DWA dwa = export_graph(graph, start, pool);
  profile.export_ms = elapsed_ms(t2);
  profile.states = dwa.num_states();
  profile.weights = pool.weight_count();
  profile.token_sets = pool.token_set_count();
  profile.runs = pool.total_runs();
  return std::make_pair(std::move(dwa), profile);
}

}  // namespace zorvane::terminal_dwa::l2p::native_pipeline
