#include "zorvane/weighted_automata/nwa_minimize.hpp"

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <utility>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"
#include "zorvane/weighted_automata/intersection_cache.hpp"

namespace zorvane::weighted_automata {
namespace {

// Presence switch, read on every call: trust the input to be trimmed and skip
// the push.
bool assume_token_nwa_trimmed() {
  return util::switches::experimental_assume_token_nwa_trimmed();
}

// Presence switch, read on every call: the quotient's histogram of how many
// input weights each output transition unites.
bool profile_token_nwa_quotient_parts() {
  return util::switches::profile_token_nwa_quotient_parts();
}

using Clock = std::chrono::steady_clock;
constexpr uint32_t kNoClass = std::numeric_limits<uint32_t>::max();
constexpr const char* kNeedsAcyclic =
    "token-deterministic NWA minimization requires an acyclic epsilon-free automaton";

using Signature = absl::btree_map<std::pair<Label, uint32_t>, Weight>;

// Per (label, target class) weights of a state, targets without a class and
// empty weights left out.
Signature signature_of(const NWAState& state, const std::vector<uint32_t>& class_of) {
  Signature sig;
  for (const auto& [label, edges] : state.transitions) {
    for (const auto& edge : edges) {
      const uint32_t cls = class_of[edge.target];
      if (cls == kNoClass || edge.weight.is_empty()) continue;
      auto [it, inserted] = sig.try_emplace({label, cls}, edge.weight);
      if (!inserted) it->second = Weight::union_(it->second, edge.weight);
    }
  }
  return sig;
}

bool compatible(const Weight& domain_c, const Weight& domain_m, const NWAState& c,
                const NWAState& m, const Signature& sig_c, const Signature& sig_m) {
  const Weight common = Weight::intersection(domain_c, domain_m);
  if (common.is_empty()) return true;
  auto cut = [&](const Weight& w) { return Weight::intersection(w, common); };
  const Weight final_c = c.final_weight ? cut(*c.final_weight) : Weight::empty();
  const Weight final_m = m.final_weight ? cut(*m.final_weight) : Weight::empty();
  if (!(final_c == final_m)) return false;
  auto ic = sig_c.begin();
  auto im = sig_m.begin();
  while (ic != sig_c.end() || im != sig_m.end()) {
    if (im == sig_m.end() || (ic != sig_c.end() && ic->first < im->first)) {
      if (!Weight::is_disjoint(ic->second, common)) return false;
      ++ic;
    } else if (ic == sig_c.end() || im->first < ic->first) {
      if (!Weight::is_disjoint(im->second, common)) return false;
      ++im;
    } else {
      if (!(cut(ic->second) == cut(im->second))) return false;
      ++ic;
      ++im;
    }
  }
  return true;
}

// Finds, for each state of one height in bucket order, the earlier states
// whose domains may overlap its own. States with disjoint domains are always
// compatible, so only these candidates need the full test; leaving the others
// out keeps the colouring's result while making it near-linear when, as for
// the many chain ends of a lexer walk, most domains are disjoint. A domain is
// cut into cells (one TSID, one block of token ids): two domains that overlap
// share a cell. The full domain, and one spanning too many cells, is wide:
// it is treated as overlapping every other domain.
class OverlapIndex {
 public:
  // Earlier members that may overlap member `m`, together with `also` (each
  // once, in no particular order); then files `m` itself. Members must come
  // in increasing order.
  const std::vector<uint32_t>& candidates_then_insert(uint32_t m, const Weight& domain,
                                                      bool overlaps_all,
                                                      std::span<const uint32_t> also) {
    found_.clear();
    stamp_.resize(m + 1, kUnseen);
    const bool wide = !cells_of(domain);
    auto visit = [&](uint32_t c) {
      if (stamp_[c] != m) {
        stamp_[c] = m;
        found_.push_back(c);
      }
    };
    if (wide || overlaps_all) {
      for (uint32_t c = 0; c < m; ++c) visit(c);
    } else {
      for (uint32_t c : also) visit(c);
      for (uint32_t c : wide_) visit(c);
      for (uint64_t cell : cells_) {
        auto it = by_cell_.find(cell);
        if (it == by_cell_.end()) continue;
        for (uint32_t c : it->second) visit(c);
      }
    }
    if (wide) {
      wide_.push_back(m);
    } else {
      for (uint64_t cell : cells_) {
        auto& members = by_cell_[cell];
        // A domain's ranges may share a block; file the member once.
        if (members.empty() || members.back() != m) members.push_back(m);
      }
    }
    return found_;
  }

