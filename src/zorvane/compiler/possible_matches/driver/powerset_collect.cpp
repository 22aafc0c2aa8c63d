#include "zorvane/compiler/possible_matches/driver/powerset_collect.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <set>
#include <map>

#include "zorvane/compiler/possible_matches/driver/interval_trie_collector.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler::constraint_possible_matches {

void normalize_token_ranges(std::vector<std::pair<uint32_t, uint32_t>>& ranges);

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Unset: on. Trimmed empty, "1" or "true" in any case: on; anything else off.
bool on_unless_other_word(const std::optional<std::string>& value) {
  if (!value.has_value()) return true;
  std::string v = *value;
  const auto first = v.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return true;
  v = v.substr(first, v.find_last_not_of(" \t\n\r\f\v") - first + 1);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "true";
}

bool profile_enabled() { return util::switches::profile_compile() || util::switches::profile_compile_summary(); }

std::map<uint32_t, std::vector<TokenRange>> expand_map(const IntervalMap& map) {
  std::map<uint32_t, std::vector<TokenRange>> out;
  for (const TerminalRangeGroup& g : map) {
    for (uint32_t t : g.terminals) out[t].insert(out[t].end(), g.ranges.begin(), g.ranges.end());
  }
  for (auto& [t, ranges] : out) normalize_token_ranges(ranges);
  return out;
}

bool contains(const std::vector<TokenRange>& ranges, uint32_t p) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const TokenRange& r) { return r.first <= p && p <= r.second; });
}

NodeClasses interval_road(const PossibleMatchPowersetView& view, const std::vector<uint32_t>& roots,
                          const lexer::Tokenizer& tokenizer, const vocab::VocabPrefixTreeNode& tree) {
  IntervalTrieInputs in;
  in.root = &tree;
  in.root_states = roots;
  in.canonical_map = &view.canonical;
  in.num_states = view.num_view_states();
  in.num_terminals = tokenizer.num_terminals();
  in.state_terminals = &view.terminals;
  in.skip_flags = &view.skip;
  in.columns = &view.columns;
  in.unchanged_bytes = &view.unchanged_bytes;
  return collect_possible_matches_interval_trie_class_build_precomputed(in).classes;
}

void strict_reference_check(const PossibleMatchPowersetView& view, const std::vector<uint32_t>& roots,
                            const NodeClasses& batched, const lexer::Tokenizer& tokenizer,
                            const OrderedVocabTrieArtifacts& artifacts) {
  const auto t0 = Clock::now();
  const NodeClasses reference = interval_road(view, roots, tokenizer, artifacts.prefix_tree->root);
  for (uint32_t r : roots) {
    const uint32_t a = batched.state_classes[r];
    const uint32_t e = reference.state_classes[r];
    ZORVANE_ASSERT(a != kNone && e != kNone, "powerset possible-match class missing for view state {}", r);
    auto actual = expand_map(*batched.class_maps[a]);
    auto expected = expand_map(*reference.class_maps[e]);
    if (actual == expected) continue;
    std::set<uint32_t> terminals;
    for (const auto& [t, x] : actual) terminals.insert(t);
    for (const auto& [t, x] : expected) terminals.insert(t);
    for (uint32_t t : terminals) {
      const auto& x = actual[t];
      const auto& y = expected[t];
      if (x == y) continue;
      uint32_t top = 0;
      for (const auto& range : x) top = std::max(top, range.second);
      for (const auto& range : y) top = std::max(top, range.second);
      uint32_t p = 0;
      for (;; ++p) {
        if (contains(x, p) != contains(y, p) || p == top) break;
      }
      std::vector<uint32_t> bytes;
      if (p < artifacts.ordered_vocab->token_bytes.size()) {
        for (uint8_t b : artifacts.ordered_vocab->token_bytes[p]) bytes.push_back(b);
      }
      std::fputs(fmt::format("[zorvane/profile][pm_powerset_batched_mismatch] state={} terminal={} token={} actual={} "
                             "expected={} bytes=[{}] actual_ranges={} expected_ranges={}\n",
                             r, t, p, contains(x, p), contains(y, p), fmt::join(bytes, ", "), x.size(), y.size())
                     .c_str(),
                 stderr);
      break;
    }
    invariant::fail_internal_invariant(
        fmt::format("powerset batched-demand possible matches differ at view state {}", r));
  }
  std::fputs(fmt::format("[zorvane/profile][pm_powerset_batched_strict_reference] states={} differs=false "
                         "compare_ms={:.3}\n",
                         roots.size(), ms_since(t0))
                 .c_str(),
             stderr);
}

