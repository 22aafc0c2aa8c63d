#include "zorvane/compiler/possible_matches/driver/interval_trie_collector.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "zorvane/compiler/dynamic_road/ordered_vocab.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler::constraint_possible_matches {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Read-only data of one collection.
struct Walk {
  const IntervalTrieInputs* in = nullptr;
  SegmentTables tables;
  std::vector<uint32_t> state_set_ids;
  std::vector<std::pair<uint64_t, uint64_t>> state_masks;
  uint64_t parallel_min = 512;
  uint64_t dense_min = 0;
  bool timed = false;
};

// What a recursion carries besides the read-only data.
struct Context {
  TerminalSetInterner interner;
  absl::flat_hash_map<std::vector<uint8_t>, uint32_t> segment_index;
  std::vector<SegmentOutcomeCache> caches;
  uint32_t terminal_stamp = 0;
  std::vector<uint32_t> terminal_stamps;
  uint32_t state_stamp = 0;
  std::vector<uint32_t> state_stamps;
  std::vector<uint32_t> state_positions;
  std::unique_ptr<SerialSegmentVectorCache> vector_cache;
  BuildTimings timings;
  // Tree level of the node being built (counted across worker contexts,
  // which may run on the caller's stack).
  uint32_t depth = 0;

  Context(const Walk& w, TerminalSetInterner base)
      : interner(std::move(base)),
        terminal_stamps(w.in->num_terminals, 0),
        state_stamps(w.in->num_states, 0),
        state_positions(w.in->num_states, 0) {}
};

struct ChildPendingData {
  std::vector<uint32_t> parent_to_child;
  std::vector<uint32_t> child_active;
  const vocab::VocabPrefixTreeNode* child = nullptr;
  SharedOutcomes outcomes;
  std::vector<TokenRange> reachable;
  uint32_t child_id = 0;
  bool child_id_known = false;
};

struct ChildBuildData {
  std::vector<uint32_t> parent_to_class;
  NodeClasses classes;
  SharedOutcomes outcomes;
  std::vector<TokenRange> reachable;
};

std::vector<TokenRange> reachable_ranges(const vocab::VocabPrefixTreeNode& node) {
  std::vector<TokenRange> out;
  for (const auto& r : node.reachable_token_ids.ranges()) {
    out.emplace_back(static_cast<uint32_t>(r.lo), static_cast<uint32_t>(r.hi));
  }
  std::sort(out.begin(), out.end());
  size_t kept = 0;
  for (const auto& r : out) {
    if (kept > 0) {
      auto& last = out[kept - 1];
      const uint32_t reach = last.second == kNone ? kNone : last.second + 1;
      if (r.first <= reach) {
        last.second = std::max(last.second, r.second);
        continue;
      }
    }
    out[kept++] = r;
  }
  out.resize(kept);
  return out;
}

NodeClasses build_node(const vocab::VocabPrefixTreeNode& node, const std::vector<uint32_t>& active, Context& ctx,
                       const Walk& w, uint32_t depth_budget, std::optional<uint32_t> active_id);

void project(const ChildPendingData& p, const NodeClasses& child, std::vector<uint32_t>& parent_to_class) {
  parent_to_class.resize(p.parent_to_child.size());
  for (size_t i = 0; i < p.parent_to_child.size(); ++i) {
    const uint32_t pos = p.parent_to_child[i];
    parent_to_class[i] = pos == kNone ? kNone : child.state_classes[pos];
  }
}

