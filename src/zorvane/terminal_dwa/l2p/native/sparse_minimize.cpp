#include "zorvane/terminal_dwa/l2p/native/sparse_minimize.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l2p::native_detail {
namespace {

constexpr int32_t kFinalLabel = INT32_MIN;
constexpr uint64_t kCellBudget = 2000000;
constexpr uint64_t kDenseSlotBudget = 2000000;
constexpr size_t kCompatMemoCap = 1000000;
constexpr uint64_t kHashMul = 0x517cc1b727220a95ULL;

uint64_t step(uint64_t h, uint64_t x) { return (std::rotl(h, 5) ^ x) * kHashMul; }

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Group {
  RowMap label_targets;
  RowMap tsid_slices;
  absl::InlinedVector<uint32_t, 1> states;
};

using Class = absl::InlinedVector<uint32_t, 1>;
using TsidEntry = RowMap::Entry;  // (tsid, slice id)

uint32_t union_of(PoolCore& pool, std::span<const uint32_t> terms) {
  if (pool.flavor() == Flavor::kPipeline) return pool.join_terms(terms);
  return pool.join_all_reference(std::vector<uint32_t>(terms.begin(), terms.end()));
}

bool same_bounds(const RunList& a, const RunList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].end != b[i].end) return false;
  }
  return true;
}

// The merge of two slices, or nothing when some token present in both
// slices takes different labels in them.
std::optional<uint32_t> merge_slices(uint32_t a, uint32_t b, Regions& regions, PoolCore& pool) {
  const Regions::Record ra = regions.record(a);
  const Regions::Record rb = regions.record(b);
  TokenBits mask;
  const TokenBits& ua = pool.bits(ra.tokens);
  const TokenBits& ub = pool.bits(rb.tokens);
  for (size_t w = 0; w < 8; ++w) mask.words[w] = ua.words[w] & ub.words[w];
  Regions::MemberList merged;
  size_t i = 0;
  size_t j = 0;
  while (i < ra.members.size() || j < rb.members.size()) {
    int32_t label;
    uint32_t sa = 0;
    uint32_t sb = 0;
    if (j >= rb.members.size() || (i < ra.members.size() && ra.members[i].first < rb.members[j].first)) {
      label = ra.members[i].first;
      sa = ra.members[i++].second;
    } else if (i >= ra.members.size() || rb.members[j].first < ra.members[i].first) {
      label = rb.members[j].first;
      sb = rb.members[j++].second;
    } else {
      label = ra.members[i].first;
      sa = ra.members[i++].second;
      sb = rb.members[j++].second;
    }
    if (sa == sb) {
      merged.emplace_back(label, sa);
      continue;
    }
    const TokenBits& ba = pool.bits(sa);
    const TokenBits& bb = pool.bits(sb);
    for (size_t w = 0; w < 8; ++w) {
      if (((ba.words[w] ^ bb.words[w]) & mask.words[w]) != 0) return std::nullopt;
    }
    uint32_t m;
    if (sa != 0 && sb != 0) {
      m = pool.token_join(sa, sb);
    } else {
      m = sa != 0 ? sa : sb;
    }
    merged.emplace_back(label, m);
  }
  return regions.intern(std::move(merged), pool);
}

}  // namespace