 private:
  static constexpr uint32_t kBlockShift = 9;
  static constexpr uint64_t kMaxCells = 4096;
  static constexpr uint32_t kUnseen = std::numeric_limits<uint32_t>::max();

  // The cells of `domain` into `cells_`; false when the domain is wide.
  bool cells_of(const Weight& domain) {
    cells_.clear();
    if (domain.is_full()) return false;
    uint64_t count = 0;
    for (const auto& run : domain.runs()) {
      uint64_t blocks = 0;
      for (const auto& r : run.tokens->ranges()) {
        blocks += (r.last >> kBlockShift) - (r.first >> kBlockShift) + 1;
      }
      count += (uint64_t{run.last} - run.first + 1) * blocks;
      if (count > kMaxCells) return false;
    }
    for (const auto& run : domain.runs()) {
      for (uint64_t tsid = run.first; tsid <= run.last; ++tsid) {
        for (const auto& r : run.tokens->ranges()) {
          for (uint64_t b = r.first >> kBlockShift; b <= (r.last >> kBlockShift); ++b) {
            cells_.push_back(tsid << 32 | b);
          }
        }
      }
    }
    return true;
  }

  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> by_cell_;
  std::vector<uint32_t> wide_;
  std::vector<uint64_t> cells_;
  std::vector<uint32_t> stamp_;
  std::vector<uint32_t> found_;
};

}  // namespace

namespace token_nwa {

bool profile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary() ||
         util::switches::profile_token_nwa_minimize();
}

std::optional<std::vector<size_t>> topo_order(const NWA& nwa) {
  const auto& states = nwa.states();
  const size_t n = states.size();
  std::vector<size_t> in_degree(n, 0);
  for (const auto& state : states) {
    if (!state.epsilons.empty()) return std::nullopt;
    for (const auto& [label, edges] : state.transitions) {
      for (const auto& edge : edges) {
        if (edge.target >= n) return std::nullopt;
        ++in_degree[edge.target];
      }
    }
  }
  std::vector<size_t> order;
  order.reserve(n);
  for (size_t s = 0; s < n; ++s) {
    if (in_degree[s] == 0) order.push_back(s);
  }
  // `order` doubles as the queue: entries before `head` have been taken.
  for (size_t head = 0; head < order.size(); ++head) {
    for (const auto& [label, edges] : states[order[head]].transitions) {
      for (const auto& edge : edges) {
        if (--in_degree[edge.target] == 0) order.push_back(edge.target);
      }
    }
  }
  if (order.size() < n) return std::nullopt;
  return order;
}

std::vector<size_t> heights(const NWA& nwa, const std::vector<size_t>& order) {
  const auto& states = nwa.states();
  std::vector<size_t> height(states.size(), 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    size_t h = 0;
    bool any = false;
    for (const auto& [label, edges] : states[*it].transitions) {
      for (const auto& edge : edges) {
        any = true;
        h = std::max(h, height[edge.target] + 1);
      }
    }
    if (any) height[*it] = h;
  }
  return height;
}

std::vector<bool> reachable_from_starts(const NWA& nwa) {
  const auto& states = nwa.states();
  std::vector<bool> seen(states.size(), false);
  std::vector<StateId> stack = nwa.start_states();
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    if (s >= states.size() || seen[s]) continue;
    seen[s] = true;
    for (const auto& [label, edges] : states[s].transitions) {
      for (const auto& edge : edges) stack.push_back(edge.target);
    }
  }
  return seen;
}

Weight union_unique_weights(std::vector<Weight> weights, PushCounters& counters) {
  absl::flat_hash_set<uintptr_t> seen;
  std::vector<Weight> kept;
  kept.reserve(weights.size());
  for (auto& w : weights) {
    if (w.is_empty()) continue;
    ++counters.push_reachable_parts;
    // The handles in `weights` keep every identity alive for the whole loop.
    if (seen.insert(w.identity()).second) {
      ++counters.push_unique_reachable_parts;
      kept.push_back(std::move(w));
    }
  }
  const auto start = Clock::now();
  Weight result = Weight::union_all(kept);
  counters.push_union_ms += util::ms_since(start);
  return result;
}

}  // namespace token_nwa