ChildBuildData build_child_serial(ChildPendingData& p, Context& ctx, const Walk& w, uint32_t depth_budget) {
  ChildBuildData out;
  out.outcomes = p.outcomes;
  out.reachable = std::move(p.reachable);
  ++ctx.timings.serial_children_built;
  if (p.child_active.empty()) {
    ++ctx.timings.serial_empty_children;
    out.parent_to_class.assign(p.parent_to_child.size(), kNone);
    return out;
  }
  const auto t0 = w.timed ? Clock::now() : Clock::time_point{};
  out.classes = build_node(*p.child, p.child_active, ctx, w, depth_budget == 0 ? 0 : depth_budget - 1,
                           p.child_id_known ? std::optional<uint32_t>(p.child_id) : std::nullopt);
  if (w.timed) ctx.timings.recursive_ms += ms_since(t0);
  const auto t1 = w.timed ? Clock::now() : Clock::time_point{};
  project(p, out.classes, out.parent_to_class);
  if (w.timed) ctx.timings.serial_child_class_project_ms += ms_since(t1);
  return out;
}

ChildBuildData build_child_in_worker(ChildPendingData& p, const TerminalSetInterner& parent_interner,
                                     uint32_t parent_depth, const Walk& w, BuildTimings& timings) {
  ChildBuildData out;
  out.outcomes = p.outcomes;
  out.reachable = std::move(p.reachable);
  ++timings.parallel_children_built;
  if (p.child_active.empty()) {
    ++timings.parallel_empty_children;
    out.parent_to_class.assign(p.parent_to_child.size(), kNone);
    return out;
  }
  auto t0 = w.timed ? Clock::now() : Clock::time_point{};
  TerminalSetInterner cloned = parent_interner;
  if (w.timed) timings.parallel_terminal_sets_clone_ms += ms_since(t0);
  t0 = w.timed ? Clock::now() : Clock::time_point{};
  Context ctx(w, std::move(cloned));
  ctx.depth = parent_depth;
  ctx.vector_cache = std::make_unique<SerialSegmentVectorCache>();
  if (w.timed) timings.parallel_stamp_alloc_ms += ms_since(t0);
  uint64_t h = 0;
  for (uint32_t s : p.child_active) h = state_hash_step(h, s);
  const uint32_t id = ctx.vector_cache->lists.intern_with_state_hash(p.child_active, h);
  t0 = w.timed ? Clock::now() : Clock::time_point{};
  out.classes = build_node(*p.child, p.child_active, ctx, w, 0, id);
  if (w.timed) ctx.timings.recursive_ms += ms_since(t0);
  t0 = w.timed ? Clock::now() : Clock::time_point{};
  project(p, out.classes, out.parent_to_class);
  if (w.timed) ctx.timings.parallel_child_class_project_ms += ms_since(t0);
  timings.add(ctx.timings);
  return out;
}

// Classes of the positions of one node: equal signatures share a class,
// numbered by the first position that has the signature.
std::vector<uint32_t> classify_positions(const vocab::VocabPrefixTreeNode& node, const std::vector<uint32_t>& active,
                                         const std::vector<ChildBuildData>& children, Context& ctx, const Walk& w,
                                         std::vector<uint32_t>& representatives) {
  const size_t n = active.size();
  const size_t k = children.size();
  BuildTimings& c = ctx.timings;
  ++c.signature_nodes;
  c.signature_rows += n;
  c.signature_child_pairs += k * n;
  std::vector<uint32_t> classes(n, kNone);
  if (n == 0) return classes;
  auto own = [&](size_t i) { return node.has_token ? w.state_set_ids[active[i]] : 0u; };
  bool sparse = false;
  if (k * n >= 4096 && k >= 5) {
    const auto t0 = w.timed ? Clock::now() : Clock::time_point{};
    uint64_t nondefault = 0;
    for (const auto& ch : children) {
      for (size_t i = 0; i < n; ++i) {
        if (ch.parent_to_class[i] != kNone || (*ch.outcomes)[i].terminals != 0) ++nondefault;
      }
    }
    if (w.timed) c.nondefault_build_ms += ms_since(t0);
    if (4 * nondefault < k * n) {
      sparse = true;
      ++c.sparse_signature_nodes;
      c.sparse_signature_pairs += nondefault;
      c.nondefault_rows_built += nondefault;
    }
  }
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> seen;
  std::vector<uint32_t> signature;
  for (size_t i = 0; i < n; ++i) {
    signature.clear();
    signature.push_back(own(i));
    for (size_t j = 0; j < k; ++j) {
      const uint32_t terms = (*children[j].outcomes)[i].terminals;
      const uint32_t cls = children[j].parent_to_class[i];
      if (sparse) {
        if (cls == kNone && terms == 0) continue;
        signature.push_back(static_cast<uint32_t>(j));
      }
      signature.push_back(terms);
      signature.push_back(cls);
    }
    auto [it, inserted] = seen.try_emplace(signature, static_cast<uint32_t>(representatives.size()));
    if (inserted) {
      representatives.push_back(static_cast<uint32_t>(i));
    } else {
      ++c.signature_bucket_probes;
    }
    classes[i] = it->second;
  }
  return classes;
}

