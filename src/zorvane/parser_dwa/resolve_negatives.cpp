// Negative-code resolution: cancellation solvers, finality fixpoint and the
// removal and pruning passes (see resolve_negatives.hpp).
#include "zorvane/parser_dwa/resolve_negatives.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <tuple>

#include "zorvane/invariant/check.hpp"
#include "zorvane/parser_dwa/services.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weight/scoped_op_cache.hpp"

namespace zorvane::parser_dwa {

using weighted_automata::Label;
using weighted_automata::NWAState;
using weight::Run;
using weight::ScopedWeightOpCache;

namespace {

constexpr size_t kParallelStates = 4096;

size_t pool_threads() { return static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())); }

bool is_negative(Label l) { return l < 0; }
uint32_t pushed_symbol(Label l) { return static_cast<uint32_t>(l) & 0x7FFFFFFFu; }

bool grouped_cancellation_on() { return util::switches::enable_grouped_cancellation(); }

// Runs f(i) for every state i, in parallel when the NWA is large enough.
template <class F>
void for_each_state(size_t n, F&& f) {
  if (n >= kParallelStates && pool_threads() >= 2) {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { f(i); });
  } else {
    for (size_t i = 0; i < n; ++i) f(i);
  }
}

// Unites w into slot; true when the slot grew. An empty slot is "no entry".
bool merge_weight(Weight& slot, const Weight& w) {
  if (w.is_empty()) return false;
  if (slot.is_empty()) {
    slot = w;
    return true;
  }
  Weight u = Weight::union_(slot, w);
  if (u == slot) return false;
  slot = std::move(u);
  return true;
}

using QueryKey = std::pair<uint32_t, uint32_t>;  // (source, symbol)

// The queries that reached one state: key -> union of their weights.
class QueryRow {
 public:
  bool merge(QueryKey key, const Weight& w) {
    if (w.is_empty()) return false;
    auto it = index_.find(key);
    if (it == index_.end()) {
      index_.emplace(key, entries_.size());
      entries_.emplace_back(key, w);
      return true;
    }
    return merge_weight(entries_[it->second].second, w);
  }
  const Weight* find(QueryKey key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<QueryKey, Weight>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<QueryKey, Weight>> entries_;
  absl::flat_hash_map<QueryKey, size_t> index_;
};

struct QueueEntry {
  uint32_t state;
  uint32_t source;
  uint32_t symbol;
};

using IdentityPair = std::pair<uintptr_t, uintptr_t>;

// The rows, queue and memos of one solver run. Memo entries hold their input
// weights so that an identity in a key never stands for two weights.
struct CancellationScratch {
  explicit CancellationScratch(size_t n) : query_rows(n), derived_rows(n) {}

  std::vector<QueryRow> query_rows;
  std::vector<SmallTargetWeights> derived_rows;
  std::deque<QueueEntry> queue;
  absl::flat_hash_map<IdentityPair, std::tuple<Weight, Weight, Weight>> intersection_memo;
  absl::flat_hash_map<IdentityPair, std::tuple<Weight, Weight, bool>> subset_memo;

  void queue_query_weight(uint32_t state, uint32_t source, uint32_t symbol, const Weight& w) {
    if (w.is_empty()) return;
    ZORVANE_ASSERT(state < query_rows.size(), "query state {} beyond {} rows", state, query_rows.size());
    if (query_rows[state].merge({source, symbol}, w)) queue.push_back({state, source, symbol});
  }

  Weight intersect_hinted(const Weight& q, const std::optional<Run>& hint, const Weight& e) {
    if (q.is_full()) return e;
    if (e.is_full()) return q;
    if (!hint) return Weight::intersection(q, e);
    const IdentityPair key{q.identity(), e.identity()};
    auto it = intersection_memo.find(key);
    if (it != intersection_memo.end()) return std::get<2>(it->second);
    Weight r = Weight::intersect_single_parts(e, hint->first, hint->last, hint->tokens);
    intersection_memo.emplace(key, std::tuple{q, e, r});
    return r;
  }

  bool subset_cached(const Weight& derived, const Weight& query) {
    const IdentityPair key{query.identity(), derived.identity()};
    auto it = subset_memo.find(key);
    if (it != subset_memo.end()) return std::get<2>(it->second);
    const bool r = Weight::is_subset(derived, query);
    subset_memo.emplace(key, std::tuple{query, derived, r});
    return r;
  }

  // A consuming read reached: the derived row of s grew by w towards t; the
  // queries already waiting at s follow the new edge.
  void record_derived(uint32_t s, uint32_t t, const Weight& w) {
    ZORVANE_ASSERT(s < derived_rows.size(), "derived source {} beyond {} rows", s, derived_rows.size());
    if (!derived_rows[s].merge(t, w)) return;
    if (query_rows[s].empty()) return;
    const Weight grown = *derived_rows[s].find(t);
    std::vector<std::tuple<uint32_t, uint32_t, Weight>> forwarded;
    for (const auto& [key, qw] : query_rows[s].entries()) {
      Weight r = subset_cached(grown, qw) ? grown : Weight::intersection(qw, grown);
      if (!r.is_empty()) forwarded.emplace_back(key.first, key.second, std::move(r));
    }
    for (const auto& [src, sym, r] : forwarded) queue_query_weight(t, src, sym, r);
  }

  void seed(const NWA& nwa, uint32_t s) {
    const size_t n = nwa.num_states();
    if (s >= n) return;
    for (const auto& [label, targets] : nwa.states()[s].transitions) {
      if (!is_negative(label)) break;
      for (const auto& [t, w] : targets) {
        if (t < n && !w.is_empty()) queue_query_weight(t, s, pushed_symbol(label), w);
      }
    }
  }

  std::vector<DerivedEpsilon> collect() const {
    std::vector<DerivedEpsilon> out;
    for (uint32_t s = 0; s < derived_rows.size(); ++s) {
      for (const auto& [t, w] : derived_rows[s].entries()) {
        if (!w.is_empty()) out.push_back({s, t, w});
      }
    }
    return out;
  }
};

}  // namespace

