#include "zorvane/dwa_merge/merge.hpp"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <string>

#include "zorvane/artifact/compaction/compaction_plan.hpp"
#include "zorvane/artifact/mapped_artifact_compaction.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"
#include "zorvane/weighted_automata/determinize.hpp"
#include "zorvane/weighted_automata/difference.hpp"
#include "zorvane/weighted_automata/minimize.hpp"

namespace zorvane::dwa_merge {

using artifact::kUnmapped;
using artifact::MappedArtifact;
using Clock = std::chrono::steady_clock;

namespace {

bool profile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary();
}

void emit(const std::string& line) { std::fputs(line.c_str(), stderr); }

std::vector<const InternalIdMap*> id_maps_of(std::span<const LocalIdMapTerminalDwa> inputs) {
  std::vector<const InternalIdMap*> maps;
  maps.reserve(inputs.size());
  for (const auto& in : inputs) maps.push_back(&in.id_map);
  return maps;
}

uint32_t num_tsids(const InternalIdMap& m) { return m.tokenizer_states.num_internal(); }

std::string debug_label_word(const std::vector<Label>& word) {
  return "Some(" + weighted_automata::format_label_word(word) + ")";
}

// The remapped NWA union of the inputs, its start list set. Per-input phase
// times are added to `times` when given.
struct UnionTimes {
  double to_nwa = 0, tsid_map = 0, token_map = 0, remap = 0, union_ = 0;
};

NWA remapped_nwa_union(std::span<const LocalIdMapTerminalDwa> inputs, const InternalIdMap& global,
                       const OneToOneTokenArrays* one_to_one, UnionTimes* times) {
  NWA merged;
  std::vector<weighted_automata::StateId> starts;
  const uint32_t n_tsids = num_tsids(global);
  auto lap = [&](Clock::time_point& t, double UnionTimes::*field) {
    if (!times) return;
    const auto now = Clock::now();
    times->*field += std::chrono::duration<double, std::milli>(now - t).count();
    t = now;
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto t = Clock::now();
    NWA nwa = inputs[i].dwa.to_nwa();
    lap(t, &UnionTimes::to_nwa);
    LocalToGlobalMap tsid_map = build_local_to_global_tsid_map(inputs[i], global);
    lap(t, &UnionTimes::tsid_map);
    LocalToGlobalMap token_map = one_to_one != nullptr
                                     ? build_direct_local_to_global_token_map((*one_to_one)[i])
                                     : build_local_to_global_token_map(inputs[i], global.vocab_tokens.original_to_internal);
    lap(t, &UnionTimes::token_map);
    remap_nwa_with_maps(nwa, tsid_map, TokenRemap::table(token_map), n_tsids);
    lap(t, &UnionTimes::remap);
    starts = merged.union_in_place(nwa, starts);
    lap(t, &UnionTimes::union_);
  }
  merged.set_start_states(std::move(starts));
  return merged;
}

DWA determinize_or_abort(const NWA& nwa, const char* message) {
  auto dwa = weighted_automata::determinize(nwa);
  ZORVANE_ASSERT(dwa.has_value(), "{}", message);
  return std::move(*dwa);
}

struct DwaFacts {
  uint64_t states = 0, transitions = 0, interned_ranges = 0, token_ranges = 0;
};

DwaFacts dwa_facts(const DWA& dwa) {
  const auto stats = dwa.stats();
  const auto refs = artifact::weight_refs(dwa);
  const auto counts = artifact::compaction::count_interned_ranges_for_weight_refs(refs);
  return {stats.states, stats.transitions, stats.weight_storage, counts.token_ranges};
}

MergedTerminalDwa single_input(std::vector<LocalIdMapTerminalDwa>& inputs) {
  return {MappedArtifact<DWA>{std::move(inputs.front().dwa), std::move(inputs.front().id_map)},
          TerminalDwaPhaseProfile{}};
}

// Immediate road: nothing when an input turns out not to be immediate.
std::optional<MergedTerminalDwa> merge_immediate(std::vector<LocalIdMapTerminalDwa>& inputs,
                                                 uint64_t tokenizer_state_count, uint32_t largest_token_id,
                                                 bool proven) {
  const auto total_start = Clock::now();
  const auto maps = id_maps_of(inputs);
  FastGlobalIdMap fast =
      build_unified_global_id_map_fast(maps, tokenizer_state_count, largest_token_id, std::nullopt, proven);
  const double id_map_ms = util::ms_since(total_start);

  const auto remap_start = Clock::now();
  const uint32_t n_tsids = num_tsids(fast.id_map);
  std::map<Label, std::vector<Weight>> by_label;
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto edges = immediate_dwa_accepting_edges(inputs[i].dwa);
    if (!edges) return std::nullopt;
    const LocalToGlobalMap& tsid_map = fast.local_to_global_tsids[i];
    const TsidRuns runs = build_local_to_global_tsid_runs(tsid_map);
    LocalToGlobalMap direct_lists;
    const LocalToGlobalMap* token_lists;
    if (auto* direct = std::get_if<DirectTokenMaps>(&fast.token_maps)) {
      direct_lists = build_direct_local_to_global_token_map(direct->per_input[i]);
      token_lists = &direct_lists;
    } else {
      token_lists = &std::get<ListTokenMaps>(fast.token_maps).per_input[i];
    }
    const TokenRemap remap = TokenRemap::table(*token_lists);
    WeightCache weight_cache;
    TokenSetCache token_cache;
    for (const auto& edge : *edges) {
      Weight w = remap_weight_cached_with_tsid_runs(edge.weight, tsid_map, runs, remap, n_tsids, weight_cache,
                                                    token_cache);
      if (!w.is_empty()) by_label[edge.label].push_back(std::move(w));
    }
  }
  const double remap_ms = util::ms_since(remap_start);