Result<NWA> minimize_token_deterministic_nwa_owned(NWA nwa) {
  using namespace token_nwa;
  const auto total_start = Clock::now();
  const size_t input_states = nwa.num_states();
  const size_t input_transitions = nwa.num_transitions();

  const auto order = topo_order(nwa);
  if (!order) return std::unexpected(compilation_error(kNeedsAcyclic));
  const std::vector<bool> reachable = reachable_from_starts(nwa);

  const bool trimmed = assume_token_nwa_trimmed();
  const auto push_start = Clock::now();
  PushCounters counters;
  const size_t n = input_states;
  std::vector<std::optional<Weight>> domain(n);

  if (!trimmed) {
    for (auto& d : domain) d = Weight::empty();
    detail::IntersectionCache cache;
    auto& states = nwa.states_mut();  // empties both cached facts
    std::vector<Weight> parts;
    for (auto it = order->rbegin(); it != order->rend(); ++it) {
      NWAState& q = states[*it];
      parts.clear();
      if (q.final_weight && !q.final_weight->is_empty()) parts.push_back(*q.final_weight);
      for (auto label_it = q.transitions.begin(); label_it != q.transitions.end();) {
        auto& edges = label_it->second;
        counters.push_branch_intersections += edges.size();
        for (auto& edge : edges) {
          const Weight& target_domain = *domain[edge.target];
          Weight& w = edge.weight;
          if (w.is_empty() || target_domain.is_empty()) {
            w = Weight::empty();
          } else if (w.is_full()) {
            w = target_domain;
          } else if (target_domain.is_full() || w.same(target_domain)) {
            ++counters.push_noop_hits;
          } else {
            ++counters.push_subset_checks;
            const auto subset_start = Clock::now();
            const bool subset = Weight::is_subset(w, target_domain);
            counters.push_subset_ms += util::ms_since(subset_start);
            if (subset) {
              ++counters.push_subset_hits;
            } else {
              bool hit = false;
              w = cache.lookup(w, target_domain, hit);
              ++(hit ? counters.push_intersection_cache_hits
                     : counters.push_intersection_cache_misses);
            }
          }
          if (!w.is_empty()) parts.push_back(w);
        }
        std::erase_if(edges, [](const WeightedTarget& e) { return e.weight.is_empty(); });
        if (edges.empty()) {
          label_it = q.transitions.erase(label_it);
        } else {
          ++label_it;
        }
      }
      domain[*it] = union_unique_weights(std::move(parts), counters);
      parts = {};
    }
  }
  const double push_ms = util::ms_since(push_start);

  const std::vector<size_t> height = heights(nwa, *order);
  size_t bucket_count = 1;
  for (size_t h : height) bucket_count = std::max(bucket_count, h + 1);
  std::vector<std::vector<StateId>> buckets(bucket_count);
  const auto& states = nwa.states();
  for (StateId q = 0; q < n; ++q) {
    bool live;
    if (trimmed) {
      live = states[q].final_weight && !states[q].final_weight->is_empty();
      for (const auto& [label, edges] : states[q].transitions) {
        for (const auto& edge : edges) live = live || !edge.weight.is_empty();
      }
    } else {
      live = domain[q] && !domain[q]->is_empty();
    }
    if (reachable[q] && live) buckets[height[q]].push_back(q);
  }

  std::vector<bool> is_start(n, false);
  for (StateId s : nwa.start_states()) {
    if (s < n) is_start[s] = true;
  }
  std::vector<uint32_t> class_of(n, kNoClass);
  NWA out;
  double color_ms = 0;
  for (const auto& bucket : buckets) {
    if (bucket.empty()) continue;
    // Classes of this bucket in creation order, as positions in `bucket`.
    std::vector<std::vector<size_t>> classes;
    if (bucket.size() == 1) {
      classes.push_back({0});
    } else {
      if (trimmed) {
        for (StateId q : bucket) {
          std::vector<Weight> parts;
          if (states[q].final_weight) parts.push_back(*states[q].final_weight);
          for (const auto& [label, edges] : states[q].transitions) {
            for (const auto& edge : edges) parts.push_back(edge.weight);
          }
          domain[q] = union_unique_weights(std::move(parts), counters);
        }
      }
      const auto color_start = Clock::now();
      std::vector<Signature> sigs;
      sigs.reserve(bucket.size());
      for (StateId q : bucket) sigs.push_back(signature_of(states[q], class_of));
      // A start state is entered with no restriction at all, so when it meets
      // a state that is not a start, its domain counts as full: merging a
      // start with a state of disjoint domain would otherwise hand that
      // state's words to the start list. Two starts, or two non-starts, are
      // entered only through weights within their own domains.
      auto effective_domain = [&](size_t pos, size_t other) -> Weight {
        if (is_start[bucket[pos]] && !is_start[bucket[other]]) return Weight::all();
        return *domain[bucket[pos]];
      };
      // First fit: a member joins the first class, in creation order, with
      // none of whose members it is incompatible. Only members whose domains
      // may overlap its own can be incompatible, so the classes without such
      // a member fit at once and the others are tested in increasing order.
      OverlapIndex overlaps;
      std::vector<uint32_t> class_pos(bucket.size(), 0);
      std::vector<uint32_t> earlier_starts;
      std::vector<std::pair<uint32_t, uint32_t>> by_class;  // (class, member)
      for (uint32_t m = 0; m < bucket.size(); ++m) {
        ZORVANE_ASSERT(domain[bucket[m]].has_value(), "member domain must exist");
        const bool m_start = is_start[bucket[m]];
        // A start meets every non-start with a full domain (see above).
        const auto& found =
            overlaps.candidates_then_insert(m, *domain[bucket[m]], m_start, earlier_starts);
        by_class.clear();
        for (uint32_t c : found) by_class.emplace_back(class_pos[c], c);
        std::sort(by_class.begin(), by_class.end());
        uint32_t fit = 0;
        for (size_t i = 0; i < by_class.size();) {
          const uint32_t cls = by_class[i].first;
          if (cls > fit) break;  // class `fit` holds no candidate
          bool all = true;
          size_t j = i;
          for (; j < by_class.size() && by_class[j].first == cls && all; ++j) {
            const size_t c = by_class[j].second;
            ZORVANE_ASSERT(domain[bucket[c]].has_value(), "candidate domain must exist");
            all = compatible(effective_domain(c, m), effective_domain(m, c), states[bucket[c]],
                             states[bucket[m]], sigs[c], sigs[m]);
          }
          if (all) break;
          fit = cls + 1;
          while (j < by_class.size() && by_class[j].first == cls) ++j;
          i = j;
        }
        if (fit == classes.size()) classes.emplace_back();
        classes[fit].push_back(m);
        class_pos[m] = fit;
        if (m_start) earlier_starts.push_back(m);
      }
      color_ms += util::ms_since(color_start);
    }
    for (const auto& cls : classes) {
      const StateId id = out.add_state();
      for (size_t m : cls) class_of[bucket[m]] = id;
    }
    for (const auto& cls : classes) {
      const StateId id = class_of[bucket[cls.front()]];
      std::vector<Weight> finals;
      absl::btree_map<std::pair<Label, uint32_t>, std::vector<Weight>> edges_by_key;
      for (size_t m : cls) {
        const NWAState& q = states[bucket[m]];
        if (q.final_weight) finals.push_back(*q.final_weight);
        for (const auto& [label, edges] : q.transitions) {
          for (const auto& edge : edges) {
            const uint32_t target = class_of[edge.target];
            // Only a trimmed-mode input that is not actually trimmed can
            // lead to a state without a class; such an entry is dropped.
            if (target == kNoClass) continue;
            edges_by_key[{label, target}].push_back(edge.weight);
          }
        }
      }
      Weight f = Weight::union_all(finals);
      if (!f.is_empty()) out.set_final_weight(id, std::move(f));
      for (const auto& [key, weights] : edges_by_key) {
        Weight u = Weight::union_all(weights);
        if (!u.is_empty()) out.add_transition(id, key.first, key.second, std::move(u));
      }
    }
  }

  std::vector<StateId> starts;
  for (StateId s : nwa.start_states()) {
    if (s < n && class_of[s] != kNoClass) starts.push_back(class_of[s]);
  }
  out.set_start_states(std::move(starts));

  if (profile_enabled()) {
    util::ProfileLine("token_deterministic_nwa_minimize")
        .kv("input_states", input_states)
        .kv("input_transitions", input_transitions)
        .kv("push_skipped", trimmed ? "true" : "false")
        .ms("push_ms", push_ms)
        .kv("push_branch_intersections", counters.push_branch_intersections)
        .kv("push_noop_hits", counters.push_noop_hits)
        .kv("push_subset_checks", counters.push_subset_checks)
        .kv("push_subset_hits", counters.push_subset_hits)
        .ms("push_subset_ms", counters.push_subset_ms)
        .kv("push_intersection_cache_hits", counters.push_intersection_cache_hits)
        .kv("push_intersection_cache_misses", counters.push_intersection_cache_misses)
        .kv("push_reachable_parts", counters.push_reachable_parts)
        .kv("push_unique_reachable_parts", counters.push_unique_reachable_parts)
        .ms("push_union_ms", counters.push_union_ms)
        .ms("color_ms", color_ms)
        .kv("output_states", out.num_states())
        .kv("output_transitions", out.num_transitions())
        .ms("total_ms", util::ms_since(total_start))
        .emit();
  }
  return out;
}