bool SmallTargetWeights::merge(uint32_t target, const Weight& w) {
  if (index_.empty()) {
    for (auto& [t, x] : entries_) {
      if (t == target) return merge_weight(x, w);
    }
    if (w.is_empty()) return false;
    entries_.emplace_back(target, w);
    if (entries_.size() > 8) {
      for (uint32_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }
    return true;
  }
  auto it = index_.find(target);
  if (it != index_.end()) return merge_weight(entries_[it->second].second, w);
  if (w.is_empty()) return false;
  index_.emplace(target, static_cast<uint32_t>(entries_.size()));
  entries_.emplace_back(target, w);
  return true;
}

const Weight* SmallTargetWeights::find(uint32_t target) const {
  if (index_.empty()) {
    for (const auto& [t, x] : entries_) {
      if (t == target) return &x;
    }
    return nullptr;
  }
  auto it = index_.find(target);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// ---------------------------------------------------------------- serial solver

std::vector<DerivedEpsilon> compute_cancellations_sources_with_pop_classes(
    const NWA& nwa, std::span<const uint32_t> sources, const std::vector<SmallTargetWeights>* frozen,
    const PopLabelClasses* classes) {
  const size_t n = nwa.num_states();
  if (sources.empty() || n == 0) return {};
  ZORVANE_ASSERT(frozen == nullptr || frozen->size() >= n, "frozen derived rows shorter than the states");
  CancellationScratch sc(n);
  for (uint32_t s : sources) sc.seed(nwa, s);
  const auto& states = nwa.states();
  const Label class_floor =
      classes ? static_cast<Label>(kDefaultStackLabel - static_cast<int64_t>(classes->class_count())) : kDefaultStackLabel;
  // On very large NWAs an entry at a state that offers nothing to follow is
  // dropped before its row is consulted.
  const bool drop_dead_ends = n >= 65536;
  auto dead_end = [&](const QueueEntry& e) {
    const NWAState& st = states[e.state];
    if (!sc.derived_rows[e.state].empty() || (frozen != nullptr && !(*frozen)[e.state].empty())) return false;
    if (!st.epsilons.empty() || st.transitions.contains(static_cast<Label>(e.symbol)) ||
        st.transitions.contains(kDefaultStackLabel)) {
      return false;
    }
    if (classes != nullptr && classes->class_count() > 0) {
      for (auto it = st.transitions.lower_bound(class_floor);
           it != st.transitions.end() && it->first < kDefaultStackLabel; ++it) {
        if (!it->second.empty() && classes->class_contains(it->first, e.symbol)) return false;
      }
    }
    return true;
  };
  while (!sc.queue.empty()) {
    const QueueEntry entry = sc.queue.front();
    sc.queue.pop_front();
    if (drop_dead_ends && dead_end(entry)) continue;
    const Weight* found = sc.query_rows[entry.state].find({entry.source, entry.symbol});
    if (found == nullptr) continue;
    const Weight q = *found;
    const std::optional<Run> hint = q.single_compact_entry_parts();
    const NWAState& st = states[entry.state];
    // Over the derived edges found so far (local, then frozen).
    for (size_t i = 0; i < sc.derived_rows[entry.state].entries().size(); ++i) {
      const auto [t, w] = sc.derived_rows[entry.state].entries()[i];
      sc.queue_query_weight(t, entry.source, entry.symbol, sc.intersect_hinted(q, hint, w));
    }
    if (frozen != nullptr) {
      for (const auto& [t, w] : (*frozen)[entry.state].entries()) {
        sc.queue_query_weight(t, entry.source, entry.symbol, sc.intersect_hinted(q, hint, w));
      }
    }
    auto consume = [&](const weighted_automata::NwaEdgeList& targets, bool check_bound) {
      for (const auto& [t, x] : targets) {
        if (check_bound && t >= n) continue;
        Weight w = sc.intersect_hinted(q, hint, x);
        if (!w.is_empty()) sc.record_derived(entry.source, t, w);
      }
    };
    if (auto it = st.transitions.find(static_cast<Label>(entry.symbol)); it != st.transitions.end()) {
      consume(it->second, true);
    }
    if (classes != nullptr && classes->class_count() > 0) {
      for (auto it = st.transitions.lower_bound(class_floor);
           it != st.transitions.end() && it->first < kDefaultStackLabel; ++it) {
        if (classes->class_contains(it->first, entry.symbol)) consume(it->second, false);
      }
    }
    if (auto it = st.transitions.find(kDefaultStackLabel); it != st.transitions.end()) consume(it->second, true);
    for (const auto& [t, x] : st.epsilons) {
      if (t < n) sc.queue_query_weight(t, entry.source, entry.symbol, sc.intersect_hinted(q, hint, x));
    }
  }
  return sc.collect();
}

// ---------------------------------------------------------------- grouped solver

std::vector<DerivedEpsilon> compute_cancellations_range_grouped_inner(
    const NWA& nwa, uint32_t start, uint32_t end, const std::vector<SmallTargetWeights>* frozen) {
  const size_t n = nwa.num_states();
  if (n == 0) return {};
  ZORVANE_ASSERT(frozen == nullptr || frozen->size() >= n, "frozen derived rows shorter than the states");
  CancellationScratch sc(n);
  for (uint32_t s = start; s < end && s < n; ++s) sc.seed(nwa, s);
  const auto& states = nwa.states();
  const bool detail = util::switches::profile_cancellation_detail();
  size_t initial_tasks = 0, initial_groups = 0, rounds = 0, group_total = 0, source_queries = 0;
  if (detail) {
    initial_tasks = sc.queue.size();
    absl::flat_hash_set<std::tuple<uint32_t, uint32_t, uintptr_t>> distinct;
    for (uint32_t e = 0; e < n; ++e) {
      for (const auto& [key, w] : sc.query_rows[e].entries()) distinct.insert({e, key.second, w.identity()});
    }
    initial_groups = distinct.size();
  }
  struct Group {
    uint32_t state;
    uint32_t symbol;
    Weight weight;
    std::vector<uint32_t> sources;
  };
  while (!sc.queue.empty()) {
    std::vector<Group> groups;
    absl::flat_hash_map<std::tuple<uint32_t, uint32_t, uintptr_t>, size_t> index;
    std::deque<QueueEntry> round;
    round.swap(sc.queue);
    for (const QueueEntry& e : round) {
      const Weight* w = sc.query_rows[e.state].find({e.source, e.symbol});
      if (w == nullptr) continue;
      auto [it, fresh] = index.try_emplace(std::tuple{e.state, e.symbol, w->identity()}, groups.size());
      if (fresh) groups.push_back({e.state, e.symbol, *w, {}});
      groups[it->second].sources.push_back(e.source);
    }
    ++rounds;
    group_total += groups.size();
    for (Group& g : groups) {
      std::sort(g.sources.begin(), g.sources.end());
      g.sources.erase(std::unique(g.sources.begin(), g.sources.end()), g.sources.end());
      source_queries += g.sources.size();
      const std::optional<Run> hint = g.weight.single_compact_entry_parts();
      auto isect = [&](const Weight& x) {
        if (g.weight.is_full()) return x;
        if (x.is_full()) return g.weight;
        if (hint) return Weight::intersect_single_parts(x, hint->first, hint->last, hint->tokens);
        return Weight::intersection(g.weight, x);
      };
      const NWAState& st = states[g.state];
      auto move_all = [&](uint32_t t, const Weight& x) {
        Weight r = isect(x);
        if (r.is_empty()) return;
        for (uint32_t s : g.sources) sc.queue_query_weight(t, s, g.symbol, r);
      };
      for (size_t i = 0; i < sc.derived_rows[g.state].entries().size(); ++i) {
        const auto [t, x] = sc.derived_rows[g.state].entries()[i];
        move_all(t, x);
      }
      if (frozen != nullptr) {
        for (const auto& [t, x] : (*frozen)[g.state].entries()) move_all(t, x);
      }
      auto consume = [&](const weighted_automata::NwaEdgeList& targets) {
        for (const auto& [t, x] : targets) {
          if (t >= n) continue;
          Weight r = isect(x);
          if (r.is_empty()) continue;
          for (uint32_t s : g.sources) sc.record_derived(s, t, r);
        }
      };
      if (auto it = st.transitions.find(static_cast<Label>(g.symbol)); it != st.transitions.end()) consume(it->second);
      if (auto it = st.transitions.find(kDefaultStackLabel); it != st.transitions.end()) consume(it->second);
      for (const auto& [t, x] : st.epsilons) {
        if (t < n) move_all(t, x);
      }
    }
  }
  std::vector<DerivedEpsilon> out = sc.collect();
  std::stable_sort(out.begin(), out.end(), [](const DerivedEpsilon& a, const DerivedEpsilon& b) {
    return std::pair{a.source, a.target} < std::pair{b.source, b.target};
  });
  if (detail) {
    std::fprintf(stderr,
                 "[zorvane/profile][cancellation_grouped] states=%zu initial_tasks=%zu initial_groups=%zu "
                 "initial_compression=%.2f rounds=%zu groups=%zu source_queries=%zu compression=%.2f "
                 "derived_edges=%zu\n",
                 n, initial_tasks, initial_groups,
                 static_cast<double>(initial_tasks) / static_cast<double>(std::max<size_t>(initial_groups, 1)), rounds,
                 group_total, source_queries,
                 static_cast<double>(source_queries) / static_cast<double>(std::max<size_t>(group_total, 1)),
                 out.size());
  }
  return out;
}

std::vector<DerivedEpsilon> compute_cancellations_range(const NWA& nwa, uint32_t start, uint32_t end,
                                                        bool allow_grouped) {
  bool grouped = allow_grouped && grouped_cancellation_on() && nwa.num_states() >= kParallelStates;
  if (auto solver = util::switches::cancellation_solver()) {
    std::string v = *solver;
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    v.erase(v.begin(), std::find_if(v.begin(), v.end(), not_space));
    v.erase(std::find_if(v.rbegin(), v.rend(), not_space).base(), v.end());
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "serial") grouped = false;
    if (v == "grouped") grouped = true;
  }
  if (grouped) return compute_cancellations_range_grouped_inner(nwa, start, end, nullptr);
  std::vector<uint32_t> sources;
  for (uint32_t s = start; s < end; ++s) sources.push_back(s);
  return compute_cancellations_sources_with_pop_classes(nwa, sources, nullptr, nullptr);
}

// ---------------------------------------------------------------- layered solver

namespace {

// Layer 0: states without outgoing edges; a state joins the layer after the
// last of its successors. Nothing on a cycle.
std::optional<std::vector<std::vector<uint32_t>>> reverse_topological_source_layers(const NWA& nwa) {
  const size_t n = nwa.num_states();
  std::vector<uint32_t> out_count(n, 0);
  std::vector<std::vector<uint32_t>> preds(n);
  const auto& states = nwa.states();
  for (uint32_t s = 0; s < n; ++s) {
    auto note = [&](const weighted_automata::NwaEdgeList& edges) {
      for (const auto& [t, w] : edges) {
        if (t < n && !w.is_empty()) {
          ++out_count[s];
          preds[t].push_back(s);
        }
      }
    };
    note(states[s].epsilons);
    for (const auto& [label, edges] : states[s].transitions) note(edges);
  }
  std::vector<std::vector<uint32_t>> layers;
  std::vector<uint32_t> current;
  for (uint32_t s = 0; s < n; ++s) {
    if (out_count[s] == 0) current.push_back(s);
  }
  size_t placed = 0;
  while (!current.empty()) {
    std::sort(current.begin(), current.end());
    std::vector<uint32_t> next;
    for (uint32_t x : current) {
      for (uint32_t p : preds[x]) {
        if (--out_count[p] == 0) next.push_back(p);
      }
    }
    placed += current.size();
    layers.push_back(std::move(current));
    current = std::move(next);
  }
  if (placed != n) return std::nullopt;
  return layers;
}

}  // namespace

std::optional<std::vector<DerivedEpsilon>> compute_cancellations_reverse_topological_parallel(
    const NWA& nwa, bool allow_grouped) {
  const size_t threads = pool_threads();
  if (threads <= 1) return std::nullopt;
  const auto t0 = std::chrono::steady_clock::now();
  auto layers = reverse_topological_source_layers(nwa);
  if (!layers) return std::nullopt;
  const double layer_ms = elapsed_ms(t0);
  const size_t n = nwa.num_states();
  size_t max_width = 0, contiguous_runs = 0, max_runs = 0;
  for (const auto& layer : *layers) {
    max_width = std::max(max_width, layer.size());
    size_t runs = 0;
    for (size_t i = 0; i < layer.size(); ++i) {
      if (i == 0 || layer[i] != layer[i - 1] + 1) ++runs;
    }
    contiguous_runs += runs;
    max_runs = std::max(max_runs, runs);
  }
  const auto t1 = std::chrono::steady_clock::now();
  std::vector<SmallTargetWeights> global(n);
  for (const auto& layer : *layers) {
    const size_t m = layer.size();
    const size_t workers = threads;
    const size_t parts = std::min(std::max<size_t>(m, 1), workers);
    const size_t chunk = std::max<size_t>((m + parts - 1) / parts, 1);
    const size_t chunks = (m + chunk - 1) / chunk;
    const bool grouped = allow_grouped && grouped_cancellation_on();
    std::vector<std::vector<DerivedEpsilon>> results(chunks);
    tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
      const std::span<const uint32_t> part(layer.data() + c * chunk, std::min(chunk, m - c * chunk));
      if (grouped) {
        for (uint32_t s : part) {
          auto r = compute_cancellations_range_grouped_inner(nwa, s, s + 1, &global);
          results[c].insert(results[c].end(), r.begin(), r.end());
        }
      } else {
        results[c] = compute_cancellations_sources_with_pop_classes(nwa, part, &global, nullptr);
      }
    });
    for (const auto& r : results) {
      for (const auto& d : r) global[d.source].merge(d.target, d.weight);
    }
  }
  std::vector<DerivedEpsilon> out;
  for (uint32_t s = 0; s < n; ++s) {
    for (const auto& [t, w] : global[s].entries()) {
      if (!w.is_empty()) out.push_back({s, t, w});
    }
  }
  if (compile_profile_enabled()) {
    std::fprintf(stderr,
                 "[zorvane/profile][parallel_reverse_topo_cancellation] states=%zu layers=%zu max_width=%zu "
                 "sources=%zu contiguous_runs=%zu max_runs_per_layer=%zu derived_edges=%zu layer_ms=%.3f "
                 "solve_ms=%.3f total_ms=%.3f\n",
                 n, layers->size(), max_width, n, contiguous_runs, max_runs, out.size(), layer_ms, elapsed_ms(t1),
                 elapsed_ms(t0));
  }
  return out;
}