  const auto union_start = Clock::now();
  DWA merged;
  const auto accept = merged.add_state();
  merged.set_final_weight(accept, Weight::all());
  for (const auto& [label, weights] : by_label) {
    Weight u = Weight::union_all(weights);
    if (!u.is_empty()) merged.add_transition(merged.start_state(), label, accept, std::move(u));
  }
  const double union_ms = util::ms_since(union_start);
  const double total_ms = util::ms_since(total_start);
  if (profile_enabled()) {
    emit(fmt::format("[zorvane/profile][immediate_terminal_dwa_merge] inputs={} id_map_ms={:.3} remap_ms={:.3} "
                     "union_ms={:.3} states={} transitions={} tsids={} tokens={} total_ms={:.3}\n",
                     inputs.size(), id_map_ms, remap_ms, union_ms, merged.num_states(), merged.num_transitions(),
                     n_tsids, fast.id_map.num_internal_tokens(), total_ms));
  }
  TerminalDwaPhaseProfile profile{};
  profile[profile_slot::kTotalMs] = total_ms;
  return MergedTerminalDwa{MappedArtifact<DWA>{std::move(merged), std::move(fast.id_map)}, profile};
}

MergedTerminalDwa merge_generic(std::vector<LocalIdMapTerminalDwa>& inputs, uint64_t tokenizer_state_count,
                                uint32_t largest_token_id) {
  const auto total_start = Clock::now();
  const auto maps = id_maps_of(inputs);
  UnifiedGlobalIdMap global = build_unified_global_id_map(maps, tokenizer_state_count, largest_token_id);
  const double id_map_ms = util::ms_since(total_start);
  const OneToOneTokenArrays* one_to_one = global.one_to_one ? &*global.one_to_one : nullptr;

  const auto remap_start = Clock::now();
  std::optional<DWA> direct =
      try_merge_disjoint_token_domain_dwas(inputs, global.id_map, one_to_one, largest_token_id);
  const bool direct_road = direct.has_value();
  const bool profile = profile_enabled();
  UnionTimes times;
  uint64_t nwa_states = 0, nwa_transitions = 0;
  double remap_and_union_ms = 0, determinize_ms = 0;
  DWA dwa;
  if (direct_road) {
    remap_and_union_ms = util::ms_since(remap_start);
    dwa = std::move(*direct);
  } else {
    NWA nwa = remapped_nwa_union(inputs, global.id_map, one_to_one, profile ? &times : nullptr);
    remap_and_union_ms = util::ms_since(remap_start);
    nwa_states = nwa.num_states();
    nwa_transitions = nwa.num_transitions();
    const auto det_start = Clock::now();
    dwa = determinize_or_abort(nwa, "merge terminal NWA determinization failed");
    determinize_ms = util::ms_since(det_start);
  }
  const uint64_t det_states = dwa.num_states();
  const uint64_t det_transitions = dwa.num_transitions();

  if (direct_road && util::switches::assert_direct_global_terminal_dwa_merge_equivalence()) {
    DWA reference = generic_global_union_determinization(inputs, global.id_map, one_to_one);
    auto diff = weighted_automata::find_difference(dwa, reference);
    ZORVANE_ASSERT(diff.has_value(), "direct global terminal DWA equivalence requires acyclic inputs");
    ZORVANE_ASSERT(!diff->has_value(), "direct global terminal DWA differs from generic NWA union on labels {}",
                   diff->has_value() ? debug_label_word(**diff) : std::string());
    if (profile) emit("[zorvane/profile][direct_global_terminal_dwa_equivalence] result=equivalent\n");
  }

  const bool minimize_on =
      merged_terminal_dwa_phase_enabled(util::switches::names::minimize_merged_terminal_dwa_text, !direct_road);
  double minimize_ms = 0;
  if (minimize_on) {
    const auto t = Clock::now();
    dwa = weighted_automata::minimize_owned(std::move(dwa));
    minimize_ms = util::ms_since(t);
  }
  DwaFacts before;
  uint64_t tsids_before = 0, tokens_before = 0;
  if (profile) {
    before = dwa_facts(dwa);
    tsids_before = num_tsids(global.id_map);
    tokens_before = global.id_map.num_internal_tokens();
  }
  MappedArtifact<DWA> mapped{std::move(dwa), std::move(global.id_map)};
  const bool compact_on =
      merged_terminal_dwa_phase_enabled(util::switches::names::compact_merged_terminal_dwa_text, !direct_road);
  double compact_ms = 0;
  std::optional<artifact::CompactReport> report;
  if (compact_on) {
    const auto t = Clock::now();
    if (profile) report = artifact::compact_dimensions_fast_with_stats(mapped);
    else artifact::compact_dimensions_fast(mapped);
    compact_ms = util::ms_since(t);
  }
  const double total_ms = util::ms_since(total_start);
  if (profile) {
    const DwaFacts after = dwa_facts(mapped.artifact);
    uint64_t tsids_after = tsids_before, tokens_after = tokens_before;
    if (report && report->stats) {
      tsids_after = report->stats->tsids_after;
      tokens_after = report->stats->tokens_after;
    }
    emit(fmt::format(
        "[zorvane/profile][terminal_dwa_global_merge] inputs={} build_unified_global_id_map_ms={:.3} "
        "remap_and_union_ms={:.3} to_nwa_ms={:.3} build_tsid_map_ms={:.3} build_token_map_ms={:.3} "
        "remap_nwa_ms={:.3} union_ms={:.3} determinize_ms={:.3} minimize_ms={:.3} compact_ms={:.3} "
        "total_ms={:.3} nwa_states_before_determinize={} nwa_transitions_before_determinize={} det_states={} "
        "det_transitions={} dwa_states_before_compact={} dwa_transitions_before_compact={} "
        "dwa_states_after_compact={} dwa_transitions_after_compact={}\n",
        inputs.size(), id_map_ms, remap_and_union_ms, times.to_nwa, times.tsid_map, times.token_map, times.remap,
        times.union_, determinize_ms, minimize_ms, compact_ms, total_ms, nwa_states, nwa_transitions, det_states,
        det_transitions, before.states, before.transitions, after.states, after.transitions));
    emit(fmt::format(
        "[zorvane/profile][merged_terminal_dwa] minimize_enabled={} compact_enabled={} states_before_compact={} "
        "transitions_before_compact={} interned_ranges_before_compact={} token_ranges_before_compact={} "
        "states_after_compact={} transitions_after_compact={} interned_ranges_after_compact={} "
        "token_ranges_after_compact={} tsids_before_compact={} tsids_after_compact={} tokens_before_compact={} "
        "tokens_after_compact={} compact_ms={:.3}\n",
        minimize_on, compact_on, before.states, before.transitions, before.interned_ranges, before.token_ranges,
        after.states, after.transitions, after.interned_ranges, after.token_ranges, tsids_before, tsids_after,
        tokens_before, tokens_after, compact_ms));
  }
  TerminalDwaPhaseProfile out_profile{};
  out_profile[profile_slot::kCompactMs] = compact_ms;
  out_profile[profile_slot::kTotalMs] = total_ms;
  return {std::move(mapped), out_profile};
}

