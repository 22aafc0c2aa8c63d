// Grouped minimisation: per-group reductions (signatures on acyclic groups,
// the SCC-DAG reduction, local seeded runs), then one exact seeded pass over
// the quotient of all group classes.
#include "zorvane/terminal_dwa/l1/implementations/projected/minimise_grouped.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l1::projected {

namespace {

using Clock = std::chrono::steady_clock;
using Signature = std::vector<ProjectedEdge>;
using SymbolSet = std::array<uint64_t, 4>;

void insertion_or_sort(std::vector<uint32_t>& v) {
  if (v.size() <= 20) {
    for (size_t i = 1; i < v.size(); ++i) {
      const uint32_t x = v[i];
      size_t j = i;
      for (; j > 0 && x < v[j - 1]; --j) v[j] = v[j - 1];
      v[j] = x;
    }
  } else {
    std::sort(v.begin(), v.end());
  }
}

struct BucketKey {
  uint8_t symbol;
  SymbolSet symbols;
  friend bool operator==(const BucketKey&, const BucketKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const BucketKey& k) {
    return H::combine(std::move(h), k.symbol, k.symbols[0], k.symbols[1], k.symbols[2], k.symbols[3]);
  }
};

}  // namespace

SccDagReduction minimize_scc_dag(const FlatLocalTransitions& machine) {
  const bool profile = util::switches::profile_l1_implementations();
  SccDagReduction out;
  const size_t n = machine.offsets.empty() ? 0 : machine.offsets.size() - 1;
  if (n == 0) return out;
  const auto& off = machine.offsets;
  const auto& edges = machine.edges;
  ZORVANE_ASSERT(off[n] <= edges.size(), "index out of range: {} edges for offset {}", edges.size(), off[n]);

  // 1. Kosaraju decomposition (self-loops skipped).
  auto t = Clock::now();
  std::vector<uint32_t> rev_off(n + 1, 0);
  for (size_t s = 0; s < n; ++s) {
    for (uint32_t i = off[s]; i < off[s + 1]; ++i) {
      const uint32_t tg = edges[i].second;
      ZORVANE_ASSERT(tg < n, "index out of range: local target {} of {} states", tg, n);
      if (tg != s) ++rev_off[tg + 1];
    }
  }
  for (size_t i = 0; i < n; ++i) rev_off[i + 1] += rev_off[i];
  std::vector<uint32_t> rev(rev_off[n]);
  {
    std::vector<uint32_t> fill(rev_off.begin(), rev_off.end() - 1);
    for (size_t s = 0; s < n; ++s) {
      for (uint32_t i = off[s]; i < off[s + 1]; ++i) {
        if (edges[i].second != s) rev[fill[edges[i].second]++] = static_cast<uint32_t>(s);
      }
    }
  }
  std::vector<uint32_t> finish;
  finish.reserve(n);
  {
    std::vector<uint8_t> seen(n, 0);
    std::vector<std::pair<uint32_t, uint32_t>> stack;
    for (uint32_t root = 0; root < n; ++root) {
      if (seen[root]) continue;
      seen[root] = 1;
      stack.emplace_back(root, off[root]);
      while (!stack.empty()) {
        auto& [s, next] = stack.back();
        if (next < off[s + 1]) {
          const uint32_t tg = edges[next++].second;
          if (tg != s && !seen[tg]) {
            seen[tg] = 1;
            stack.emplace_back(tg, off[tg]);
          }
        } else {
          finish.push_back(s);
          stack.pop_back();
        }
      }
    }
  }
  std::vector<uint32_t> comp(n, kNoTarget);
  std::vector<std::vector<uint32_t>> comp_members;
  {
    std::vector<uint32_t> stack;
    for (size_t i = n; i-- > 0;) {
      const uint32_t root = finish[i];
      if (comp[root] != kNoTarget) continue;
      const auto c = static_cast<uint32_t>(comp_members.size());
      comp_members.emplace_back();
      comp[root] = c;
      stack.push_back(root);
      while (!stack.empty()) {
        const uint32_t s = stack.back();
        stack.pop_back();
        comp_members[c].push_back(s);
        for (uint32_t j = rev_off[s]; j < rev_off[s + 1]; ++j) {
          const uint32_t p = rev[j];
          if (comp[p] == kNoTarget) {
            comp[p] = c;
            stack.push_back(p);
          }
        }
      }
    }
  }
  const size_t sccs = comp_members.size();
  const double decompose_ms = util::elapsed_ms(t);

  // 2. Condensation.
  t = Clock::now();
  std::vector<std::vector<uint32_t>> succ(sccs), pred(sccs);
  for (size_t s = 0; s < n; ++s) {
    for (uint32_t i = off[s]; i < off[s + 1]; ++i) {
      const uint32_t tc = comp[edges[i].second];
      if (tc != comp[s]) succ[comp[s]].push_back(tc);
    }
  }
  std::vector<uint32_t> pending(sccs);
  std::deque<uint32_t> queue;
  for (size_t c = 0; c < sccs; ++c) {
    insertion_or_sort(succ[c]);
    succ[c].erase(std::unique(succ[c].begin(), succ[c].end()), succ[c].end());
    for (uint32_t d : succ[c]) pred[d].push_back(static_cast<uint32_t>(c));
    pending[c] = static_cast<uint32_t>(succ[c].size());
  }
  for (size_t c = 0; c < sccs; ++c) {
    if (pending[c] == 0) queue.push_back(static_cast<uint32_t>(c));
  }
  const double condensation_ms = util::elapsed_ms(t);

  // 3. Solving, sinks first.
  t = Clock::now();
  out.classes.assign(n, kNoTarget);
  std::vector<Signature> class_sig;
  absl::flat_hash_map<Signature, uint32_t> exact;
  absl::flat_hash_map<BucketKey, std::vector<uint32_t>> buckets;
  size_t candidate_states = 0, candidate_tests = 0, candidate_matches = 0, max_bucket = 0;
  const auto symbols_of = [&](uint32_t s) {
    SymbolSet set{};
    for (uint32_t i = off[s]; i < off[s + 1]; ++i) set[edges[i].first / 64] |= uint64_t{1} << (edges[i].first % 64);
    return set;
  };
  const auto new_class = [&](uint32_t rep, Signature sig, const SymbolSet& symbols) {
    const auto c = static_cast<uint32_t>(out.representatives.size());
    out.representatives.push_back(rep);
    for (auto& [a, tg] : sig) {
      if (tg == c) buckets[BucketKey{a, symbols}].push_back(c);
    }
    exact.emplace(sig, c);
    class_sig.push_back(std::move(sig));
    return c;
  };
  while (!queue.empty()) {
    const uint32_t c = queue.front();
    queue.pop_front();
    const auto& mem = comp_members[c];
    if (mem.size() == 1) {
      const uint32_t s = mem[0];
      bool loops = false;
      for (uint32_t i = off[s]; i < off[s + 1]; ++i) loops |= edges[i].second == s;
      if (!loops) {
        Signature sig;
        for (uint32_t i = off[s]; i < off[s + 1]; ++i) sig.emplace_back(edges[i].first, out.classes[edges[i].second]);
        if (auto it = exact.find(sig); it != exact.end()) {
          out.classes[s] = it->second;
        } else {
          out.classes[s] = new_class(s, std::move(sig), symbols_of(s));
        }
      } else {
        const SymbolSet symbols = symbols_of(s);
        const std::vector<uint32_t>* best = nullptr;
        size_t best_size = 0;
        bool chosen = false;
        for (uint32_t i = off[s]; i < off[s + 1]; ++i) {
          if (edges[i].second != s) continue;
          auto it = buckets.find(BucketKey{edges[i].first, symbols});
          const size_t size = it == buckets.end() ? 0 : it->second.size();
          if (!chosen || size < best_size) {
            chosen = true;
            best_size = size;
            best = it == buckets.end() ? nullptr : &it->second;
          }
        }
        ++candidate_states;
        max_bucket = std::max(max_bucket, best_size);
        uint32_t match = kNoTarget;
        if (best != nullptr) {
          const size_t deg = off[s + 1] - off[s];
          for (uint32_t k : *best) {
            ++candidate_tests;
            const Signature& sig = class_sig[k];
            if (sig.size() != deg) continue;
            bool equal = true;
            for (size_t j = 0; j < deg && equal; ++j) {
              const auto& [a, tg] = edges[off[s] + j];
              const uint32_t want = tg == s ? k : out.classes[tg];
              equal = sig[j].first == a && sig[j].second == want;
            }
            if (equal) {
              match = k;
              ++candidate_matches;
              break;
            }
          }
        }
        if (match != kNoTarget) {
          out.classes[s] = match;
        } else {
          const auto next_id = static_cast<uint32_t>(out.representatives.size());
          Signature sig;
          for (uint32_t i = off[s]; i < off[s + 1]; ++i) {
            sig.emplace_back(edges[i].first, edges[i].second == s ? next_id : out.classes[edges[i].second]);
          }
          out.classes[s] = new_class(s, std::move(sig), symbols);
        }
      }
    } else {
      ++out.cyclic_sccs;
      out.cyclic_states += mem.size();
      // Local refinement against the final classes outside the component.
      constexpr uint64_t kInside = uint64_t{1} << 63;
      absl::flat_hash_map<uint32_t, uint32_t> local_index;
      for (uint32_t i = 0; i < mem.size(); ++i) local_index.emplace(mem[i], i);
      std::vector<uint32_t> local(mem.size(), 0);
      std::vector<uint32_t> next(mem.size());
      size_t local_count = 1;
      for (;;) {
        absl::flat_hash_map<std::vector<uint64_t>, uint32_t> keys;
        for (size_t i = 0; i < mem.size(); ++i) {
          const uint32_t s = mem[i];
          std::vector<uint64_t> key;
          for (uint32_t j = off[s]; j < off[s + 1]; ++j) {
            const uint32_t tg = edges[j].second;
            key.push_back(edges[j].first);
            key.push_back(comp[tg] == c ? (kInside | local[local_index.at(tg)]) : out.classes[tg]);
          }
          next[i] = keys.emplace(std::move(key), static_cast<uint32_t>(keys.size())).first->second;
        }
        local_count = keys.size();
        if (next == local) break;
        local.swap(next);
      }
      const auto base = static_cast<uint32_t>(out.representatives.size());
      std::vector<uint32_t> rep_of(local_count, kNoTarget);
      for (size_t i = 0; i < mem.size(); ++i) {
        if (rep_of[local[i]] == kNoTarget) rep_of[local[i]] = mem[i];
        out.classes[mem[i]] = base + local[i];
      }
      for (size_t l = 0; l < local_count; ++l) {
        const uint32_t r = rep_of[l];
        Signature sig;
        for (uint32_t j = off[r]; j < off[r + 1]; ++j) sig.emplace_back(edges[j].first, out.classes[edges[j].second]);
        new_class(r, std::move(sig), symbols_of(r));
      }
    }
    for (uint32_t p : pred[c]) {
      if (--pending[p] == 0) queue.push_back(p);
    }
  }
  const double solve_ms = util::elapsed_ms(t);
  if (profile) {
    util::ProfileLine("l1_projected_scc_reduce")
        .kv("states", n)
        .kv("edges", size_t{off[n]})
        .kv("classes", out.representatives.size())
        .kv("sccs", sccs)
        .kv("cyclic_sccs", out.cyclic_sccs)
        .kv("cyclic_states", out.cyclic_states)
        .ms("decompose_ms", decompose_ms)
        .ms("condensation_ms", condensation_ms)
        .ms("solve_ms", solve_ms)
        .kv("candidate_states", candidate_states)
        .kv("candidate_tests", candidate_tests)
        .kv("candidate_matches", candidate_matches)
        .kv("max_candidate_bucket", max_bucket)
        .emit();
  }
  return out;
}