// ---------------------------------------------------------------- finality

std::optional<GuardedFinalWeight> GuardedFinalWeight::initial(const Weight& w) {
  if (w.is_empty()) return std::nullopt;
  return GuardedFinalWeight{w, std::nullopt};
}

std::optional<GuardedFinalWeight> GuardedFinalWeight::intersection_with_edge(const GuardedFinalWeight& g,
                                                                             const Weight& e) {
  if (g.weight.is_empty() || e.is_empty()) return std::nullopt;
  if ((g.guard && g.guard->same(e)) || e.is_full()) return GuardedFinalWeight{g.weight, e};
  if (g.weight.is_full()) return GuardedFinalWeight{e, e};
  Weight r = Weight::intersection_uncached(g.weight, e);
  if (r.is_empty()) return std::nullopt;
  return GuardedFinalWeight{std::move(r), e};
}

namespace {

using Finals = std::vector<std::optional<GuardedFinalWeight>>;
using PredLists = std::vector<std::vector<std::pair<Weight, uint32_t>>>;

std::optional<GuardedFinalWeight> intersection_with_edge_cached(const GuardedFinalWeight& g, const Weight& e,
                                                                ScopedWeightOpCache& cache) {
  if (g.weight.is_empty() || e.is_empty()) return std::nullopt;
  if (g.guard && g.guard->same(e)) return GuardedFinalWeight{g.weight, e};
  Weight r = cache.intersection(g.weight, e);
  if (r.is_empty()) return std::nullopt;
  return GuardedFinalWeight{std::move(r), e};
}

bool merge_guarded_final_weight(std::optional<GuardedFinalWeight>& slot, const GuardedFinalWeight& g,
                                ScopedWeightOpCache& cache) {
  if (g.weight.is_empty()) return false;
  if (!slot) {
    slot = g;
    return true;
  }
  Weight u = cache.union_(slot->weight, g.weight);
  if (u == slot->weight) return false;
  const bool common = slot->guard && g.guard && slot->guard->same(*g.guard);
  slot->weight = std::move(u);
  if (!common) slot->guard.reset();
  return true;
}

std::optional<GuardedFinalWeight> union_guarded_pending(std::vector<GuardedFinalWeight> list,
                                                        ScopedWeightOpCache& cache) {
  if (list.empty()) return std::nullopt;
  if (list.size() == 1) return std::move(list[0]);
  std::optional<Weight> guard = list[0].guard;
  std::vector<Weight> weights;
  for (const auto& g : list) {
    weights.push_back(g.weight);
    if (guard && !(g.guard && g.guard->same(*guard))) guard.reset();
  }
  Weight u = cache.union_all(std::span<const Weight>(weights));
  if (u.is_empty()) return std::nullopt;
  return GuardedFinalWeight{std::move(u), std::move(guard)};
}

Finals collect_initial_final_weights(const NWA& nwa) {
  Finals finals;
  finals.reserve(nwa.num_states());
  for (const auto& st : nwa.states()) {
    finals.push_back(st.final_weight ? GuardedFinalWeight::initial(*st.final_weight) : std::nullopt);
  }
  return finals;
}

void write_final_weights(NWA& nwa, Finals finals) {
  ZORVANE_ASSERT(finals.size() <= nwa.num_states(), "more final weights than states");
  auto& states = nwa.states_mut();
  for (size_t i = 0; i < finals.size(); ++i) {
    if (finals[i] && !finals[i]->weight.is_empty()) {
      states[i].final_weight = std::move(finals[i]->weight);
    } else {
      states[i].final_weight.reset();
    }
  }
}

bool is_finality_label(Label l) { return l < 0 || l == kDefaultStackLabel; }

PredLists finality_predecessors(const NWA& nwa) {
  const size_t n = nwa.num_states();
  PredLists preds(n);
  const auto& states = nwa.states();
  for (uint32_t s = 0; s < n; ++s) {
    for (const auto& [t, w] : states[s].epsilons) {
      if (t < n && !w.is_empty()) preds[t].emplace_back(w, s);
    }
    for (const auto& [label, edges] : states[s].transitions) {
      if (!is_finality_label(label)) continue;
      for (const auto& [t, w] : edges) {
        if (t < n && !w.is_empty()) preds[t].emplace_back(w, s);
      }
    }
  }
  return preds;
}

// Sinks first over the finality edges; nothing on a cycle.
std::optional<std::vector<uint32_t>> finality_order(const PredLists& preds) {
  const size_t n = preds.size();
  std::vector<uint32_t> out_degree(n, 0);
  for (const auto& list : preds) {
    for (const auto& [w, p] : list) ++out_degree[p];
  }
  std::vector<uint32_t> order;
  order.reserve(n);
  for (uint32_t s = 0; s < n; ++s) {
    if (out_degree[s] == 0) order.push_back(s);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    for (const auto& [w, p] : preds[order[i]]) {
      if (--out_degree[p] == 0) order.push_back(p);
    }
  }
  if (order.size() != n) return std::nullopt;
  return order;
}

void worklist_pass(const PredLists& preds, Finals& finals, ScopedWeightOpCache& cache) {
  const size_t n = preds.size();
  std::vector<bool> queued(n, false);
  std::deque<uint32_t> queue;
  for (uint32_t s = 0; s < n; ++s) {
    if (finals[s]) {
      queued[s] = true;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    const uint32_t x = queue.front();
    queue.pop_front();
    queued[x] = false;
    if (!finals[x]) continue;
    const GuardedFinalWeight g = *finals[x];
    for (const auto& [w, p] : preds[x]) {
      auto r = intersection_with_edge_cached(g, w, cache);
      if (r && merge_guarded_final_weight(finals[p], *r, cache) && !queued[p]) {
        queued[p] = true;
        queue.push_back(p);
      }
    }
  }
}

void direct_pass(const PredLists& preds, const std::vector<uint32_t>& order, Finals& finals,
                 ScopedWeightOpCache& cache) {
  for (uint32_t x : order) {
    if (!finals[x]) continue;
    const GuardedFinalWeight g = *finals[x];
    for (const auto& [w, p] : preds[x]) {
      if (auto r = intersection_with_edge_cached(g, w, cache)) merge_guarded_final_weight(finals[p], *r, cache);
    }
  }
}

void pending_pass(const PredLists& preds, const std::vector<uint32_t>& order, Finals& finals,
                  ScopedWeightOpCache& cache) {
  std::vector<std::vector<GuardedFinalWeight>> pending(finals.size());
  for (size_t s = 0; s < finals.size(); ++s) {
    if (finals[s]) pending[s].push_back(std::move(*finals[s]));
    finals[s].reset();
  }
  for (uint32_t x : order) {
    auto u = union_guarded_pending(std::move(pending[x]), cache);
    pending[x].clear();
    if (!u) continue;
    for (const auto& [w, p] : preds[x]) {
      if (auto r = intersection_with_edge_cached(*u, w, cache)) pending[p].push_back(std::move(*r));
    }
    finals[x] = std::move(u);
  }
}

std::vector<std::vector<uint32_t>> finality_reverse_topo_waves(const PredLists& preds,
                                                               const std::vector<uint32_t>& order) {
  std::vector<uint32_t> depth(preds.size(), 0);
  uint32_t max_depth = 0;
  for (uint32_t x : order) {
    for (const auto& [w, p] : preds[x]) depth[p] = std::max(depth[p], depth[x] + 1);
  }
  for (uint32_t x : order) max_depth = std::max(max_depth, depth[x]);
  std::vector<std::vector<uint32_t>> waves(order.empty() ? 0 : max_depth + 1);
  for (uint32_t x : order) waves[depth[x]].push_back(x);
  return waves;
}

// Unites the pending lists of one wave in parallel, each worker with its own
// cache; results in wave order.
std::vector<std::optional<GuardedFinalWeight>> unite_wave(const std::vector<uint32_t>& wave,
                                                          std::vector<std::vector<GuardedFinalWeight>>& pending) {
  std::vector<std::vector<GuardedFinalWeight>> lists(wave.size());
  for (size_t i = 0; i < wave.size(); ++i) lists[i] = std::exchange(pending[wave[i]], {});
  std::vector<std::optional<GuardedFinalWeight>> unions(wave.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, wave.size()), [&](const tbb::blocked_range<size_t>& r) {
    ScopedWeightOpCache cache;
    for (size_t i = r.begin(); i < r.end(); ++i) unions[i] = union_guarded_pending(std::move(lists[i]), cache);
  });
  return unions;
}

void dedup_waves_pass(const PredLists& preds, const std::vector<uint32_t>& order, Finals& finals) {
  std::vector<std::vector<GuardedFinalWeight>> pending(finals.size());
  for (size_t s = 0; s < finals.size(); ++s) {
    if (finals[s]) pending[s].push_back(std::move(*finals[s]));
    finals[s].reset();
  }
  absl::flat_hash_map<IdentityPair, size_t> job_table;
  std::vector<std::pair<GuardedFinalWeight, Weight>> jobs;
  std::vector<std::optional<GuardedFinalWeight>> results;
  for (const auto& wave : finality_reverse_topo_waves(preds, order)) {
    auto unions = unite_wave(wave, pending);
    std::vector<std::pair<uint32_t, size_t>> uses;
    const size_t first_new = jobs.size();
    for (size_t i = 0; i < wave.size(); ++i) {
      if (!unions[i]) continue;
      for (const auto& [w, p] : preds[wave[i]]) {
        auto [it, fresh] = job_table.try_emplace(IdentityPair{unions[i]->weight.identity(), w.identity()}, jobs.size());
        if (fresh) jobs.emplace_back(*unions[i], w);
        uses.emplace_back(p, it->second);
      }
    }
    results.resize(jobs.size());
    tbb::parallel_for(first_new, jobs.size(), [&](size_t j) {
      results[j] = GuardedFinalWeight::intersection_with_edge(jobs[j].first, jobs[j].second);
    });
    for (size_t i = 0; i < wave.size(); ++i) {
      if (unions[i]) finals[wave[i]] = std::move(unions[i]);
    }
    for (const auto& [p, j] : uses) {
      if (results[j]) pending[p].push_back(*results[j]);
    }
  }
}

void chunked_waves_pass(const PredLists& preds, const std::vector<uint32_t>& order, Finals& finals) {
  const size_t workers = pool_threads();
  std::vector<std::vector<GuardedFinalWeight>> pending(finals.size());
  for (size_t s = 0; s < finals.size(); ++s) {
    if (finals[s]) pending[s].push_back(std::move(*finals[s]));
    finals[s].reset();
  }
  for (const auto& wave : finality_reverse_topo_waves(preds, order)) {
    auto unions = unite_wave(wave, pending);
    size_t live = 0, total_edges = 0;
    for (size_t i = 0; i < wave.size(); ++i) {
      if (unions[i]) {
        ++live;
        total_edges += preds[wave[i]].size();
      }
    }
    if (live == 0) continue;
    const size_t mean = std::max<size_t>((total_edges + live - 1) / live, 1);
    struct Task {
      size_t pos, start, end;
    };
    std::vector<Task> tasks;
    for (size_t i = 0; i < wave.size(); ++i) {
      const size_t e = preds[wave[i]].size();
      if (!unions[i] || e == 0) continue;
      const size_t parts = std::min(workers, (e + mean - 1) / mean);
      const size_t step = (e + std::max<size_t>(parts, 1) - 1) / std::max<size_t>(parts, 1);
      ZORVANE_ASSERT(step != 0, "assertion failed: step != 0");
      for (size_t start = 0; start < e; start += step) tasks.push_back({i, start, std::min(start + step, e)});
    }
    std::vector<std::vector<std::pair<uint32_t, GuardedFinalWeight>>> task_results(tasks.size());
    tbb::parallel_for(size_t{0}, tasks.size(), [&](size_t k) {
      const Task& task = tasks[k];
      ZORVANE_ASSERT(unions[task.pos].has_value(), "propagation task only exists for live finality state");
      const auto& list = preds[wave[task.pos]];
      for (size_t j = task.start; j < task.end; ++j) {
        if (auto r = GuardedFinalWeight::intersection_with_edge(*unions[task.pos], list[j].first)) {
          task_results[k].emplace_back(list[j].second, std::move(*r));
        }
      }
    });
    for (size_t i = 0; i < wave.size(); ++i) {
      if (unions[i]) finals[wave[i]] = std::move(unions[i]);
    }
    for (auto& r : task_results) {
      for (auto& [p, g] : r) pending[p].push_back(std::move(g));
    }
  }
}

}  // namespace