NodeClasses batched_road(const PossibleMatchPowersetView& view, const std::vector<uint32_t>& roots,
                         const DelayedTerminalDemand& demand, const lexer::Tokenizer& tokenizer,
                         const OrderedVocabTrieArtifacts& artifacts) {
  std::vector<uint32_t> demanded;
  for (uint64_t t : demand.demanded.iter()) demanded.push_back(static_cast<uint32_t>(t));
  const auto n = static_cast<uint32_t>(demanded.size());
  std::vector<Mask128> bit_of(tokenizer.num_terminals());
  for (uint32_t i = 0; i < n; ++i) {
    if (i < 64) {
      bit_of[demanded[i]].lo = uint64_t{1} << i;
    } else {
      bit_of[demanded[i]].hi = uint64_t{1} << (i - 64);
    }
  }
  const uint32_t views = view.num_view_states();
  std::vector<Mask128> matched(views);
  for (uint32_t v = 0; v < views; ++v) {
    for (uint32_t t : view.terminals[v]) matched[v] = matched[v] | bit_of[t];
  }
  const bool prune = on_unless_other_word(util::switches::pm_powerset_future_demand_prune());
  const auto f0 = Clock::now();
  std::vector<Mask128> future;
  if (prune) {
    std::vector<std::vector<uint32_t>> preds(views);
    for (const auto& column : view.columns) {
      for (uint32_t v = 0; v < views; ++v) {
        if (column[v] != kNone) preds[column[v]].push_back(v);
      }
    }
    for (uint32_t v = 0; v < views; ++v) {
      if (view.canonical[v] != kNone) preds[view.canonical[v]].push_back(v);
    }
    for (auto& list : preds) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    future = matched;
    std::deque<uint32_t> queue;
    std::vector<uint8_t> queued(views, 0);
    for (uint32_t v = 0; v < views; ++v) {
      if (!future[v].empty()) {
        queue.push_back(v);
        queued[v] = 1;
      }
    }
    while (!queue.empty()) {
      const uint32_t v = queue.front();
      queue.pop_front();
      queued[v] = 0;
      for (uint32_t p : preds[v]) {
        if (!future[v].without(future[p]).empty()) {
          future[p] = future[p] | future[v];
          if (queued[p] == 0) {
            queued[p] = 1;
            queue.push_back(p);
          }
        }
      }
    }
  }
  const double future_ms = ms_since(f0);

  BatchedDemandView bview;
  bview.columns = &view.columns;
  bview.matched = &matched;
  bview.skip = &view.skip;
  bview.unchanged_bytes = &view.unchanged_bytes;
  bview.future = prune ? &future : nullptr;
  bview.canonical = &view.canonical;
  std::vector<RangeList> cells(roots.size() * n);
  const vocab::VocabPrefixTreeNode& tree = artifacts.prefix_tree->root;
  if (tree.has_token) {
    const auto e = static_cast<uint32_t>(tree.token_id);
    for (size_t j = 0; j < roots.size(); ++j) {
      for (uint32_t i = 0; i < n; ++i) {
        const Mask128 bit = i < 64 ? Mask128{uint64_t{1} << i, 0} : Mask128{0, uint64_t{1} << (i - 64)};
        if (!(matched[roots[j]] & bit).empty()) cells[j * n + i].emplace_back(e, e);
      }
    }
  }
  const Mask128 full = Mask128::low_bits(n);
  std::vector<BatchedDemandGroup> rows;
  for (size_t j = 0; j < roots.size(); ++j) rows.push_back({{static_cast<uint32_t>(j)}, full, roots[j]});
  BatchedDemandStats stats;
  BatchedGroupIndex index(views, n);
  const auto w0 = Clock::now();
  collect_batched_demand_node(tree, std::move(rows), bview, n, cells, stats, index);
  const double walk_ms = ms_since(w0);
  const auto c0 = Clock::now();
  NodeClasses out;
  out.state_classes.assign(views, kNone);
  std::map<IntervalMap, uint32_t> seen;
  for (size_t j = 0; j < roots.size(); ++j) {
    IntervalMap map = interval_map_from_batched_ranges(std::span(cells).subspan(j * n, n), demanded);
    auto [it, inserted] = seen.try_emplace(map, static_cast<uint32_t>(out.class_maps.size()));
    if (inserted) out.class_maps.push_back(std::make_shared<const IntervalMap>(std::move(map)));
    out.state_classes[roots[j]] = it->second;
  }
  const double class_ms = ms_since(c0);
  if (profile_enabled()) {
    std::fputs(fmt::format("[zorvane/profile][batched_demand_powerset_detail] nodes={} child_edges={} input_groups={} "
                           "output_groups={} group_merges={} transition_steps={} matched_events={} origin_updates={} "
                           "range_inserts={} future_prunes={} future_pruned_origins={} future_mask_ms={:.3} "
                           "append_ms={:.3} walk_ms={:.3} class_ms={:.3}\n",
                           stats.nodes, stats.child_edges, stats.input_groups, stats.output_groups, stats.group_merges,
                           stats.transition_steps, stats.matched_events, stats.origin_updates, stats.range_inserts,
                           stats.future_prunes, stats.future_pruned_origins, future_ms, stats.append_ms, walk_ms,
                           class_ms)
                   .c_str(),
               stderr);
  }
  if (util::switches::pm_powerset_batched_strict_reference()) {
    strict_reference_check(view, roots, out, tokenizer, artifacts);
  }
  return out;
}

}  // namespace