// Product union of DWAs over one id map whose token domains are disjoint.
DWA direct_union_disjoint_token_domain_dwas(const std::vector<DWA>& dwas) {
  ZORVANE_ASSERT(!dwas.empty(), "assertion failed: !inputs.is_empty()");
  using Tuple = absl::InlinedVector<uint32_t, 8>;
  const size_t n = dwas.size();
  DWA out;
  absl::flat_hash_map<Tuple, weighted_automata::StateId> ids;
  std::deque<Tuple> queue;
  Tuple start(n);
  for (size_t i = 0; i < n; ++i) start[i] = dwas[i].start_state();
  ids.emplace(start, out.start_state());
  queue.push_back(start);
  struct Member {
    size_t input;
    weighted_automata::StateId target;
    const Weight* weight;
  };
  while (!queue.empty()) {
    Tuple tuple = std::move(queue.front());
    queue.pop_front();
    auto found = ids.find(tuple);
    ZORVANE_ASSERT(found != ids.end(), "no entry found for key");
    const weighted_automata::StateId s = found->second;
    std::vector<const Weight*> finals;
    std::map<Label, std::vector<Member>> groups;
    for (size_t i = 0; i < n; ++i) {
      if (tuple[i] == kUnmapped) continue;
      ZORVANE_ASSERT(tuple[i] < dwas[i].num_states(), "union component state {} lies outside input {}",
                     tuple[i], i);
      const auto& st = dwas[i].states()[tuple[i]];
      if (st.final_weight) finals.push_back(&*st.final_weight);
      auto entries = st.transitions.entries();
      while (auto e = entries.next()) groups[e->label].push_back(Member{i, e->target, e->weight});
    }
    Weight final_weight = Weight::union_all(finals);
    if (!final_weight.is_empty()) out.set_final_weight(s, std::move(final_weight));
    for (const auto& [label, members] : groups) {
      std::vector<const Weight*> ws;
      for (const auto& m : members) ws.push_back(m.weight);
      Weight u = Weight::union_all(ws);
      if (u.is_empty()) continue;
      Tuple target(n, kUnmapped);
      for (const auto& m : members) target[m.input] = m.target;
      auto [it, inserted] = ids.try_emplace(target, 0);
      if (inserted) {
        it->second = out.add_state();
        queue.push_back(target);
      }
      out.add_transition(s, label, it->second, std::move(u));
    }
  }
  return out;
}