std::optional<AcyclicFinalityPlan> prepare_acyclic_finality_plan(const NWA& nwa) {
  const size_t n = nwa.num_states();
  AcyclicFinalityPlan plan;
  if (n == 0) return plan;
  plan.preds.resize(n);
  std::vector<uint32_t> in_degree(n, 0);
  const auto& states = nwa.states();
  for (uint32_t s = 0; s < n; ++s) {
    for (const auto& [t, w] : states[s].epsilons) {
      if (t < n && !w.is_empty()) {
        ++in_degree[t];
        plan.preds[t].emplace_back(w, s);
      }
    }
    for (const auto& [label, edges] : states[s].transitions) {
      for (const auto& [t, w] : edges) {
        if (t >= n || w.is_empty()) continue;
        ++in_degree[t];
        if (is_finality_label(label)) plan.preds[t].emplace_back(w, s);
      }
    }
  }
  std::vector<uint32_t> order;
  for (uint32_t s = 0; s < n; ++s) {
    if (in_degree[s] == 0) order.push_back(s);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    const NWAState& st = states[order[i]];
    auto release = [&](const weighted_automata::NwaEdgeList& edges) {
      for (const auto& [t, w] : edges) {
        if (t < n && !w.is_empty() && --in_degree[t] == 0) order.push_back(t);
      }
    };
    release(st.epsilons);
    for (const auto& [label, edges] : st.transitions) release(edges);
  }
  if (order.size() != n) return std::nullopt;
  std::reverse(order.begin(), order.end());
  plan.order = std::move(order);
  return plan;
}