std::optional<std::pair<SparseGraph, uint32_t>> minimize_sparse(SparseGraph graph, PoolCore& pool,
                                                                const MinimizeOptions& options) {
  const bool pipeline = pool.flavor() == Flavor::kPipeline;
  const bool profile = util::switches::profile_boundary_native_terminal();
  const Clock::time_point call_timer = Clock::now();
  Clock::time_point phase_timer = call_timer;
  const size_t n = graph.size();

  // Validation and topological order (Kahn).
  std::vector<uint32_t> indegree(n, 0);
  for (const SparseState& s : graph) {
    for (const SparseEdge& e : s.edges) {
      if (e.target >= n) return std::nullopt;
      ++indegree[e.target];
    }
  }
  std::vector<uint32_t> order;
  order.reserve(n);
  for (uint32_t s = 0; s < n; ++s) {
    if (indegree[s] == 0) order.push_back(s);
  }
  for (size_t head = 0; head < order.size(); ++head) {
    for (const SparseEdge& e : graph[order[head]].edges) {
      if (--indegree[e.target] == 0) order.push_back(e.target);
    }
  }
  if (order.size() < n) return std::nullopt;

  // Pushing: every edge weight is cut to what its target can still accept.
  std::vector<uint32_t> residual(n, 0);
  std::vector<uint32_t> terms;
  for (size_t k = n; k-- > 0;) {
    const uint32_t s = order[k];
    SparseState& st = graph[s];
    if (!options.reuse_scratch) terms = {};
    terms.clear();
    terms.push_back(st.final_weight);
    size_t kept = 0;
    for (size_t i = 0; i < st.edges.size(); ++i) {
      SparseEdge e = st.edges[i];
      if (!(options.leaf_state && e.target == *options.leaf_state)) {
        e.weight = pool.meet(e.weight, residual[e.target]);
      }
      if (e.weight == kEmptyWeight) continue;
      st.edges[kept++] = e;
      terms.push_back(e.weight);
    }
    st.edges.resize(kept);
    residual[s] = union_of(pool, terms);
    if (residual[s] == kFullWeight) return std::nullopt;
  }
  if (profile) std::fputs(fmt::format("MIN push_ms={:.3f}\n", ms_since(phase_timer)).c_str(), stderr);
  phase_timer = Clock::now();
  if (residual[0] == kEmptyWeight) {
    SparseGraph out(1);
    return std::make_pair(std::move(out), uint32_t{0});
  }

  // Heights, reachability, layers.
  std::vector<uint64_t> height(n, 0);
  for (size_t k = n; k-- > 0;) {
    const uint32_t s = order[k];
    uint64_t h = 0;
    for (const SparseEdge& e : graph[s].edges) h = std::max(h, height[e.target] + 1);
    height[s] = h;
  }
  std::vector<uint8_t> reachable(n, 0);
  {
    std::vector<uint32_t> stack{0};
    reachable[0] = 1;
    while (!stack.empty()) {
      const uint32_t s = stack.back();
      stack.pop_back();
      for (const SparseEdge& e : graph[s].edges) {
        if (!reachable[e.target]) {
          reachable[e.target] = 1;
          stack.push_back(e.target);
        }
      }
    }
  }
  uint64_t max_height = 0;
  for (uint64_t h : height) max_height = std::max(max_height, h);
  std::vector<std::vector<uint32_t>> layers(max_height + 1);
  for (uint32_t s = 0; s < n; ++s) {
    if (reachable[s] && residual[s] != kEmptyWeight) layers[height[s]].push_back(s);
  }
  std::vector<uint32_t> new_id(n, UINT32_MAX);

  // Sizing.
  bool has_tsid_run = false;
  uint32_t max_tsid = 0;
  for (uint32_t r : residual) {
    if (r == kEmptyWeight || r == kFullWeight) continue;
    for (const Run& run : pool.runs(r)) {
      has_tsid_run = true;
      max_tsid = std::max(max_tsid, run.end);
    }
  }
  const bool tsid_dense = has_tsid_run && max_tsid < 8192;
  bool has_edge = false;
  int32_t max_label = 0;
  for (const SparseState& s : graph) {
    for (const SparseEdge& e : s.edges) {
      if (!has_edge || e.label > max_label) max_label = e.label;
      has_edge = true;
    }
  }
  const bool label_dense = pipeline && has_edge && static_cast<uint32_t>(max_label) < 4096;
  uint64_t cells = 0;

  SparseGraph output;
  // Scratch of the class being placed.
  std::vector<std::pair<int32_t, uint32_t>> row_pairs;
  std::vector<TsidEntry> tsid_list;
  std::vector<RowMap::Entry> edge_targets;
  std::vector<TsidEntry> pending;
  std::vector<std::tuple<uint32_t, int32_t, uint32_t>> general;  // (tsid, label, token set)

  for (uint64_t h = 0; h <= max_height; ++h) {
    const std::vector<uint32_t>& layer = layers[h];
    if (layer.empty()) continue;
    const Clock::time_point layer_timer = Clock::now();

    // Classes.
    std::vector<Class> classes;
    bool by_signature = false;
    if (h == 0) {
      classes.emplace_back(layer.begin(), layer.end());
    } else if (layer.size() <= 16) {
      for (uint32_t s : layer) classes.push_back(Class{s});
    } else if (layer.size() <= 64) {
      uint64_t total = 0;
      for (uint32_t s : layer) total += pool.positions(residual[s]);
      if (total <= 8 * layer.size()) {
        for (uint32_t s : layer) classes.push_back(Class{s});
      } else {
        by_signature = true;
      }
    } else {
      by_signature = true;
    }
    if (by_signature) {
      // Buckets in order of their first state, so numbering is fixed.
      absl::flat_hash_map<uint64_t, size_t> bucket_of;
      std::vector<std::vector<uint32_t>> buckets;
      for (uint32_t s : layer) {
        const SparseState& st = graph[s];
        uint64_t sig = st.final_weight == kEmptyWeight
                           ? 0
                           : step(step(0, 1), pool.structural_hash(st.final_weight));
        for (const SparseEdge& e : st.edges) {
          sig = step(sig, static_cast<uint32_t>(e.label));
          sig = step(sig, new_id[e.target]);
          sig = step(sig, pool.structural_hash(e.weight));
        }
        sig = step(sig, st.edges.size());
        auto [it, fresh] = bucket_of.try_emplace(sig, buckets.size());
        if (fresh) buckets.emplace_back();
        buckets[it->second].push_back(s);
      }
      for (const std::vector<uint32_t>& bucket : buckets) {
        const size_t first_class = classes.size();
        for (uint32_t s : bucket) {
          const SparseState& st = graph[s];
          bool placed = false;
          for (size_t c = first_class; c < classes.size() && !placed; ++c) {
            const SparseState& rep = graph[classes[c][0]];
            if (rep.final_weight != st.final_weight || rep.edges.size() != st.edges.size()) continue;
            bool same = true;
            for (size_t i = 0; i < st.edges.size() && same; ++i) {
              same = rep.edges[i].label == st.edges[i].label &&
                     rep.edges[i].weight == st.edges[i].weight &&
                     new_id[rep.edges[i].target] == new_id[st.edges[i].target];
            }
            if (same) {
              classes[c].push_back(s);
              placed = true;
            }
          }
          if (!placed) classes.push_back(Class{s});
        }
      }
    }
    const double class_ms = ms_since(layer_timer);
    const Clock::time_point group_clock = Clock::now();

    // Single-class shortcut: the class's representative is copied.
    if (pipeline && options.single_class && h > 0 && classes.size() == 1) {
      const SparseState& rep = graph[classes[0][0]];
      cells += pool.positions(rep.final_weight);
      for (const SparseEdge& e : rep.edges) cells += pool.positions(e.weight);
      if (cells > kCellBudget) return std::nullopt;
      SparseState out;
      out.final_weight = rep.final_weight;
      for (const SparseEdge& e : rep.edges) out.edges.push_back(SparseEdge{e.label, new_id[e.target], e.weight});
      const auto id = static_cast<uint32_t>(output.size());
      output.push_back(std::move(out));
      for (uint32_t s : classes[0]) new_id[s] = id;
      continue;
    }

    std::vector<Group> groups;
    Regions regions;
    absl::flat_hash_map<std::pair<uint32_t, uint32_t>, std::optional<uint32_t>> compat;
    if (h == 0) {
      for (const Class& c : classes) {
        if (pool.overflowed()) return std::nullopt;
        Group g;
        g.states = c;
        groups.push_back(std::move(g));
      }
    } else {
      for (const Class& c : classes) {
        if (pool.overflowed()) return std::nullopt;
        if (!options.reuse_scratch) {
          row_pairs = {};
          tsid_list = {};
          edge_targets = {};
          pending = {};
          general = {};
        }
        row_pairs.clear();
        tsid_list.clear();
        edge_targets.clear();
        const SparseState& rep = graph[c[0]];
        if (rep.final_weight != kEmptyWeight) row_pairs.emplace_back(kFinalLabel, rep.final_weight);
        for (const SparseEdge& e : rep.edges) row_pairs.emplace_back(e.label, e.weight);

        // Slices: per tsid, the (label, token set) pairs of the representative.
        bool region_path = !row_pairs.empty();
        for (size_t p = 1; p < row_pairs.size() && region_path; ++p) {
          region_path = same_bounds(pool.runs(row_pairs[p].second), pool.runs(row_pairs[0].second));
        }
        if (region_path) {
          const size_t run_count = pool.runs(row_pairs[0].second).size();
          for (size_t r = 0; r < run_count; ++r) {
            const Run run = pool.runs(row_pairs[0].second)[r];
            cells += uint64_t{row_pairs.size()} * (uint64_t{run.end} - run.start + 1);
            if (cells > kCellBudget) return std::nullopt;
            Regions::MemberList members;
            for (const auto& [label, w] : row_pairs) members.emplace_back(label, pool.runs(w)[r].tokens);
            const uint32_t slice = regions.intern(std::move(members), pool);
            for (uint64_t t = run.start; t <= run.end; ++t) tsid_list.emplace_back(t, slice);
          }
        } else {
          general.clear();
          for (const auto& [label, w] : row_pairs) {
            for (const Run& run : pool.runs(w)) {
              cells += uint64_t{run.end} - run.start + 1;
              if (cells > kCellBudget) return std::nullopt;
              for (uint64_t t = run.start; t <= run.end; ++t) {
                general.emplace_back(static_cast<uint32_t>(t), label, run.tokens);
              }
            }
          }
          std::stable_sort(general.begin(), general.end(), [](const auto& a, const auto& b) {
            return std::get<0>(a) < std::get<0>(b);
          });
          for (size_t p = 0; p < general.size();) {
            const uint32_t t = std::get<0>(general[p]);
            Regions::MemberList members;
            for (; p < general.size() && std::get<0>(general[p]) == t; ++p) {
              members.emplace_back(std::get<1>(general[p]), std::get<2>(general[p]));
            }
            tsid_list.emplace_back(t, regions.intern(std::move(members), pool));
          }
        }
        for (const SparseEdge& e : rep.edges) {
          edge_targets.emplace_back(static_cast<uint64_t>(static_cast<int64_t>(e.label)), new_id[e.target]);
        }

        // First fit over the groups in creation order.
        bool placed = false;
        for (Group& g : groups) {
          bool fits = true;
          for (const auto& [label, target] : edge_targets) {
            const auto have = g.label_targets.get(label);
            if (have && *have != target) {
              fits = false;
              break;
            }
          }
          if (!fits) continue;
          pending.clear();
          for (const auto& [t, s] : tsid_list) {
            const auto have = g.tsid_slices.get(t);
            if (!have || *have == s) {
              pending.emplace_back(t, s);
              continue;
            }
            const std::pair<uint32_t, uint32_t> k = std::minmax(*have, static_cast<uint32_t>(s));
            std::optional<uint32_t> merged;
            if (auto it = compat.find(k); it != compat.end()) {
              merged = it->second;
            } else {
              merged = merge_slices(k.first, k.second, regions, pool);
              if (compat.size() < kCompatMemoCap) compat.emplace(k, merged);
            }
            if (!merged) {
              fits = false;
              break;
            }
            pending.emplace_back(t, *merged);
          }
          if (!fits) continue;
          g.states.insert(g.states.end(), c.begin(), c.end());
          g.label_targets.extend(edge_targets);
          g.tsid_slices.extend(pending);
          placed = true;
          break;
        }
        if (!placed) {
          const uint64_t count = groups.size() + 1;
          const auto too_many = [&](uint64_t slots) {
            return slots != 0 && count > kDenseSlotBudget / slots;
          };
          if (tsid_dense && too_many(uint64_t{max_tsid} + 1)) return std::nullopt;
          if (label_dense && too_many(static_cast<uint64_t>(max_label) + 1)) return std::nullopt;
          Group g;
          g.label_targets = RowMap::from_entries(label_dense, label_dense ? size_t(max_label) + 1 : 0,
                                                 edge_targets);
          g.tsid_slices =
              RowMap::from_entries(tsid_dense, tsid_dense ? size_t{max_tsid} + 1 : 0, tsid_list);
          g.states = c;
          groups.push_back(std::move(g));
        }
      }
    }
    const double group_ms = ms_since(group_clock);
    const Clock::time_point rebuild_clock = Clock::now();

    // Rebuild: one output state per group.
    for (const Group& g : groups) {
      const auto id = static_cast<uint32_t>(output.size());
      SparseState out;
      if (h == 0) {
        std::vector<uint32_t> finals;
        for (uint32_t s : g.states) finals.push_back(graph[s].final_weight);
        out.final_weight = union_of(pool, finals);
      } else {
        std::map<int32_t, RunList> lists;
        for (const auto& [t, s] : g.tsid_slices.sorted_entries()) {
          for (const auto& [label, tokens] : regions.record(s).members) {
            PoolCore::emit(lists[label], static_cast<uint32_t>(t), static_cast<uint32_t>(t), tokens);
          }
        }
        for (auto& [label, runs] : lists) {
          if (label == kFinalLabel) {
            out.final_weight = pool.intern(std::move(runs));
            continue;
          }
          const auto target = g.label_targets.get(static_cast<uint64_t>(static_cast<int64_t>(label)));
          ZORVANE_ASSERT(target.has_value(), "native minimiser: label {} has no target", label);
          out.edges.push_back(SparseEdge{label, *target, pool.intern(std::move(runs))});
        }
      }
      output.push_back(std::move(out));
      for (uint32_t s : g.states) new_id[s] = id;
    }
    if (profile) {
      std::fputs(fmt::format("MIN height={} candidates={} groups={} class_ms={:.3f} group_ms={:.3f} "
                             "rebuild_ms={:.3f} total_ms={:.3f}\n",
                             h, layer.size(), groups.size(), class_ms, group_ms,
                             ms_since(rebuild_clock), ms_since(layer_timer))
                     .c_str(),
                 stderr);
    }
  }
  if (profile) {
    std::fputs(fmt::format("MIN afterpush_ms={:.3f} total_ms={:.3f}\n", ms_since(phase_timer),
                           ms_since(call_timer))
                   .c_str(),
               stderr);
  }
  return std::make_pair(std::move(output), new_id[0]);
}

}  // namespace zorvane::terminal_dwa::l2p::native_detail

namespace zorvane::terminal_dwa::l2p::native_pipeline {

std::optional<std::pair<SparseGraph, uint32_t>> minimize_sparse_graph_policy(
    SparseGraph graph, Pool& pool, std::optional<uint32_t> leaf_state, bool single_class) {
  native_detail::MinimizeOptions options;
  options.reuse_scratch = util::switches::boundary_native_min_scratch();
  options.leaf_state = leaf_state;
  options.single_class = single_class;
  return native_detail::minimize_sparse(std::move(graph), pool, options);
}

}  // namespace zorvane::terminal_dwa::l2p::native_pipeline

namespace zorvane::terminal_dwa::l2p::native_boundary {

std::optional<std::pair<SparseGraph, uint32_t>> minimize_sparse_graph(SparseGraph graph, Pool& pool) {
  return native_detail::minimize_sparse(std::move(graph), pool, native_detail::MinimizeOptions{});
}

}  // namespace zorvane::terminal_dwa::l2p::native_boundary