NodeClasses build_node(const vocab::VocabPrefixTreeNode& node, const std::vector<uint32_t>& active, Context& ctx,
                       const Walk& w, uint32_t depth_budget, std::optional<uint32_t> active_id) {
  const IntervalTrieInputs& in = *w.in;
  BuildTimings& c = ctx.timings;
  const size_t n = active.size();
  check_trie_walk_depth(++ctx.depth);
  struct LeaveLevel {
    uint32_t& depth;
    ~LeaveLevel() { --depth; }
  } leave{ctx.depth};
  ++c.nodes_built;
  c.active_state_rows += n;
  c.max_active_states = std::max<uint64_t>(c.max_active_states, n);

  std::vector<ChildPendingData> pending;
  pending.reserve(node.children.size());
  const size_t parent_length = node.prefix.size();
  SegmentScratch scratch{&ctx.interner, &ctx.terminal_stamps, &ctx.terminal_stamp, &c, w.timed};
  uint64_t child_rows = 0;
  for (const vocab::VocabPrefixTreeNode& child : node.children) {
    ZORVANE_ASSERT(child.prefix.size() > parent_length, "prefix-tree child is not longer than its parent");
    const std::span<const uint8_t> segment(child.prefix.data() + parent_length, child.prefix.size() - parent_length);
    auto [seg_it, seg_new] =
        ctx.segment_index.try_emplace(std::vector<uint8_t>(segment.begin(), segment.end()),
                                      static_cast<uint32_t>(ctx.caches.size()));
    if (seg_new) ctx.caches.emplace_back();
    const uint32_t seg = seg_it->second;

    ChildPendingData p;
    p.child = &child;
    if (ctx.vector_cache && active_id.has_value()) {
      auto key = std::pair(seg, *active_id);
      if (auto hit = ctx.vector_cache->vectors.find(key); hit != ctx.vector_cache->vectors.end()) {
        ++c.segment_vector_cache_hits;
        c.segment_vector_cached_states += n;
        p.outcomes = hit->second;
      } else {
        p.outcomes = std::make_shared<const std::vector<SegmentOutcome>>(segment_outcomes_for_states(
            ctx.caches[seg], active, segment, w.tables, scratch, w.dense_min, false));
        ctx.vector_cache->vectors.emplace(key, p.outcomes);
        ++c.segment_vector_cache_misses;
      }
    } else {
      p.outcomes = std::make_shared<const std::vector<SegmentOutcome>>(segment_outcomes_for_states(
          ctx.caches[seg], active, segment, w.tables, scratch, w.dense_min, true));
    }

    const auto t0 = w.timed ? Clock::now() : Clock::time_point{};
    const lexer::U8Set subtree = lexer::U8Set::from_words(child.subtree_bytes);
    p.parent_to_child.assign(n, kNone);
    if (subtree.is_empty()) {
      ++c.empty_subtree_edges;
      c.empty_subtree_rows_skipped += n;
    } else {
      if (++ctx.state_stamp == 0) {
        std::fill(ctx.state_stamps.begin(), ctx.state_stamps.end(), 0);
        ctx.state_stamp = 1;
      }
      uint64_t h = 0;
      for (size_t i = 0; i < n; ++i) {
        const SegmentOutcome& o = (*p.outcomes)[i];
        if (o.alive == 0) continue;
        ZORVANE_ASSERT(o.state < in.num_states, "possible-match state {} beyond the state tables", o.state);
        if (((*in.skip_flags)[o.state] & 1) != 0) continue;
        if (subtree.is_subset((*in.unchanged_bytes)[o.state])) continue;
        uint32_t s = o.state;
        if (in.canonical_map != nullptr && s < in.canonical_map->size()) s = (*in.canonical_map)[s];
        ZORVANE_ASSERT(s < in.num_states, "canonical possible-match state {} beyond the state tables", s);
        if (ctx.state_stamps[s] != ctx.state_stamp) {
          ctx.state_stamps[s] = ctx.state_stamp;
          ctx.state_positions[s] = static_cast<uint32_t>(p.child_active.size());
          p.child_active.push_back(s);
          h = state_hash_step(h, s);
        }
        p.parent_to_child[i] = ctx.state_positions[s];
      }
      if (ctx.vector_cache && !p.child_active.empty()) {
        p.child_id = ctx.vector_cache->lists.intern_with_state_hash(p.child_active, h);
        p.child_id_known = true;
      }
    }
    if (w.timed) c.child_active_ms += ms_since(t0);
    const auto t1 = w.timed ? Clock::now() : Clock::time_point{};
    p.reachable = reachable_ranges(child);
    if (w.timed) c.reachable_interval_ms += ms_since(t1);
    child_rows += p.child_active.size();
    pending.push_back(std::move(p));
  }
  c.child_edges += pending.size();
  c.max_children_per_node = std::max<uint64_t>(c.max_children_per_node, pending.size());
  c.child_active_state_rows += child_rows;

  std::vector<ChildBuildData> built(pending.size());
  const bool parallel = tbb::this_task_arena::max_concurrency() >= 2 && depth_budget != 0 && pending.size() > 3 &&
                        n >= w.parallel_min;
  if (parallel) {
    std::vector<BuildTimings> worker_timings(pending.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, pending.size()), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t j = r.begin(); j != r.end(); ++j) {
        built[j] = build_child_in_worker(pending[j], ctx.interner, ctx.depth, w, worker_timings[j]);
      }
    });
    for (const auto& t : worker_timings) c.add(t);
  } else {
    for (size_t j = 0; j < pending.size(); ++j) built[j] = build_child_serial(pending[j], ctx, w, depth_budget);
  }

  const auto t2 = w.timed ? Clock::now() : Clock::time_point{};
  std::vector<uint32_t> representatives;
  NodeClasses out;
  out.state_classes = classify_positions(node, active, built, ctx, w, representatives);
  if (w.timed) c.signature_hash_ms += ms_since(t2);
  c.classes_built += representatives.size();

  const auto t3 = w.timed ? Clock::now() : Clock::time_point{};
  out.class_maps.reserve(representatives.size());
  for (uint32_t r : representatives) {
    IntervalMapBuilder builder;
    if (node.has_token) {
      const auto pos = static_cast<uint32_t>(node.token_id);
      const TokenRange own[1] = {{pos, pos}};
      builder.append_ranges(ctx.interner.set(w.state_set_ids[active[r]]), own);
    }
    for (const ChildBuildData& ch : built) {
      builder.append_ranges(ctx.interner.set((*ch.outcomes)[r].terminals), ch.reachable);
      const uint32_t cls = ch.parent_to_class[r];
      if (cls != kNone) {
        for (const TerminalRangeGroup& g : *ch.classes.class_maps[cls]) builder.append_ranges(g.terminals, g.ranges);
      }
    }
    out.class_maps.push_back(std::make_shared<const IntervalMap>(std::move(builder).finish()));
  }
  if (w.timed) c.map_materialize_ms += ms_since(t3);
  return out;
}