namespace {

// Union of the parts of one output transition: one part is shared as it is,
// three or more go through the direct multiway union.
Weight union_parts(const std::vector<Weight>& parts) {
  if (parts.size() == 1) return parts.front();
  if (parts.size() == 2) return Weight::union_all(parts);
  return Weight::union_all_direct(parts);
}

}  // namespace

Result<NWA> quotient_disjoint_source_nwa_owned(NWA nwa,
                                               const std::vector<std::optional<size_t>>& sources) {
  using namespace token_nwa;
  if (sources.size() != nwa.num_states()) {
    return std::unexpected(
        compilation_error("token-deterministic NWA source metadata length mismatch"));
  }
  const size_t input_transitions = nwa.num_transitions();
  const auto total_start = Clock::now();
  const bool parts_profile = profile_token_nwa_quotient_parts();
  const auto order = topo_order(nwa);
  if (!order) {
    return std::unexpected(compilation_error(
        "source-domain token NWA quotient requires an acyclic epsilon-free automaton"));
  }
  const std::vector<bool> reachable = reachable_from_starts(nwa);
  const std::vector<size_t> height = heights(nwa, *order);
  const size_t n = nwa.num_states();
  size_t bucket_count = 1;
  for (size_t h : height) bucket_count = std::max(bucket_count, h + 1);
  std::vector<std::vector<StateId>> buckets(bucket_count);
  for (StateId q = 0; q < n; ++q) {
    if (reachable[q]) buckets[height[q]].push_back(q);
  }

  struct Group {
    std::vector<StateId> members;
    absl::flat_hash_set<size_t> sources;
    bool closed = false;
    bool starts = false;
  };
  // Disjoint sources make merging safe only for entries restricted to a
  // source's domain. A start state is entered without restriction, so starts
  // group only with starts (whose words the start list unites anyway) and
  // other states only with other states.
  std::vector<bool> is_start(nwa.num_states(), false);
  for (StateId s : nwa.start_states()) {
    if (s < is_start.size()) is_start[s] = true;
  }
  const auto& states = nwa.states();
  std::vector<uint32_t> class_of(n, kNoClass);
  NWA out;
  size_t histogram[8] = {};
  auto count_parts = [&](size_t k) {
    if (k > 0) ++histogram[std::min<size_t>(k, 8) - 1];
  };
  size_t groups_made = 0, merged_states = 0, branch_parts = 0;
  double grouping_ms = 0, reconstruction_ms = 0;
  for (const auto& bucket : buckets) {
    if (bucket.empty()) continue;
    auto grouping_start = Clock::now();
    std::vector<Group> groups;
    for (StateId q : bucket) {
      const auto& source = sources[q];
      Group* chosen = nullptr;
      if (source) {
        for (auto& g : groups) {
          if (!g.closed && g.starts == is_start[q] && !g.sources.contains(*source)) {
            chosen = &g;
            break;
          }
        }
      }
      if (chosen == nullptr) {
        chosen = &groups.emplace_back();
        chosen->closed = !source.has_value();
        chosen->starts = is_start[q];
      }
      chosen->members.push_back(q);
      if (source) chosen->sources.insert(*source);
    }
    grouping_ms += util::ms_since(grouping_start);

    auto reconstruction_start = Clock::now();
    for (const auto& g : groups) {
      const StateId id = out.add_state();
      for (StateId q : g.members) class_of[q] = id;
      merged_states += g.members.size();
    }
    for (const auto& g : groups) {
      ++groups_made;
      const StateId id = class_of[g.members.front()];
      if (g.members.size() == 1) {
        const NWAState& q = states[g.members.front()];
        if (q.final_weight && !q.final_weight->is_empty()) out.set_final_weight(id, *q.final_weight);
        for (const auto& [label, edges] : q.transitions) {
          branch_parts += edges.size();
          if (edges.size() == 1) {
            count_parts(1);
            if (!edges[0].weight.is_empty()) {
              out.add_transition(id, label, class_of[edges[0].target], edges[0].weight);
            }
            continue;
          }
          std::vector<std::pair<uint32_t, Weight>> by_class;
          for (const auto& edge : edges) by_class.emplace_back(class_of[edge.target], edge.weight);
          std::stable_sort(by_class.begin(), by_class.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
          for (size_t i = 0; i < by_class.size();) {
            size_t j = i;
            std::vector<Weight> parts;
            while (j < by_class.size() && by_class[j].first == by_class[i].first) {
              parts.push_back(by_class[j].second);
              ++j;
            }
            count_parts(parts.size());
            Weight u = union_parts(parts);
            if (!u.is_empty()) out.add_transition(id, label, by_class[i].first, std::move(u));
            i = j;
          }
        }
        continue;
      }
      std::vector<Weight> finals;
      // Ordered by (label, target class) so the output never depends on
      // hashing.
      absl::btree_map<std::pair<Label, uint32_t>, std::vector<Weight>> edges_by_key;
      for (StateId member : g.members) {
        const NWAState& q = states[member];
        if (q.final_weight) finals.push_back(*q.final_weight);
        for (const auto& [label, edges] : q.transitions) {
          for (const auto& edge : edges) {
            ++branch_parts;
            edges_by_key[{label, class_of[edge.target]}].push_back(edge.weight);
          }
        }
      }
      Weight f = Weight::union_all(finals);
      if (!f.is_empty()) out.set_final_weight(id, std::move(f));
      for (const auto& [key, parts] : edges_by_key) {
        if (parts_profile) count_parts(parts.size());
        Weight u = union_parts(parts);
        if (!u.is_empty()) out.add_transition(id, key.first, key.second, std::move(u));
      }
    }
    reconstruction_ms += util::ms_since(reconstruction_start);
  }

  std::vector<StateId> starts;
  for (StateId s : nwa.start_states()) {
    if (s < n && class_of[s] != kNoClass) starts.push_back(class_of[s]);
  }
  out.set_start_states(std::move(starts));

  if (parts_profile) {
    util::ProfileLine("token_nwa_source_quotient_parts")
        .kv("one", histogram[0])
        .kv("two", histogram[1])
        .kv("three", histogram[2])
        .kv("four", histogram[3])
        .kv("five", histogram[4])
        .kv("six", histogram[5])
        .kv("seven", histogram[6])
        .kv("overflow", histogram[7])
        .emit();
  }
  if (profile_enabled()) {
    util::ProfileLine("token_deterministic_nwa_source_quotient")
        .kv("input_states", n)
        .kv("input_transitions", input_transitions)
        .kv("groups", groups_made)
        .kv("merged_states", merged_states)
        .kv("branch_parts", branch_parts)
        .ms("grouping_ms", grouping_ms)
        .ms("reconstruction_ms", reconstruction_ms)
        .kv("output_states", out.num_states())
        .kv("output_transitions", out.num_transitions())
        .ms("total_ms", util::ms_since(total_start))
        .emit();
  }
  return out;
}

}  // namespace zorvane::weighted_automata