void apply_finality_fixpoint(NWA& nwa, FinalityMode mode) {
  const size_t n = nwa.num_states();
  if (n == 0) return;
  const bool profile = compile_profile_enabled();
  auto clock = std::chrono::steady_clock::now();
  const PredLists preds = finality_predecessors(nwa);
  size_t edges = 0;
  for (const auto& list : preds) edges += list.size();
  const double preds_ms = elapsed_ms(clock);
  size_t full_weights = 0, single_entry = 0, total_ranges = 0, wide = 0;
  absl::flat_hash_set<uintptr_t> unique_weights, unique_wide;
  if (profile) {
    for (const auto& list : preds) {
      for (const auto& [w, p] : list) {
        unique_weights.insert(w.identity());
        full_weights += w.is_full() ? 1 : 0;
        single_entry += w.single_compact_entry_parts() ? 1 : 0;
        total_ranges += w.run_count();
        if (w.run_count() >= 32) {
          ++wide;
          unique_wide.insert(w.identity());
        }
      }
    }
  }
  clock = std::chrono::steady_clock::now();
  const auto order = finality_order(preds);
  const bool acyclic = order.has_value();
  const double topo_ms = elapsed_ms(clock);
  if (profile && acyclic) {
    const auto waves = finality_reverse_topo_waves(preds, *order);
    size_t max_width = 0, singletons = 0;
    std::string first;
    for (size_t i = 0; i < waves.size(); ++i) {
      max_width = std::max(max_width, waves[i].size());
      singletons += waves[i].size() == 1 ? 1 : 0;
      if (i < 16) first += (i ? ", " : "") + std::to_string(waves[i].size());
    }
    std::fprintf(stderr, "[zorvane/profile][finality_layers] layers=%zu max_width=%zu singleton_layers=%zu first_widths=[%s]\n",
                 waves.size(), max_width, singletons, first.c_str());
  }
  clock = std::chrono::steady_clock::now();
  Finals finals = collect_initial_final_weights(nwa);
  const double initial_ms = elapsed_ms(clock);
  ScopedWeightOpCache cache;
  const size_t workers = pool_threads();
  const bool enough_edges = edges >= 512 * workers;
  const bool dedup =
      !util::switches::disable_dedup_parallel_finality() && workers >= 2 && n >= 65536 && acyclic && enough_edges;
  const bool chunked = workers >= 2 && util::switches::force_parallel_finality() && !dedup && acyclic && enough_edges;
  const bool direct = !util::switches::disable_direct_acyclic_finality() && !dedup && !chunked && acyclic &&
                      (n >= 65536 || util::switches::force_direct_acyclic_finality());
  if (mode == FinalityMode::Automatic) {
    mode = !acyclic  ? FinalityMode::Worklist
           : dedup   ? FinalityMode::DedupWaves
           : chunked ? FinalityMode::ChunkedWaves
           : direct  ? FinalityMode::Direct
                     : FinalityMode::Pending;
  }
  if (!acyclic) mode = FinalityMode::Worklist;
  clock = std::chrono::steady_clock::now();
  switch (mode) {
    case FinalityMode::Worklist: worklist_pass(preds, finals, cache); break;
    case FinalityMode::Direct: direct_pass(preds, *order, finals, cache); break;
    case FinalityMode::DedupWaves: dedup_waves_pass(preds, *order, finals); break;
    case FinalityMode::ChunkedWaves: chunked_waves_pass(preds, *order, finals); break;
    case FinalityMode::Pending:
    case FinalityMode::Automatic: pending_pass(preds, *order, finals, cache); break;
  }
  const double solve_ms = elapsed_ms(clock);
  clock = std::chrono::steady_clock::now();
  write_final_weights(nwa, std::move(finals));
  if (profile) {
    const auto b = [](bool v) { return v ? "true" : "false"; };
    std::fprintf(stderr,
                 "[zorvane/profile][finality_fixpoint] states=%zu edges=%zu unique_edge_weights=%zu full_weights=%zu "
                 "single_entry_weights=%zu total_weight_ranges=%zu wide_edges=%zu unique_wide_edge_weights=%zu "
                 "acyclic=%s workers=%zu dedup_parallel_waves=%s chunked_parallel_waves=%s direct_acyclic=%s "
                 "intersection_cache_entries=%zu union_cache_entries=%zu preds_ms=%.3f topo_ms=%.3f initial_ms=%.3f "
                 "solve_ms=%.3f write_ms=%.3f\n",
                 n, edges, unique_weights.size(), full_weights, single_entry, total_ranges, wide, unique_wide.size(),
                 b(acyclic), workers, b(mode == FinalityMode::DedupWaves), b(mode == FinalityMode::ChunkedWaves),
                 b(mode == FinalityMode::Direct), cache.intersection_entries(), cache.union_entries_for_testing(),
                 preds_ms, topo_ms, initial_ms, solve_ms, elapsed_ms(clock));
  }
}