// The offset of an input's one-to-one array: its local class c is global
// class f + c for every class.
std::optional<uint32_t> token_offset(const std::vector<uint32_t>& one_to_one) {
  if (one_to_one.empty() || one_to_one[0] == kUnmapped) return std::nullopt;
  const uint64_t f = one_to_one[0];
  for (size_t k = 0; k < one_to_one.size(); ++k)
    if (one_to_one[k] == kUnmapped || uint64_t{one_to_one[k]} != f + k) return std::nullopt;
  return static_cast<uint32_t>(f);
}

}  // namespace

// ---------------------------------------------------------------------------

bool merged_terminal_dwa_phase_enabled(std::string_view variable, bool default_on) {
  std::optional<std::string> value;
  if (variable == util::switches::names::minimize_merged_terminal_dwa_text)
    value = util::switches::minimize_merged_terminal_dwa_text();
  else if (variable == util::switches::names::compact_merged_terminal_dwa_text)
    value = util::switches::compact_merged_terminal_dwa_text();
  else
    ZORVANE_ASSERT(false, "unknown merged terminal DWA phase switch {}", variable);
  if (!value) return default_on;
  return util::nonzero_word(*value);
}

bool inputs_have_disjoint_token_domains(std::span<const LocalIdMapTerminalDwa> inputs, uint32_t largest_token_id) {
  std::vector<uint32_t> owner(uint64_t{largest_token_id} + 1, kUnmapped);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& o2i = inputs[i].id_map.vocab_tokens.original_to_internal;
    for (size_t t = 0; t < o2i.size(); ++t) {
      if (o2i[t] == kUnmapped) continue;
      ZORVANE_ASSERT(t < owner.size(), "token {} of merge input {} exceeds the largest token id {}", t, i,
                     largest_token_id);
      if (owner[t] != kUnmapped) return false;
      owner[t] = static_cast<uint32_t>(i);
    }
  }
  return true;
}