void print_timings(const BuildTimings& t) {
  std::string line = fmt::format(
      "[zorvane/profile][trie_build_interval_timings] segment_table_ms={:.3} signature_hash_ms={:.3} "
      "map_materialize_ms={:.3} child_active_ms={:.3} recursive_ms={:.3} reachable_interval_ms={:.3} "
      "child_precompute_ms={:.3} nondefault_build_ms={:.3} parallel_terminal_sets_clone_ms={:.3} "
      "parallel_segment_cache_init_ms={:.3} parallel_stamp_alloc_ms={:.3} parallel_child_class_project_ms={:.3} "
      "serial_child_class_project_ms={:.3} ",
      t.segment_table_ms, t.signature_hash_ms, t.map_materialize_ms, t.child_active_ms, t.recursive_ms,
      t.reachable_interval_ms, t.child_precompute_ms, t.nondefault_build_ms, t.parallel_terminal_sets_clone_ms,
      t.parallel_segment_cache_init_ms, t.parallel_stamp_alloc_ms, t.parallel_child_class_project_ms,
      t.serial_child_class_project_ms);
  line += fmt::format(
      "parallel_children_built={} serial_children_built={} parallel_empty_children={} serial_empty_children={} "
      "classes_built={} nodes_built={} active_state_rows={} max_active_states={} child_edges={} "
      "max_children_per_node={} child_active_state_rows={} segment_calls={} segment_single_byte_calls={} "
      "segment_multi_byte_calls={} segment_states_requested={} segment_cache_hits={} segment_cache_misses={} "
      "segment_dense_promotions={} segment_vector_cache_hits={} segment_vector_cache_misses={} ",
      t.parallel_children_built, t.serial_children_built, t.parallel_empty_children, t.serial_empty_children,
      t.classes_built, t.nodes_built, t.active_state_rows, t.max_active_states, t.child_edges,
      t.max_children_per_node, t.child_active_state_rows, t.segment_calls, t.segment_single_byte_calls,
      t.segment_multi_byte_calls, t.segment_states_requested, t.segment_cache_hits, t.segment_cache_misses,
      t.segment_dense_promotions, t.segment_vector_cache_hits, t.segment_vector_cache_misses);
  line += fmt::format(
      "segment_vector_cached_states={} segment_dense_hits={} segment_dense_misses={} segment_sparse_hits={} "
      "segment_sparse_misses={} segment_bytes_scanned={} segment_terminal_iters={} segment_terminal_pushes={} "
      "segment_mask_accumulations={} signature_nodes={} signature_rows={} signature_child_pairs={} "
      "signature_bucket_probes={} nondefault_rows_built={} sparse_signature_nodes={} sparse_signature_pairs={} "
      "empty_subtree_edges={} empty_subtree_rows_skipped={}\n",
      t.segment_vector_cached_states, t.segment_dense_hits, t.segment_dense_misses, t.segment_sparse_hits,
      t.segment_sparse_misses, t.segment_bytes_scanned, t.segment_terminal_iters, t.segment_terminal_pushes,
      t.segment_mask_accumulations, t.signature_nodes, t.signature_rows, t.signature_child_pairs,
      t.signature_bucket_probes, t.nondefault_rows_built, t.sparse_signature_nodes, t.sparse_signature_pairs,
      t.empty_subtree_edges, t.empty_subtree_rows_skipped);
  std::fputs(line.c_str(), stderr);
}

}  // namespace