// ---------------------------------------------------------------- removal and pruning

namespace {

void drop_negative_entries(NWAState& st) {
  while (!st.transitions.empty() && is_negative(st.transitions.begin()->first)) {
    st.transitions.erase(st.transitions.begin());
  }
}

bool is_terminal_state(const NWAState& st) {
  return is_terminal_shape_candidate(st) && !st.transitions.contains(kDefaultStackLabel);
}

}  // namespace

void remove_negative_transitions(NWA& nwa) {
  auto& states = nwa.states_mut();
  for_each_state(states.size(), [&](size_t i) { drop_negative_entries(states[i]); });
}

bool is_terminal_shape_candidate(const NWAState& st) {
  for (const auto& [label, edges] : st.transitions) {
    if (label != kDefaultStackLabel && !edges.empty()) return false;
  }
  return st.epsilons.empty() && st.final_weight && !st.final_weight->is_empty();
}

void grow_terminal_state_set(const NWA& nwa, std::vector<bool>& terminal) {
  const size_t n = nwa.num_states();
  const auto& states = nwa.states();
  auto is_terminal = [&](uint32_t t) {
    ZORVANE_ASSERT(t < terminal.size(), "terminal flag of state {} beyond {} flags", t, terminal.size());
    return static_cast<bool>(terminal[t]);
  };
  std::vector<std::vector<uint32_t>> waiters(n);
  std::vector<size_t> missing(n, 0);
  std::deque<uint32_t> queue;
  for (uint32_t s = 0; s < n; ++s) {
    if (is_terminal(s)) queue.push_back(s);
  }
  for (uint32_t j = 0; j < n; ++j) {
    if (is_terminal(j) || !is_terminal_shape_candidate(states[j])) continue;
    const Weight& f = *states[j].final_weight;
    auto it = states[j].transitions.find(kDefaultStackLabel);
    size_t count = 0;
    if (it != states[j].transitions.end()) {
      bool covered = true;
      for (const auto& [t, w] : it->second) covered = covered && Weight::is_subset(w, f);
      if (!covered) continue;
      for (const auto& [t, w] : it->second) {
        if (t >= n) {
          ++count;  // never resolved
        } else if (!is_terminal(t)) {
          ++count;
          waiters[t].push_back(j);
        }
      }
    }
    missing[j] = count;
    if (count == 0) {
      terminal[j] = true;
      queue.push_back(j);
    }
  }
  while (!queue.empty()) {
    const uint32_t x = queue.front();
    queue.pop_front();
    for (uint32_t w : waiters[x]) {
      if (terminal[w]) continue;
      if (--missing[w] == 0) {
        terminal[w] = true;
        queue.push_back(w);
      }
    }
  }
}