PossibleMatchPowersetView build_possible_match_powerset_view(const lexer::Tokenizer& tokenizer,
                                                             const DelayedTerminalDemand& demand,
                                                             const OrderedVocab& vocab,
                                                             const std::array<uint8_t, 256>* byte_classes) {
  PossibleMatchPowersetView view;
  std::array<bool, 256> present{};
  for (const auto& bytes : vocab.token_bytes) {
    for (uint8_t b : bytes) present[b] = true;
  }
  const auto v0 = Clock::now();
  const auto closures = tokenizer.all_singleton_epsilon_closures();
  possible_match_query_state_closures(0, tokenizer.num_states(), demand, *closures, view.tables, view.raw_to_view);
  if (byte_classes != nullptr) {
    std::array<std::vector<uint8_t>, 256> by_class;
    for (int b = 0; b < 256; ++b) {
      if (present[b]) by_class[(*byte_classes)[b]].push_back(static_cast<uint8_t>(b));
    }
    for (auto& list : by_class) {
      if (!list.empty()) view.byte_groups.emplace_back(list.front(), std::move(list));
    }
  } else {
    for (int b = 0; b < 256; ++b) {
      if (present[b]) view.byte_groups.emplace_back(static_cast<uint8_t>(b), std::vector<uint8_t>{static_cast<uint8_t>(b)});
    }
  }
  std::vector<uint32_t> stamps(tokenizer.num_states(), 0);
  uint32_t stamp = 0;
  for (uint32_t v = 0; v < view.tables.configs.size(); ++v) {
    const std::vector<uint32_t> config = view.tables.configs[v];
    std::vector<uint32_t> terms;
    std::vector<uint32_t> live;
    for (uint32_t s : config) {
      for (uint64_t t : tokenizer.matched_terminals_iter(s)) {
        if (demand.demanded.contains(t)) terms.push_back(static_cast<uint32_t>(t));
      }
      if (!tokenizer.is_end(s)) live.push_back(s);
    }
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    view.terminals.push_back(std::move(terms));
    view.skip.push_back(live.empty() ? 1 : 0);
    view.canonical.push_back(intern_possible_match_canonical_config(live, 0, view.tables).value_or(kNone));
    const bool closed = view.tables.closed[v] != 0;
    std::array<uint32_t, 256> row;
    row.fill(kNone);
    for (const auto& [rep, bytes] : view.byte_groups) {
      if (++stamp == 0) {
        std::fill(stamps.begin(), stamps.end(), 0);
        stamp = 1;
      }
      std::vector<uint32_t> next;
      for (uint32_t s : config) {
        const std::span<const uint32_t> sources =
            closed ? std::span<const uint32_t>(&s, 1) : (*closures)[s];
        for (uint32_t x : sources) {
          const uint32_t t = tokenizer.get_transition(x, rep);
          if (t == kNone) continue;
          for (uint32_t u : (*closures)[t]) {
            if (demand.relevant[u] != 0 && stamps[u] != stamp) {
              stamps[u] = stamp;
              next.push_back(u);
            }
          }
        }
      }
      std::sort(next.begin(), next.end());
      if (auto id = intern_possible_match_config(std::move(next), 1, view.tables); id.has_value()) {
        for (uint8_t b : bytes) row[b] = *id;
      }
    }
    lexer::U8Set unchanged;
    for (int b = 0; b < 256; ++b) {
      view.columns[b].push_back(row[b]);
      if (row[b] == v) unchanged.insert(static_cast<uint8_t>(b));
    }
    view.unchanged_bytes.push_back(unchanged);
  }
  view.view_build_ms = ms_since(v0);
  return view;
}