LocalToGlobalMap build_local_to_global_tsid_map(const LocalIdMapTerminalDwa& input, const InternalIdMap& global) {
  const auto& local = input.id_map.tokenizer_states;
  LocalToGlobalMap out(local.internal_to_originals.size());
  const auto& reps = global.tokenizer_states.representative_original_ids;
  for (uint32_t g = 0; g < reps.size(); ++g) {
    const uint32_t r = reps[g];
    ZORVANE_ASSERT(r < local.original_to_internal.size(),
                   "global TSID representative {} lies outside the local tokenizer-state map", r);
    const uint32_t c = local.original_to_internal[r];
    if (c == kUnmapped) continue;
    ZORVANE_ASSERT(c < out.size(), "local TSID class {} lies outside the local tokenizer-state map", c);
    out[c].push_back(g);
  }
  return out;
}

LocalToGlobalMap build_local_to_global_token_map(const LocalIdMapTerminalDwa& input,
                                                 const std::vector<uint32_t>& global_o2i) {
  const auto& o2i = input.id_map.vocab_tokens.original_to_internal;
  LocalToGlobalMap out(input.id_map.num_internal_tokens());
  for (size_t t = 0; t < o2i.size(); ++t) {
    const uint32_t c = o2i[t];
    if (c == kUnmapped || t >= global_o2i.size() || global_o2i[t] == kUnmapped) continue;
    if (c >= out.size()) out.resize(uint64_t{c} + 1);
    out[c].push_back(global_o2i[t]);
  }
  for (auto& list : out) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

LocalToGlobalMap build_direct_local_to_global_token_map(const std::vector<uint32_t>& one_to_one) {
  LocalToGlobalMap out(one_to_one.size());
  for (size_t c = 0; c < one_to_one.size(); ++c)
    if (one_to_one[c] != kUnmapped) out[c].push_back(one_to_one[c]);
  return out;
}

std::optional<std::vector<ImmediateEdge>> immediate_dwa_accepting_edges(const DWA& dwa) {
  if (dwa.num_states() != 2 || dwa.start_state() >= 2) return std::nullopt;
  const auto start = dwa.start_state();
  const auto other = 1 - start;
  const auto& s = dwa.states()[start];
  const auto& o = dwa.states()[other];
  if (s.final_weight && !s.final_weight->is_empty()) return std::nullopt;
  if (!o.transitions.empty() || !o.final_weight || o.final_weight->is_empty()) return std::nullopt;
  if (s.transitions.empty()) return std::nullopt;
  std::vector<ImmediateEdge> edges;
  auto entries = s.transitions.entries();
  while (auto e = entries.next()) {
    if (e->label < 0 || e->target != other || e->weight->is_empty()) return std::nullopt;
    Weight cut = Weight::intersection(*e->weight, *o.final_weight);
    if (cut.is_empty()) return std::nullopt;
    edges.push_back(ImmediateEdge{e->label, std::move(cut)});
  }
  return edges;
}

DWA generic_global_union_determinization(std::span<const LocalIdMapTerminalDwa> inputs, const InternalIdMap& global,
                                         const OneToOneTokenArrays* one_to_one) {
  NWA nwa = remapped_nwa_union(inputs, global, one_to_one, nullptr);
  return determinize_or_abort(nwa, "global terminal NWA reference determinization failed");
}

std::optional<DWA> try_merge_disjoint_token_domain_dwas(std::span<const LocalIdMapTerminalDwa> inputs,
                                                        const InternalIdMap& global,
                                                        const OneToOneTokenArrays* one_to_one,
                                                        uint32_t largest_token_id) {
  if (!inputs_have_disjoint_token_domains(inputs, largest_token_id)) return std::nullopt;
  const bool profile = profile_enabled();
  const uint32_t n_tsids = num_tsids(global);
  double build_maps_ms = 0, clone_ms = 0, remap_ms = 0;
  std::vector<DWA> remapped;
  remapped.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto t = Clock::now();
    LocalToGlobalMap tsid_map = build_local_to_global_tsid_map(inputs[i], global);
    const std::optional<uint32_t> offset = one_to_one ? token_offset((*one_to_one)[i]) : std::nullopt;
    if (profile) {
      uint64_t pairs = 0, singles = 0, fanout = 0;
      for (const auto& l : tsid_map) {
        pairs += l.size();
        singles += l.size() == 1;
        fanout = std::max<uint64_t>(fanout, l.size());
      }
      emit(fmt::format("[zorvane/profile][direct_disjoint_terminal_dwa_maps] input={} local_tsids={} tsid_pairs={} "
                       "tsid_one_to_one={} tsid_max_fanout={} local_tokens={} token_offset={}\n",
                       i, tsid_map.size(), pairs, singles, fanout, inputs[i].id_map.num_internal_tokens(),
                       offset ? fmt::format("Some({})", *offset) : std::string("None")));
      build_maps_ms += util::ms_since(t);
      t = Clock::now();
    }
    DWA copy = inputs[i].dwa;
    if (profile) {
      clone_ms += util::ms_since(t);
      t = Clock::now();
    }
    LocalToGlobalMap table;
    TokenRemap remap = TokenRemap::offset(0, 0);
    if (offset) {
      remap = TokenRemap::offset(offset.value_or(0), static_cast<uint32_t>(inputs[i].id_map.num_internal_tokens()));
    } else {
      table = one_to_one ? build_direct_local_to_global_token_map((*one_to_one)[i])
                         : build_local_to_global_token_map(inputs[i], global.vocab_tokens.original_to_internal);
      remap = TokenRemap::table(table);
    }
    remap_dwa_with_token_remap(copy, tsid_map, remap, n_tsids);
    if (profile) remap_ms += util::ms_since(t);
    remapped.push_back(std::move(copy));
  }
  const auto union_start = Clock::now();
  DWA out = direct_union_disjoint_token_domain_dwas(remapped);
  const double union_ms = util::ms_since(union_start);
  if (profile) {
    emit(fmt::format("[zorvane/profile][direct_disjoint_terminal_dwa_union] inputs={} build_maps_ms={:.3} "
                     "clone_ms={:.3} remap_ms={:.3} union_ms={:.3} states={} transitions={}\n",
                     inputs.size(), build_maps_ms, clone_ms, remap_ms, union_ms, out.num_states(),
                     out.num_transitions()));
  }
  return out;
}