void prune_terminal_default_targets(NWA& nwa, const std::vector<bool>& terminal) {
  auto& states = nwa.states_mut();
  for_each_state(states.size(), [&](size_t i) {
    NWAState& st = states[i];
    auto it = st.transitions.find(kDefaultStackLabel);
    if (it != st.transitions.end() && st.final_weight) {
      std::erase_if(it->second, [&](const weighted_automata::WeightedTarget& e) {
        const bool flagged = e.target < terminal.size() ? static_cast<bool>(terminal[e.target]) : false;
        return flagged && Weight::is_subset(e.weight, *st.final_weight);
      });
    }
    absl::erase_if(st.transitions, [](const auto& entry) { return entry.second.empty(); });
  });
}

void remove_redundant_default_transitions(NWA& nwa) {
  const size_t n = nwa.num_states();
  std::vector<char> flags(n, 0);
  const auto& states = nwa.states();
  for_each_state(n, [&](size_t i) { flags[i] = is_terminal_state(states[i]) ? 1 : 0; });
  std::vector<bool> terminal(flags.begin(), flags.end());
  grow_terminal_state_set(nwa, terminal);
  prune_terminal_default_targets(nwa, terminal);
}

// ---------------------------------------------------------------- the four phases

namespace {

std::optional<std::vector<uint32_t>> resolve_impl(NWA& nwa, bool allow_grouped, const PopLabelClasses* classes) {
  const bool profile = compile_profile_enabled();
  const size_t n = nwa.num_states();
  const size_t workers = pool_threads();
  const bool precomputed =
      n >= 8192 && n <= 65535 && workers >= 2 && !util::switches::disable_precomputed_finality();
  auto clock = std::chrono::steady_clock::now();
  const bool parallel_topo =
      util::switches::experiment_parallel_reverse_topo_cancellation() && workers >= 2 && n >= kParallelStates;
  auto cancellations = [&]() -> std::vector<DerivedEpsilon> {
    if (classes != nullptr) {
      std::vector<uint32_t> sources(n);
      for (uint32_t s = 0; s < n; ++s) sources[s] = s;
      return compute_cancellations_sources_with_pop_classes(nwa, sources, nullptr, classes);
    }
    if (parallel_topo) {
      if (auto r = compute_cancellations_reverse_topological_parallel(nwa, allow_grouped)) return std::move(*r);
      return compute_cancellations_range(nwa, 0, static_cast<uint32_t>(n), allow_grouped);
    }
    if (n == 0) return {};
    return compute_cancellations_range(nwa, 0, static_cast<uint32_t>(n), allow_grouped);
  };
  std::vector<DerivedEpsilon> derived;
  std::optional<AcyclicFinalityPlan> plan;
  if (precomputed || parallel_topo) {
    tbb::parallel_invoke([&] { derived = cancellations(); }, [&] { plan = prepare_acyclic_finality_plan(nwa); });
  } else {
    derived = cancellations();
  }
  for (const auto& d : derived) {
    // A derived edge shortcuts an existing path, so the plan's order stays valid.
    if (plan && d.target < plan->preds.size() && !d.weight.is_empty()) {
      plan->preds[d.target].emplace_back(d.weight, d.source);
    }
    nwa.add_epsilon(d.source, d.target, d.weight);
  }
  const double cancellation_ms = elapsed_ms(clock);
  clock = std::chrono::steady_clock::now();
  if (!plan) {
    apply_finality_fixpoint(nwa);
  } else {
    Finals finals = collect_initial_final_weights(nwa);
    ScopedWeightOpCache cache;
    pending_pass(plan->preds, plan->order, finals, cache);
    write_final_weights(nwa, std::move(finals));
  }
  const double finality_ms = elapsed_ms(clock);
  clock = std::chrono::steady_clock::now();
  std::optional<std::vector<bool>> fused;
  if (util::switches::experiment_fused_negative_default_cleanup()) {
    auto& states = nwa.states_mut();
    std::vector<char> flags(n, 0);
    for_each_state(n, [&](size_t i) {
      drop_negative_entries(states[i]);
      flags[i] = is_terminal_state(states[i]) ? 1 : 0;
    });
    fused.emplace(flags.begin(), flags.end());
  } else {
    remove_negative_transitions(nwa);
  }
  const double remove_ms = elapsed_ms(clock);
  clock = std::chrono::steady_clock::now();
  if (fused) {
    grow_terminal_state_set(nwa, *fused);
    prune_terminal_default_targets(nwa, *fused);
  } else {
    remove_redundant_default_transitions(nwa);
  }
  if (profile) {
    std::fprintf(stderr,
                 "[zorvane/profile][resolve_negatives] states=%zu cancellation_ms=%.3f finality_ms=%.3f "
                 "remove_negative_ms=%.3f prune_defaults_ms=%.3f precomputed_finality=%s\n",
                 n, cancellation_ms, finality_ms, remove_ms, elapsed_ms(clock), plan ? "true" : "false");
  }
  if (!plan) return std::nullopt;
  return std::move(plan->order);
}

}  // namespace

std::optional<std::vector<uint32_t>> resolve_negative_codes_in_nwa(NWA& nwa, bool allow_grouped) {
  return resolve_impl(nwa, allow_grouped, nullptr);
}

std::expected<std::optional<std::vector<uint32_t>>, std::string> resolve_negative_codes_in_nwa_with_pop_classes(
    NWA& nwa, const PopLabelClasses& classes) {
  if (auto ok = classes.validate(nwa); !ok) return std::unexpected(ok.error());
  return resolve_impl(nwa, false, &classes);
}

}  // namespace zorvane::parser_dwa