IntervalTrieCollection collect_possible_matches_interval_trie_class_build_precomputed(
    const IntervalTrieInputs& in) {
  ZORVANE_ASSERT(in.root != nullptr && in.state_terminals != nullptr && in.skip_flags != nullptr &&
                     in.columns != nullptr && in.unchanged_bytes != nullptr,
                 "interval-trie collector inputs missing");
  ZORVANE_ASSERT(in.state_terminals->size() >= in.num_states && in.skip_flags->size() >= in.num_states &&
                     in.unchanged_bytes->size() >= in.num_states,
                 "interval-trie collector tables shorter than the {} states", in.num_states);
  for (const auto& column : *in.columns) {
    ZORVANE_ASSERT(column.size() >= in.num_states, "interval-trie transition column shorter than the {} states",
                   in.num_states);
  }
  Walk w;
  w.in = &in;
  TerminalSetInterner interner;
  interner.intern_vec({});
  w.state_set_ids.resize(in.num_states);
  const bool masks = in.num_terminals <= 128;
  if (masks) w.state_masks.resize(in.num_states);
  for (uint32_t s = 0; s < in.num_states; ++s) {
    const auto& terms = (*in.state_terminals)[s];
    if (masks) {
      uint64_t lo = 0, hi = 0;
      for (uint32_t t : terms) {
        ZORVANE_ASSERT(t < in.num_terminals, "terminal {} beyond the {} terminals", t, in.num_terminals);
        if (t < 64) {
          lo |= uint64_t{1} << t;
        } else {
          hi |= uint64_t{1} << (t - 64);
        }
      }
      w.state_masks[s] = {lo, hi};
      w.state_set_ids[s] = interner.intern_mask(lo, hi);
    } else {
      w.state_set_ids[s] = interner.intern_vec(terms);
    }
  }
  w.tables.state_terminals = in.state_terminals;
  w.tables.state_masks = masks ? &w.state_masks : nullptr;
  w.tables.columns = in.columns;
  w.tables.state_terminal_set_ids = &w.state_set_ids;
  w.tables.num_states = in.num_states;

  const auto depth_value = util::switches::pm_root_parallel_depth();
  const uint32_t depth_budget = depth_value.has_value() && *depth_value <= 255 ? static_cast<uint32_t>(*depth_value) : 2;
  // Unsigned decimals with an optional '+', untrimmed; anything else keeps
  // the default.
  w.parallel_min = util::switches::pm_parallel_min_active_states().value_or(512);
  w.dense_min = util::switches::pm_dense_segment_cache_min_entries().value_or(0);
  const bool summary = pm_profile::profile_summary_enabled();
  w.timed = summary;
  if (summary) {
    std::fputs(fmt::format("[zorvane/profile][trie_build_interval] root_parallel_children={} parallel_depth={} "
                           "parallel_min_active_states={} dense_segment_cache_min_entries={}\n",
                           in.root->children.size(), depth_budget, w.parallel_min, w.dense_min)
                   .c_str(),
               stderr);
  }
  const auto start = Clock::now();
  Context ctx(w, std::move(interner));
  std::vector<uint32_t> root(in.root_states.begin(), in.root_states.end());
  std::optional<uint32_t> root_id;
  const bool pooled = tbb::this_task_arena::max_concurrency() > 1 && depth_budget != 0;
  if (!pooled && !util::switches::disable_pm_segment_vector_cache()) {
    ctx.vector_cache = std::make_unique<SerialSegmentVectorCache>();
    uint64_t h = 0;
    for (uint32_t s : root) h = state_hash_step(h, s);
    root_id = ctx.vector_cache->lists.intern_with_state_hash(root, h);
  }
  NodeClasses top = build_node(*in.root, root, ctx, w, depth_budget, root_id);
  if (summary) print_timings(ctx.timings);

  IntervalTrieCollection out;
  out.classes.state_classes.assign(in.num_states, kNone);
  for (size_t j = 0; j < root.size(); ++j) {
    if (top.state_classes[j] != kNone && root[j] < in.num_states) {
      out.classes.state_classes[root[j]] = top.state_classes[j];
    }
  }
  out.class_count = static_cast<uint32_t>(top.class_maps.size());
  out.classes.class_maps = std::move(top.class_maps);
  out.elapsed_ms = ms_since(start);
  return out;
}

}  // namespace zorvane::compiler::constraint_possible_matches