std::pair<NodeClasses, std::string> collect_nfa_powerset_possible_matches(
    const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand, const std::vector<uint32_t>& query_states,
    const OrderedVocabTrieArtifacts& artifacts, const std::array<uint8_t, 256>* byte_classes) {
  const PossibleMatchPowersetView view =
      build_possible_match_powerset_view(tokenizer, demand, *artifacts.ordered_vocab, byte_classes);
  std::vector<uint32_t> roots;
  for (uint32_t q : query_states) {
    ZORVANE_ASSERT(q < view.raw_to_view.size() && view.raw_to_view[q] != kNone,
                   "possible-match query state {} has no view state", q);
    roots.push_back(view.raw_to_view[q]);
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  const uint64_t demanded = demand.demanded.count_ones();
  const bool batched = on_unless_other_word(util::switches::pm_powerset_batched_demand()) &&
                       roots.size() <= util::switches::pm_powerset_batched_max_states().value_or(512) &&
                       // The batched walk carries the demanded terminals in 128-bit masks; wider
                       // demand goes to the interval-trie road, which has no such bound.
                       demanded >= 1 && demanded <= 128;
  NodeClasses by_view = batched ? batched_road(view, roots, demand, tokenizer, artifacts)
                                : interval_road(view, roots, tokenizer, artifacts.prefix_tree->root);
  NodeClasses out;
  out.state_classes.assign(tokenizer.num_states(), kNone);
  for (uint32_t q : query_states) out.state_classes[q] = by_view.state_classes[view.raw_to_view[q]];
  out.class_maps = std::move(by_view.class_maps);
  std::string name = batched ? "batched_demand" : "interval_classes";
  if (profile_enabled()) {
    std::fputs(fmt::format("[zorvane/profile][trie_build_nfa_powerset] raw_states={} view_states={} "
                           "root_view_states={} classes={} collector={} view_build_ms={:.3}\n",
                           query_states.size(), view.num_view_states(), roots.size(), out.class_maps.size(), name,
                           view.view_build_ms)
                   .c_str(),
               stderr);
  }
  return {std::move(out), std::move(name)};
}

}  // namespace zorvane::compiler::constraint_possible_matches
