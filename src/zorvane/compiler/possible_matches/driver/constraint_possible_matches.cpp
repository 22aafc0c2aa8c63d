#include "zorvane/compiler/possible_matches/driver/constraint_possible_matches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "zorvane/compiler/dynamic_road/runtime_dynamic_vocab.hpp"
#include "zorvane/compiler/possible_matches/driver/batched_demand.hpp"
#include "zorvane/compiler/possible_matches/driver/collector_choice.hpp"
#include "zorvane/compiler/possible_matches/driver/interval_trie_collector.hpp"
#include "zorvane/compiler/possible_matches/driver/pm_classes_weights.hpp"
#include "zorvane/compiler/possible_matches/driver/pm_vocab_equivalence.hpp"
#include "zorvane/compiler/possible_matches/driver/powerset_collect.hpp"
#include "zorvane/compiler/possible_matches/possible_matches_computer.hpp"
#include "zorvane/util/switches.hpp"

#include "zorvane/invariant/check.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::compiler::constraint_possible_matches {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;

void complete_empty_possible_matches_computation(ConstraintPossibleMatchesComputation& out,
                                                 const lexer::Tokenizer& tokenizer, uint64_t vocab_token_count,
                                                 runtime::DynamicMaskVocab dynamic_mask_vocab, double collect_ms) {
  out.dynamic_mask_vocab = std::move(dynamic_mask_vocab);
  out.possible_matches.artifact.clear();
  out.possible_matches.id_map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::vector<uint32_t>(tokenizer.num_states(), kUnmapped), 0);
  out.possible_matches.id_map.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::vector<uint32_t>(vocab_token_count, kUnmapped), 0);
  out.possible_matches.id_map.deferred_vocab_singleton_original_ids = nullptr;
  out.pm_vocab_equiv_ms = 0;
  out.collect_ms = collect_ms;
  out.weights_ms = 0;
  out.possible_matches_complete = true;
}