MergedTerminalDwa merge_id_maps_and_terminal_dwas_impl(std::vector<LocalIdMapTerminalDwa> inputs,
                                                       uint64_t tokenizer_state_count, uint32_t largest_token_id,
                                                       bool proven) {
  ZORVANE_ASSERT(!inputs.empty(), "merge_id_maps_and_terminal_dwas called with empty inputs");
  if (inputs.size() == 1) return single_input(inputs);
  bool all_immediate = true;
  for (const auto& in : inputs) {
    if (!immediate_dwa_accepting_edges(in.dwa)) {
      all_immediate = false;
      break;
    }
  }
  if (all_immediate) {
    if (auto merged = merge_immediate(inputs, tokenizer_state_count, largest_token_id, proven))
      return std::move(*merged);
  }
  return merge_generic(inputs, tokenizer_state_count, largest_token_id);
}

MergedTerminalDwa merge_id_maps_and_terminal_dwas(std::vector<LocalIdMapTerminalDwa> inputs,
                                                  uint64_t tokenizer_state_count, uint32_t largest_token_id) {
  return merge_id_maps_and_terminal_dwas_impl(std::move(inputs), tokenizer_state_count, largest_token_id, false);
}

MergedTerminalDwa merge_id_maps_and_terminal_dwas_proven_disjoint(std::vector<LocalIdMapTerminalDwa> inputs,
                                                                  uint64_t tokenizer_state_count,
                                                                  uint32_t largest_token_id) {
  return merge_id_maps_and_terminal_dwas_impl(std::move(inputs), tokenizer_state_count, largest_token_id, true);
}