namespace {

// The quotient machine over classes given by their representatives.
ProjectedEdges quotient_machine(const ProjectedEdges& edges, std::span<const uint32_t> reps,
                                std::span<const uint32_t> class_of) {
  ProjectedEdges q(reps.size());
  for (size_t c = 0; c < reps.size(); ++c) {
    q[c].reserve(edges[reps[c]].size());
    for (const auto& [a, tg] : edges[reps[c]]) q[c].emplace_back(a, class_of[tg]);
  }
  return q;
}

GroupedMinimized minimize_grouped_seeded(const ProjectedEdges& edges, std::span<const uint32_t> groups,
                                         std::span<const uint8_t> alphabet) {
  GroupedMinimized out;
  auto t = Clock::now();
  // Groups may be empty, but seed blocks must be dense (an unused seed id
  // would be an empty class): close the gaps, keeping the groups' order.
  size_t group_count = 0;
  for (size_t s = 0; s < edges.size(); ++s) group_count = std::max<size_t>(group_count, size_t{groups[s]} + 1);
  std::vector<uint32_t> dense(group_count, kNoTarget);
  for (size_t s = 0; s < edges.size(); ++s) dense[groups[s]] = 0;
  uint32_t next_id = 0;
  for (auto& d : dense) {
    if (d != kNoTarget) d = next_id++;
  }
  std::vector<uint32_t> seeds(edges.size());
  for (size_t s = 0; s < edges.size(); ++s) seeds[s] = dense[groups[s]];
  Minimized first = minimize_seeded(edges, alphabet, std::span<const uint32_t>(seeds));
  out.grouped_local_ms = out.grouped_local_max_group_ms = util::elapsed_ms(t);
  out.grouped_local_states = first.class_count;
  out.grouped_local_rounds = first.pops;
  std::vector<uint32_t> reps(first.class_count, kNoTarget);
  for (size_t s = 0; s < edges.size(); ++s) {
    if (reps[first.state_map[s]] == kNoTarget) reps[first.state_map[s]] = static_cast<uint32_t>(s);
  }
  t = Clock::now();
  Minimized second = minimize_seeded(quotient_machine(edges, reps, first.state_map), alphabet, std::nullopt);
  out.grouped_global_ms = util::elapsed_ms(t);
  for (auto& c : first.state_map) c = second.state_map[c];
  second.state_map = std::move(first.state_map);
  second.pops += first.pops;
  out.minimized = std::move(second);
  return out;
}

// Signatures on an acyclic group (self-loops allowed); false when the group
// has a cycle of two or more states.
bool acyclic_group(const ProjectedEdges& edges, std::span<const uint32_t> members, std::span<const uint32_t> local,
                   std::vector<uint32_t>& local_class, std::vector<uint32_t>& local_reps) {
  const size_t d = members.size();
  std::vector<std::vector<uint32_t>> adj(d);
  std::vector<uint32_t> indeg(d, 0);
  for (size_t i = 0; i < d; ++i) {
    for (const auto& [a, tg] : edges[members[i]]) {
      const uint32_t j = local[tg];
      if (j == i) continue;
      adj[i].push_back(j);
      ++indeg[j];
    }
  }
  std::vector<uint32_t> order;
  order.reserve(d);
  std::deque<uint32_t> q;
  for (uint32_t i = 0; i < d; ++i) {
    if (indeg[i] == 0) q.push_back(i);
  }
  while (!q.empty()) {
    const uint32_t i = q.front();
    q.pop_front();
    order.push_back(i);
    for (uint32_t j : adj[i]) {
      if (--indeg[j] == 0) q.push_back(j);
    }
  }
  if (order.size() < d) return false;
  local_class.assign(d, kNoTarget);
  local_reps.clear();
  absl::flat_hash_map<Signature, uint32_t> table;
  for (size_t k = d; k-- > 0;) {
    const uint32_t i = order[k];
    Signature sig;
    for (const auto& [a, tg] : edges[members[i]]) {
      const uint32_t j = local[tg];
      sig.emplace_back(a, j == i ? kNoTarget : local_class[j]);
    }
    auto [it, inserted] = table.emplace(std::move(sig), static_cast<uint32_t>(local_reps.size()));
    if (inserted) local_reps.push_back(members[i]);
    local_class[i] = it->second;
  }
  return true;
}

GroupedMinimized minimize_grouped_local(const ProjectedEdges& edges, std::span<const uint32_t> groups,
                                        std::span<const uint8_t> alphabet, bool dag_on, bool scc_on) {
  const bool profile = util::switches::profile_l1_implementations();
  GroupedMinimized out;
  const size_t n = edges.size();
  size_t group_count = 0;
  for (size_t s = 0; s < n; ++s) group_count = std::max<size_t>(group_count, size_t{groups[s]} + 1);
  std::vector<std::vector<uint32_t>> group_members(group_count);
  std::vector<uint32_t> local(n);
  for (size_t s = 0; s < n; ++s) {
    local[s] = static_cast<uint32_t>(group_members[groups[s]].size());
    group_members[groups[s]].push_back(static_cast<uint32_t>(s));
  }
  for (size_t s = 0; s < n; ++s) {
    for (const auto& [a, tg] : edges[s]) {
      ZORVANE_ASSERT(tg < n && groups[tg] == groups[s], "index out of range: edge of state {} leaves its group {}",
                     s, groups[s]);
    }
  }

  std::vector<uint32_t> global(n, kNoTarget);
  std::vector<uint32_t> reps;
  const auto t_phase = Clock::now();
  std::vector<uint32_t> local_class, local_reps;
  for (size_t g = 0; g < group_count; ++g) {
    const auto& mem = group_members[g];
    if (mem.empty()) continue;
    const auto t_group = Clock::now();
    const size_t d = mem.size();
    bool solved = false;
    const bool try_dag = dag_on && (!scc_on || d < 128);
    if (try_dag && acyclic_group(edges, mem, local, local_class, local_reps)) {
      solved = true;
      ++out.dag_groups;
      out.dag_states += d;
    }
    if (!solved) {
      ++out.hopcroft_groups;
      out.hopcroft_states += d;
      if (scc_on) {
        FlatLocalTransitions flat;
        flat.offsets.reserve(d + 1);
        flat.offsets.push_back(0);
        for (uint32_t s : mem) {
          for (const auto& [a, tg] : edges[s]) flat.edges.emplace_back(a, local[tg]);
          flat.offsets.push_back(static_cast<uint32_t>(flat.edges.size()));
        }
        SccDagReduction r = minimize_scc_dag(flat);
        if (profile) {
          util::ProfileLine("l1_projected_group_scc")
              .kv("group", g)
              .kv("states", d)
              .kv("edges", flat.edges.size())
              .kv("cyclic_sccs", r.cyclic_sccs)
              .kv("cyclic_states", r.cyclic_states)
              .kv("mode", "scc_dag")
              .emit();
        }
        local_class = std::move(r.classes);
      } else {
        ProjectedEdges sub(d);
        for (size_t i = 0; i < d; ++i) {
          for (const auto& [a, tg] : edges[mem[i]]) sub[i].emplace_back(a, local[tg]);
        }
        Minimized m = minimize_seeded(sub, alphabet, std::nullopt);
        out.grouped_local_rounds += m.pops;
        local_class = std::move(m.state_map);
      }
      // The representative of a local class is its first member.
      size_t classes = 0;
      for (uint32_t c : local_class) classes = std::max<size_t>(classes, size_t{c} + 1);
      local_reps.assign(classes, kNoTarget);
      for (size_t i = 0; i < d; ++i) {
        if (local_reps[local_class[i]] == kNoTarget) local_reps[local_class[i]] = mem[i];
      }
    }
    const auto base = static_cast<uint32_t>(reps.size());
    for (size_t i = 0; i < d; ++i) global[mem[i]] = base + local_class[i];
    reps.insert(reps.end(), local_reps.begin(), local_reps.end());
    out.grouped_local_max_group_ms = std::max(out.grouped_local_max_group_ms, util::elapsed_ms(t_group));
  }
  out.grouped_local_ms = util::elapsed_ms(t_phase);
  out.grouped_local_states = reps.size();

  const auto t_final = Clock::now();
  Minimized final_pass = minimize_seeded(quotient_machine(edges, reps, global), alphabet, std::nullopt);
  out.grouped_global_ms = util::elapsed_ms(t_final);
  for (auto& c : global) c = final_pass.state_map[c];
  final_pass.state_map = std::move(global);
  final_pass.pops += out.grouped_local_rounds;
  out.minimized = std::move(final_pass);
  return out;
}

}  // namespace

GroupedMinimized minimize_grouped(const ProjectedEdges& edges, std::span<const uint32_t> groups,
                                  std::span<const uint8_t> alphabet) {
  ZORVANE_ASSERT(groups.size() >= edges.size(), "index out of range: {} group ids for {} states", groups.size(),
                 edges.size());
  if (util::switches::l1_projected_grouped_seeded()) return minimize_grouped_seeded(edges, groups, alphabet);
  const bool dag_on = util::switches::l1_projected_dag_minimize();
  bool scc_on;
  if (util::switches::l1_projected_scc_minimize_set()) {
    scc_on = util::switches::l1_projected_scc_minimize();
  } else {
    size_t edge_count = 0;
    for (const auto& l : edges) edge_count += l.size();
    scc_on = edges.size() >= 5000 && edge_count >= 10 * edges.size();
  }
  return minimize_grouped_local(edges, groups, alphabet, dag_on, scc_on);
}

}  // namespace zorvane::terminal_dwa::l1::projected