std::vector<uint32_t> used_state_class_ids(const std::vector<uint32_t>& state_classes) {
  std::vector<uint32_t> out;
  for (uint32_t c : state_classes) {
    if (c != kUnmapped) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void normalize_token_ranges(std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  size_t kept = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (kept > 0) {
      auto& last = ranges[kept - 1];
      const uint32_t reach = last.second == UINT32_MAX ? UINT32_MAX : last.second + 1;
      if (ranges[i].first <= reach) {
        last.second = std::max(last.second, ranges[i].second);
        continue;
      }
    }
    ranges[kept++] = ranges[i];
  }
  ranges.resize(kept);
}

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool profile_enabled() { return util::switches::profile_compile() || util::switches::profile_compile_summary(); }

void print(const std::string& line) { std::fputs(line.c_str(), stderr); }

std::string lower(std::string v) {
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

std::string trimmed(const std::string& v) {
  const auto first = v.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  return v.substr(first, v.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

// Untrimmed "0" or "false" in any case.
bool untrimmed_off(const std::optional<std::string>& v) { return v.has_value() && (*v == "0" || lower(*v) == "false"); }

runtime::DynamicMaskVocab fresh_dynamic_vocab(const OrderedVocabTrieArtifacts& artifacts) {
  auto prepared = prepared_runtime_dynamic_vocab_with_qlp(artifacts);
  if (!prepared) invariant::fail_internal_invariant(prepared.error().message());
  return (*prepared)->fresh_runtime_instance();
}

std::vector<TokenRange> ranges_of(const vocab::TokenIdRangeSet& set) {
  std::vector<TokenRange> out;
  for (const auto& r : set.ranges()) out.emplace_back(static_cast<uint32_t>(r.lo), static_cast<uint32_t>(r.hi));
  return out;
}

// Interns maps by value, numbering them in order of first appearance.
struct MapInterner {
  std::map<IntervalMap, uint32_t> ids;
  std::vector<SharedIntervalMap> maps;
  uint32_t intern(IntervalMap map) {
    auto [it, inserted] = ids.try_emplace(map, static_cast<uint32_t>(maps.size()));
    if (inserted) maps.push_back(std::make_shared<const IntervalMap>(std::move(map)));
    return it->second;
  }
};

IntervalMap groups_by_ranges(std::map<std::vector<TokenRange>, std::vector<uint32_t>> by_ranges) {
  IntervalMap out;
  for (auto& [ranges, terminals] : by_ranges) {
    std::sort(terminals.begin(), terminals.end());
    terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
    if (terminals.empty() || ranges.empty()) continue;
    out.push_back({std::move(terminals), ranges});
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint32_t> demanded_list(const DelayedTerminalDemand& demand) {
  std::vector<uint32_t> out;
  for (uint64_t t : demand.demanded.iter()) out.push_back(static_cast<uint32_t>(t));
  return out;
}

NodeClasses collect_batched_demand_possible_matches(const lexer::Tokenizer& tok, const DelayedTerminalDemand& demand,
                                                    const std::vector<uint32_t>& queries,
                                                    const vocab::VocabPrefixTreeNode& tree) {
  const auto b0 = Clock::now();
  const std::vector<uint32_t> demanded = demanded_list(demand);
  const auto n = static_cast<uint32_t>(demanded.size());
  std::vector<Mask128> bit_of(tok.num_terminals());
  for (uint32_t i = 0; i < n; ++i) bit_of[demanded[i]] = i < 64 ? Mask128{uint64_t{1} << i, 0} : Mask128{0, uint64_t{1} << (i - 64)};
  const Mask128 full = Mask128::low_bits(n);
  const uint32_t states = tok.num_states();
  std::vector<uint32_t> compact(states, kNone);
  std::vector<uint32_t> relevant;
  for (uint32_t s = 0; s < states; ++s) {
    if (demand.relevant[s] != 0) {
      compact[s] = static_cast<uint32_t>(relevant.size());
      relevant.push_back(s);
    }
  }
  const auto r = static_cast<uint32_t>(relevant.size());
  TransitionColumns columns;
  for (auto& column : columns) column.assign(r, kNone);
  std::vector<Mask128> matched(r);
  std::vector<uint8_t> skip(r, 0);
  std::vector<lexer::U8Set> unchanged(r);
  for (uint32_t c = 0; c < r; ++c) {
    const uint32_t s = relevant[c];
    auto it = tok.transitions_from(s);
    while (auto pair = it.next()) {
      const uint32_t target = pair->second;
      if (target < states && compact[target] != kNone) columns[pair->first][c] = compact[target];
    }
    for (uint64_t t : tok.matched_terminals_iter(s)) matched[c] = matched[c] | bit_of[t];
    skip[c] = tok.is_end(s) ? 1 : 0;
    unchanged[c] = tok.self_loop_bytes(s);
  }
  BatchedDemandView view;
  view.columns = &columns;
  view.matched = &matched;
  view.skip = &skip;
  view.unchanged_bytes = &unchanged;
  std::vector<RangeList> cells(queries.size() * n);
  if (tree.has_token) {
    const auto e = static_cast<uint32_t>(tree.token_id);
    for (size_t j = 0; j < queries.size(); ++j) {
      const Mask128 m = matched[compact[queries[j]]];
      for (uint32_t i = 0; i < n; ++i) {
        const Mask128 bit = i < 64 ? Mask128{uint64_t{1} << i, 0} : Mask128{0, uint64_t{1} << (i - 64)};
        if (!(m & bit).empty()) cells[j * n + i].emplace_back(e, e);
      }
    }
  }
  std::vector<BatchedDemandGroup> rows;
  for (size_t j = 0; j < queries.size(); ++j) {
    ZORVANE_ASSERT(compact[queries[j]] != kNone, "possible-match query state {} is not relevant", queries[j]);
    rows.push_back({{static_cast<uint32_t>(j)}, full, compact[queries[j]]});
  }
  BatchedDemandStats stats;
  BatchedGroupIndex index(r, n);
  const auto w0 = Clock::now();
  collect_batched_demand_node(tree, std::move(rows), view, n, cells, stats, index);
  const double walk_ms = ms_since(w0);
  const auto c0 = Clock::now();
  NodeClasses out;
  out.state_classes.assign(states, kNone);
  MapInterner interner;
  for (size_t j = 0; j < queries.size(); ++j) {
    out.state_classes[queries[j]] =
        interner.intern(interval_map_from_batched_ranges(std::span(cells).subspan(j * n, n), demanded));
  }
  out.class_maps = std::move(interner.maps);
  const double class_ms = ms_since(c0);
  if (profile_enabled()) {
    print(fmt::format("[zorvane/profile][batched_demand_detail] nodes={} child_edges={} input_groups={} "
                      "output_groups={} group_merges={} transition_steps={} matched_events={} origin_updates={} "
                      "range_inserts={} future_prunes={} future_pruned_origins={} append_ms={:.3} walk_ms={:.3} "
                      "class_ms={:.3}\n",
                      stats.nodes, stats.child_edges, stats.input_groups, stats.output_groups, stats.group_merges,
                      stats.transition_steps, stats.matched_events, stats.origin_updates, stats.range_inserts,
                      stats.future_prunes, stats.future_pruned_origins, stats.append_ms, walk_ms, class_ms));
    print(fmt::format("[zorvane/profile][trie_build_batched_demand] states={} terminals={} classes={} ms={:.3}\n",
                      queries.size(), n, out.class_maps.size(), ms_since(b0)));
  }
  return out;
}

NodeClasses collect_sparse_root(const lexer::Tokenizer& tok, const DelayedTerminalDemand& demand,
                                const std::vector<uint32_t>& queries, const vocab::VocabPrefixTreeNode& tree) {
  if (profile_enabled()) {
    print(fmt::format("[zorvane/profile][trie_build_sparse_root] states={} terminals={} max_states={} "
                      "max_terminals={}\n",
                      queries.size(), demand.demanded.count_ones(), sparse_root_state_limit(),
                      sparse_root_terminal_limit()));
  }
  possible_matches::PossibleMatchesComputer computer(tok);
  NodeClasses out;
  out.state_classes.assign(tok.num_states(), kNone);
  MapInterner interner;
  for (uint32_t q : queries) {
    auto m = computer.possible_matches_for_node(tree, q);
    std::map<std::vector<TokenRange>, std::vector<uint32_t>> by_ranges;
    for (const auto& [terminal, set] : *m) {
      if (set.empty()) continue;
      by_ranges[ranges_of(set)].push_back(terminal);
    }
    out.state_classes[q] = interner.intern(groups_by_ranges(std::move(by_ranges)));
  }
  out.class_maps = std::move(interner.maps);
  return out;
}

NodeClasses collect_interval_trie_on_tokenizer(const lexer::Tokenizer& tok, const std::vector<uint32_t>& queries,
                                               const vocab::VocabPrefixTreeNode& tree) {
  const uint32_t states = tok.num_states();
  std::vector<std::vector<uint32_t>> terminals(states);
  std::vector<uint8_t> skip(states, 0);
  std::vector<lexer::U8Set> unchanged(states);
  TransitionColumns columns;
  for (auto& column : columns) column.assign(states, kNone);
  for (uint32_t s = 0; s < states; ++s) {
    for (uint64_t t : tok.matched_terminals_iter(s)) terminals[s].push_back(static_cast<uint32_t>(t));
    skip[s] = tok.is_end(s) ? 1 : 0;
    unchanged[s] = tok.self_loop_bytes(s);
    auto it = tok.transitions_from(s);
    while (auto pair = it.next()) columns[pair->first][s] = pair->second;
  }
  IntervalTrieInputs in;
  in.root = &tree;
  in.root_states = queries;
  in.num_states = states;
  in.num_terminals = tok.num_terminals();
  in.state_terminals = &terminals;
  in.skip_flags = &skip;
  in.columns = &columns;
  in.unchanged_bytes = &unchanged;
  return collect_possible_matches_interval_trie_class_build_precomputed(in).classes;
}

void attach_structured_dispatch_possible_matches(NodeClasses& classes, std::span<const uint32_t> roots,
                                                 const DelayedTerminalDemand& demand) {
  std::map<uint32_t, std::vector<TokenRange>> per_terminal;
  std::set<uint32_t> visited;
  for (uint32_t r : roots) {
    const uint32_t c = classes.state_classes[r];
    if (c == kNone || !visited.insert(c).second) continue;
    for (const TerminalRangeGroup& g : *classes.class_maps[c]) {
      for (uint32_t t : g.terminals) per_terminal[t].insert(per_terminal[t].end(), g.ranges.begin(), g.ranges.end());
    }
  }
  std::map<std::vector<TokenRange>, std::vector<uint32_t>> by_ranges;
  for (auto& [t, ranges] : per_terminal) {
    normalize_token_ranges(ranges);
    if (!ranges.empty()) by_ranges[ranges].push_back(t);
  }
  IntervalMap map = groups_by_ranges(std::move(by_ranges));
  uint32_t found = kNone;
  for (size_t c = 0; c < classes.class_maps.size(); ++c) {
    if (*classes.class_maps[c] == map) {
      found = static_cast<uint32_t>(c);
      break;
    }
  }
  if (found == kNone) {
    found = static_cast<uint32_t>(classes.class_maps.size());
    classes.class_maps.push_back(std::make_shared<const IntervalMap>(std::move(map)));
  }
  classes.state_classes[0] = found;
  for (uint32_t r : roots) {
    if (demand.future_demand[r] == 0) classes.state_classes[r] = kNone;
  }
}

void filter_interval_map_to_terminals(NodeClasses& classes, const lexer::BitSet& demanded) {
  MapInterner interner;
  std::vector<uint32_t> renumber(classes.class_maps.size());
  for (size_t c = 0; c < classes.class_maps.size(); ++c) {
    std::map<std::vector<TokenRange>, std::vector<uint32_t>> by_ranges;
    for (const TerminalRangeGroup& g : *classes.class_maps[c]) {
      auto& list = by_ranges[g.ranges];
      for (uint32_t t : g.terminals) {
        if (demanded.contains(t)) list.push_back(t);
      }
    }
    renumber[c] = interner.intern(groups_by_ranges(std::move(by_ranges)));
  }
  for (uint32_t& c : classes.state_classes) {
    if (c != kNone) c = renumber[c];
  }
  classes.class_maps = std::move(interner.maps);
}

}  // namespace

PossibleMatchCollector choose_possible_match_collector(bool scalar, bool eps, uint64_t query_states,
                                                       uint64_t terminals, uint64_t relevant) {
  const auto batched_setting = util::switches::pm_batched_demand_collect();
  const bool batched_on = batched_setting.has_value() ? !untrimmed_off(batched_setting) : scalar;
  // The batched walk carries the demanded terminals in 128-bit masks; wider
  // demand is served by the next collector that applies (the interval-trie
  // and sparse-root collectors have no such bound).
  if (batched_on && (scalar || !eps) && terminals >= 1 && terminals <= 128) {
    return PossibleMatchCollector::BatchedDemand;
  }
  if (eps && !scalar) {
    const auto setting = util::switches::pm_nfa_powerset_collect();
    bool powerset = false;
    if (!setting.has_value()) {
      powerset = (relevant <= 65536 && terminals <= 256) || relevant <= 12000;
    } else {
      const std::string v = lower(trimmed(*setting));
      powerset = !(v == "0" || v == "false");
    }
    return powerset ? PossibleMatchCollector::NfaPowerset : PossibleMatchCollector::SparseRoot;
  }
  if (!untrimmed_off(util::switches::pm_sparse_root_collect()) && query_states <= sparse_root_state_limit() &&
      terminals <= sparse_root_terminal_limit()) {
    return PossibleMatchCollector::SparseRoot;
  }
  return PossibleMatchCollector::IntervalTrie;
}

std::string_view pm_vocab_equivalence_mode(bool eps) {
  if (eps) return "nfa_exact";
  const auto naive = util::switches::pm_vocab_equiv_naive();
  if (naive.has_value() && (*naive == "1" || lower(*naive) == "true")) return "naive";
  return "fast";
}

bool pm_vocab_equivalence_enabled() { return util::switches::pm_vocab_equiv(); }

void compute_constraint_possible_matches_with_artifacts(
    ConstraintPossibleMatchesComputation& out, const lexer::Tokenizer& tok, uint64_t vocab_token_count,
    std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> artifacts_and_profile,
    const std::optional<artifact::ManyToOneIdMap>& equivalence_map, const ByteClassTable* byte_classes) {
  const auto start = Clock::now();
  const OrderedVocabTrieArtifacts artifacts = std::move(artifacts_and_profile.first);
  emit_ordered_vocab_cache_profile(artifacts_and_profile.second);
  runtime::DynamicMaskVocab dynamic_vocab = fresh_dynamic_vocab(artifacts);
  const DelayedTerminalDemand demand = delayed_terminal_demand(tok);
  if (demand.demanded.is_empty()) {
    complete_empty_possible_matches_computation(out, tok, vocab_token_count, std::move(dynamic_vocab),
                                                ms_since(start));
    return;
  }
  const uint32_t states = tok.num_states();
  const bool scalar = tok.has_scalar_deterministic_dispatch();
  const auto roots = tok.deterministic_dispatch_roots();
  const bool eps = tok.has_epsilon_transitions();
  std::vector<uint32_t> queries;
  for (uint32_t s = 0; s < states; ++s) {
    if (demand.future_demand[s] != 0 && !(roots.has_value() && s == 0)) queries.push_back(s);
  }
  if (roots.has_value() && demand.future_demand[0] != 0) {
    for (uint32_t r : *roots) {
      if (r < states && demand.relevant[r] != 0) queries.push_back(r);
    }
    std::sort(queries.begin(), queries.end());
    queries.erase(std::unique(queries.begin(), queries.end()), queries.end());
  }
  const uint64_t terminals = demand.demanded.count_ones();
  const uint64_t relevant = static_cast<uint64_t>(std::count(demand.relevant.begin(), demand.relevant.end(), 1));
  if (profile_enabled()) {
    const auto future_count = std::count(demand.future_demand.begin(), demand.future_demand.end(), 1);
    print(fmt::format("[zorvane/profile][pm_delayed_terminal_demand] terminals={} accepting_future_states={} "
                      "query_states={} relevant_states={} total_terminals={} total_states={}\n",
                      terminals, demand.delayed_match_count, future_count, relevant, tok.num_terminals(), states));
  }

  const PossibleMatchCollector collector =
      choose_possible_match_collector(scalar, eps, queries.size(), terminals, relevant);

  const vocab::VocabPrefixTreeNode& tree = artifacts.prefix_tree->root;
  NodeClasses classes;
  switch (collector) {
    case PossibleMatchCollector::BatchedDemand:
      classes = collect_batched_demand_possible_matches(tok, demand, queries, tree);
      break;
    case PossibleMatchCollector::NfaPowerset:
      classes = collect_nfa_powerset_possible_matches(tok, demand, queries, artifacts, byte_classes).first;
      break;
    case PossibleMatchCollector::SparseRoot:
      classes = collect_sparse_root(tok, demand, queries, tree);
      break;
    case PossibleMatchCollector::IntervalTrie:
      classes = collect_interval_trie_on_tokenizer(tok, queries, tree);
      break;
  }
  if (roots.has_value() && demand.future_demand[0] != 0) {
    attach_structured_dispatch_possible_matches(classes, *roots, demand);
  }
  filter_interval_map_to_terminals(classes, demand.demanded);

  out.collect_ms = ms_since(start);
  const auto w0 = Clock::now();
  const OrderedVocab& ordered = *artifacts.ordered_vocab;
  auto [vocab_map, weights] = build_possible_match_vocab_and_weights_from_interval_maps(
      classes.class_maps, classes.state_classes, *ordered.original_token_ids, ordered.original_id_bound);
  const auto token_classes = static_cast<uint32_t>(vocab_map.internal_to_originals.size());
  ManyToOneIdMap token_map = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::move(vocab_map.original_to_internal), token_classes);
  if (equivalence_map.has_value()) token_map = ManyToOneIdMap::compose(*equivalence_map, token_map);
  uint32_t state_class_count = 0;
  for (uint32_t c : classes.state_classes) {
    if (c != kNone) state_class_count = std::max(state_class_count, c + 1);
  }
  out.possible_matches.id_map.tokenizer_states =
      ManyToOneIdMap::from_original_to_internal_allowing_unmapped(classes.state_classes, state_class_count);
  if (profile_enabled()) {
    print(fmt::format("[zorvane/profile][possible_match_vocab] original_tokens={} ordered_byte_tokens={} "
                      "possible_match_tokens={}\n",
                      vocab_token_count, ordered.token_bytes.size(), token_map.num_internal()));
  }
  out.possible_matches.id_map.vocab_tokens = std::move(token_map);
  out.possible_matches.id_map.deferred_vocab_singleton_original_ids = nullptr;
  out.possible_matches.artifact = std::move(weights);
  out.dynamic_mask_vocab = std::move(dynamic_vocab);
  out.pm_vocab_equiv_ms = 0;
  out.weights_ms = ms_since(w0);
  out.possible_matches_complete = true;
}

void compute_constraint_possible_matches_for_vocab_impl(ConstraintPossibleMatchesComputation& out,
                                                        const lexer::Tokenizer& tok, const vocab::Vocab& vocab,
                                                        bool dynamic_only, const ByteClassTable* byte_classes) {
  const uint64_t token_count = vocab.entries().size();
  if (dynamic_only) {
    auto [artifacts, profile] = get_ordered_vocab_trie_artifacts_for_vocab(vocab);
    emit_ordered_vocab_cache_profile(profile);
    complete_empty_possible_matches_computation(out, tok, token_count, fresh_dynamic_vocab(artifacts), 0.0);
    out.possible_matches_complete = false;
    return;
  }
  if (delayed_terminal_demand(tok).demanded.is_empty()) {
    complete_empty_possible_matches_computation(out, tok, token_count, runtime::DynamicMaskVocab(), 0.0);
    return;
  }
  if (!pm_vocab_equivalence_enabled()) {
    compute_constraint_possible_matches_with_artifacts(out, tok, token_count,
                                                       get_ordered_vocab_trie_artifacts_for_vocab(vocab),
                                                       std::nullopt, byte_classes);
    return;
  }
  auto [full, full_profile] = get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  runtime::DynamicMaskVocab dynamic_vocab = fresh_dynamic_vocab(full);
  emit_ordered_vocab_cache_profile(full_profile);
  const auto t0 = Clock::now();
  const std::string_view mode = pm_vocab_equivalence_mode(tok.has_epsilon_transitions());
  ManyToOneIdMap equivalence = compute_pm_vocab_equivalence_map(tok, full, mode);
  if (profile_enabled()) {
    print(fmt::format("[zorvane/profile][pm_vocab_equiv] original_tokens={} pm_vocab_classes={} mode={} ms={:.3}\n",
                      token_count, equivalence.num_internal(), mode, ms_since(t0)));
  }
  std::vector<vocab::TokenBytes> internal;
  for (uint32_t k = 0; k < equivalence.internal_to_originals.size(); ++k) {
    for (uint32_t member : equivalence.internal_to_originals[k]) {
      if (auto bytes = vocab.get(member); bytes.has_value()) {
        internal.emplace_back(k, std::vector<uint8_t>(bytes->begin(), bytes->end()));
        break;
      }
    }
  }
  const double equiv_ms = ms_since(t0);
  ConstraintPossibleMatchesComputation result;
  compute_constraint_possible_matches_with_artifacts(result, tok, token_count,
                                                     get_ordered_vocab_trie_artifacts(vocab::VocabEntries(std::move(internal))),
                                                     equivalence, byte_classes);
  result.dynamic_mask_vocab = std::move(dynamic_vocab);
  result.pm_vocab_equiv_ms = equiv_ms;
  out = std::move(result);
}

std::optional<ConstraintPossibleMatchesComputation> complete_single_use_terminal_possible_matches_from_l1(
    const std::optional<MappedTerminalAutomaton>& first, const std::optional<MappedTerminalAutomaton>& second,
    const std::optional<MappedTerminalAutomaton>& third, ConstraintPossibleMatchesComputation computation) {
  if (computation.possible_matches_complete) return std::nullopt;
  if (second.has_value() || third.has_value() || !first.has_value()) return std::nullopt;
  const weighted_automata::DWA* dwa = first->artifact.dwa();
  if (dwa == nullptr) return std::nullopt;
  const auto start = dwa->start_state();
  if (start >= dwa->num_states()) return std::nullopt;
  const auto& row = dwa->states()[start].transitions;
  if (row.len() != 1) return std::nullopt;
  auto entries = row.entries();
  auto entry = entries.next();
  if (!entry.has_value()) return std::nullopt;
  const auto label = static_cast<int32_t>(entry->label);
  if (label < 0) return std::nullopt;
  PossibleMatchWeights weights;
  weights.emplace(static_cast<uint32_t>(label), *entry->weight);
  computation.possible_matches.artifact = std::move(weights);
  computation.possible_matches.id_map = first->id_map;
  computation.pm_vocab_equiv_ms = 0;
  computation.collect_ms = 0;
  computation.weights_ms = 0;
  computation.possible_matches_complete = true;
  return computation;
}

}  // namespace zorvane::compiler::constraint_possible_matches