MergedTerminalDwa merge_local_id_maps_and_terminal_dwas(std::vector<LocalIdMapTerminalDwa> inputs,
                                                        uint64_t tokenizer_state_count, uint32_t largest_token_id) {
  ZORVANE_ASSERT(!inputs.empty(), "merge_local_id_maps_and_terminal_dwas called with empty inputs");
  if (inputs.size() == 1) return single_input(inputs);
  const auto maps = id_maps_of(inputs);
  UnifiedGlobalIdMap global = build_unified_global_id_map(maps, tokenizer_state_count, largest_token_id);
  const OneToOneTokenArrays* one_to_one = global.one_to_one ? &*global.one_to_one : nullptr;
  std::optional<DWA> dwa = try_merge_disjoint_token_domain_dwas(inputs, global.id_map, one_to_one, largest_token_id);
  if (!dwa) {
    NWA nwa = remapped_nwa_union(inputs, global.id_map, nullptr, nullptr);
    dwa = determinize_or_abort(nwa, "merge terminal NWA determinization failed");
  }
  const auto t = Clock::now();
  MappedArtifact<DWA> mapped{weighted_automata::minimize_owned(std::move(*dwa)), std::move(global.id_map)};
  artifact::compact_dimensions_fast(mapped);
  TerminalDwaPhaseProfile profile{};
  profile[profile_slot::kCompactMs] = util::ms_since(t);
  return {std::move(mapped), profile};
}

MappedArtifact<DWA> merge_mapped_dwas(std::vector<MappedArtifact<DWA>> inputs, uint64_t tokenizer_state_count,
                                      uint32_t largest_token_id) {
  ZORVANE_ASSERT(!inputs.empty(), "merge_mapped_dwas called with empty inputs");
  std::vector<LocalIdMapTerminalDwa> locals;
  locals.reserve(inputs.size());
  for (auto& in : inputs)
    locals.push_back(LocalIdMapTerminalDwa{std::move(in.id_map), std::move(in.artifact), {}});
  return merge_local_id_maps_and_terminal_dwas(std::move(locals), tokenizer_state_count, largest_token_id).first;
}

}  // namespace zorvane::dwa_merge
