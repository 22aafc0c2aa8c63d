// The token-deterministic terminal NWA merge: partitions that own disjoint
// vocabulary tokens are remapped onto the global id map and appended to one
// NWA whose single start state fuses the partitions' start states. Since no
// token is shared, the transitions leaving a state on one label carry
// pairwise disjoint weights, so no determinisation is needed.
#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include <chrono>
#include <cstdio>

#include "zorvane/dwa_merge/merge.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"
#include "zorvane/weighted_automata/determinize.hpp"
#include "zorvane/weighted_automata/difference.hpp"
#include "zorvane/weighted_automata/nwa_minimize.hpp"

namespace zorvane::dwa_merge {

using artifact::kUnmapped;
using artifact::MappedArtifact;
using weighted_automata::StateId;
using Clock = std::chrono::steady_clock;

namespace {

struct RemapStats {
  absl::flat_hash_set<uintptr_t> counted;
  uint64_t unique_weights = 0, full_weights = 0, compact_entries = 0, local_tsid_visits = 0,
           global_tsid_expansions = 0, max_local_entry_span = 0, max_global_entry_expansion = 0;

  void visit(const Weight& w, const LocalToGlobalMap& tsids) {
    if (w.is_empty() || !counted.insert(w.identity()).second) return;
    ++unique_weights;
    if (w.is_full()) {
      ++full_weights;
      for (const auto& l : tsids) global_tsid_expansions += l.size();
      return;
    }
    for (const auto& run : w.runs()) {
      ++compact_entries;
      const uint64_t span = run.last < run.first ? 1 : uint64_t{run.last} - run.first + 1;
      local_tsid_visits += span;
      max_local_entry_span = std::max(max_local_entry_span, span);
      uint64_t expansion = 0;
      for (uint64_t j = run.first; j <= run.last; ++j)
        if (j < tsids.size()) expansion += tsids[j].size();
      global_tsid_expansions += expansion;
      max_global_entry_expansion = std::max(max_global_entry_expansion, expansion);
    }
  }
};

// Keeps the states reachable from the start list (labelled and epsilon
// edges), renumbered in ascending old id order, with their sources.
void prune_unreachable_nwa_with_sources(NWA& nwa, std::vector<std::optional<size_t>>& sources) {
  auto [states, starts] = std::move(nwa).into_parts();
  std::vector<bool> seen(states.size(), false);
  std::vector<StateId> stack;
  for (StateId s : starts)
    if (s < states.size() && !seen[s]) {
      seen[s] = true;
      stack.push_back(s);
    }
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    auto visit = [&](StateId t) {
      if (t < states.size() && !seen[t]) {
        seen[t] = true;
        stack.push_back(t);
      }
    };
    for (const auto& [label, edges] : states[s].transitions)
      for (const auto& e : edges) visit(e.target);
    for (const auto& e : states[s].epsilons) visit(e.target);
  }
  std::vector<StateId> new_id(states.size(), kUnmapped);
  StateId next = 0;
  for (size_t s = 0; s < states.size(); ++s)
    if (seen[s]) new_id[s] = next++;
  std::vector<weighted_automata::NWAState> kept;
  std::vector<std::optional<size_t>> kept_sources;
  kept.reserve(next);
  kept_sources.reserve(next);
  for (size_t s = 0; s < states.size(); ++s) {
    if (!seen[s]) continue;
    auto& st = states[s];
    for (auto& [label, edges] : st.transitions)
      for (auto& e : edges) e.target = new_id[e.target];
    for (auto& e : st.epsilons) e.target = new_id[e.target];
    kept.push_back(std::move(st));
    kept_sources.push_back(s < sources.size() ? sources[s] : std::nullopt);
  }
  std::vector<StateId> new_starts;
  for (StateId s : starts)
    if (s < new_id.size() && new_id[s] != kUnmapped) new_starts.push_back(new_id[s]);
  nwa = NWA(std::move(kept), std::move(new_starts));
  sources = std::move(kept_sources);
}

std::optional<uint32_t> offset_of_direct_map(const std::vector<uint32_t>& direct) {
  if (direct.empty()) return std::nullopt;
  const uint64_t f = direct[0];
  for (size_t k = 0; k < direct.size(); ++k)
    if (direct[k] == kUnmapped || uint64_t{direct[k]} != f + k) return std::nullopt;
  return static_cast<uint32_t>(f);
}

std::optional<TsidBlocks> contiguous_blocks(const LocalToGlobalMap& tsids) {
  TsidBlocks blocks;
  uint64_t expected = 0;
  for (const auto& list : tsids) {
    if (list.empty()) return std::nullopt;
    for (size_t k = 0; k < list.size(); ++k)
      if (uint64_t{list[k]} != expected + k) return std::nullopt;
    blocks.emplace_back(list.front(), list.back());
    expected = uint64_t{list.back()} + 1;
  }
  return blocks;
}

uint64_t tsid_run_count(const LocalToGlobalMap& tsids) {
  uint64_t runs = 0;
  for (const auto& l : tsids) {
    if (l.size() <= 1) {
      runs += l.size();
      continue;
    }
    runs += 1;
    for (size_t k = 1; k < l.size(); ++k) runs += uint64_t{l[k]} != uint64_t{l[k - 1]} + 1;
  }
  return runs;
}

}  // namespace

std::optional<MergedTerminalAutomaton> try_merge_id_maps_and_token_deterministic_nwa_impl(
    std::span<const LocalIdMapTerminalDwa> inputs, uint64_t tokenizer_state_count, uint32_t largest_token_id,
    bool proven) {
  const size_t n = inputs.size();
  if (n < 2) return std::nullopt;
  if (proven) {
    if (util::switches::assert_proven_disjoint_token_nwa_domains())
      ZORVANE_ASSERT(inputs_have_disjoint_token_domains(inputs, largest_token_id),
                     "caller-proven token-NWA merge received overlapping vocabulary domains");
  } else if (!inputs_have_disjoint_token_domains(inputs, largest_token_id)) {
    return std::nullopt;
  }
  const auto start = Clock::now();

  // The input whose local TSIDs order the global ones.
  std::optional<size_t> source;
  if (auto chosen = util::switches::experimental_order_token_nwa_tsid_by_source()) {
    if (*chosen < n) source = static_cast<size_t>(*chosen);
  } else {
    size_t best = 0;
    for (size_t i = 0; i < n; ++i)
      if (inputs[i].id_map.tokenizer_states.internal_to_originals.size() >=
          inputs[best].id_map.tokenizer_states.internal_to_originals.size())
        best = i;
    source = best;
  }

  std::vector<const InternalIdMap*> maps;
  for (const auto& in : inputs) maps.push_back(&in.id_map);
  InternalIdMap global;
  std::vector<LocalToGlobalMap> tsid_maps;
  std::optional<OneToOneTokenArrays> direct;
  if (proven || util::switches::experimental_fast_disjoint_terminal_nwa_id_map()) {
    FastGlobalIdMap fast =
        build_unified_global_id_map_fast(maps, tokenizer_state_count, largest_token_id, source, true);
    auto* d = std::get_if<DirectTokenMaps>(&fast.token_maps);
    ZORVANE_ASSERT(d != nullptr, "disjoint token domains must produce direct token maps");
    direct = std::move(d->per_input);
    global = std::move(fast.id_map);
    tsid_maps = std::move(fast.local_to_global_tsids);
  } else {
    UnifiedGlobalIdMap unified = build_unified_global_id_map(maps, tokenizer_state_count, largest_token_id);
    global = std::move(unified.id_map);
    direct = std::move(unified.one_to_one);
    for (const auto& in : inputs) tsid_maps.push_back(build_local_to_global_tsid_map(in, global));
  }
  const double id_map_ms = util::ms_since(start);

  std::optional<TsidBlocks> blocks;
  if (source) blocks = contiguous_blocks(tsid_maps[*source]);

  const auto remap_start = Clock::now();
  const bool profile = util::switches::profile_compile() || util::switches::profile_compile_summary();
  const uint32_t n_tsids = global.tokenizer_states.num_internal();
  double token_map_ms = 0, clone_ms = 0, remap_ms = 0, to_nwa_ms = 0, append_ms = 0, fuse_ms = 0;
  NWA combined;
  std::vector<std::optional<size_t>> sources;
  StateId combined_start = 0;
  for (size_t i = 0; i < n; ++i) {
    const LocalIdMapTerminalDwa& in = inputs[i];
    if (util::switches::profile_token_nwa_remap_detail()) {
      RemapStats stats;
      for (const auto& st : in.dwa.states()) {
        if (st.final_weight) stats.visit(*st.final_weight, tsid_maps[i]);
        auto entries = st.transitions.entries();
        while (auto e = entries.next()) stats.visit(*e->weight, tsid_maps[i]);
      }
      std::fputs(fmt::format("[zorvane/profile][token_nwa_remap_detail] input={} unique_weights={} full_weights={} "
                             "compact_entries={} local_tsid_visits={} global_tsid_expansions={} "
                             "max_local_entry_span={} max_global_entry_expansion={}\n",
                             i, stats.unique_weights, stats.full_weights, stats.compact_entries,
                             stats.local_tsid_visits, stats.global_tsid_expansions, stats.max_local_entry_span,
                             stats.max_global_entry_expansion)
                     .c_str(),
                 stderr);
    }
    auto t = Clock::now();
    std::optional<uint32_t> offset = direct ? offset_of_direct_map((*direct)[i]) : std::nullopt;
    if (profile) token_map_ms += util::ms_since(t);
    const auto remap_t = Clock::now();
    LocalToGlobalMap table;
    TokenRemap remap = TokenRemap::offset(0, 0);
    if (offset) {
      remap = TokenRemap::offset(*offset, static_cast<uint32_t>(in.id_map.num_internal_tokens()));
    } else {
      table = direct ? build_direct_local_to_global_token_map((*direct)[i])
                     : build_local_to_global_token_map(in, global.vocab_tokens.original_to_internal);
      remap = TokenRemap::table(table);
    }
    double input_remap_ms = util::ms_since(remap_t);
    t = Clock::now();
    DWA copy = in.dwa;
    if (profile) clone_ms += util::ms_since(t);
    t = Clock::now();
    if (source && *source == i && blocks && offset) {
      WeightCache weight_cache;
      TokenSetCache token_cache;
      for (auto& st : copy.states_mut()) {
        if (st.final_weight) {
          Weight f = remap_weight_with_contiguous_tsid_blocks_cached(*st.final_weight, *blocks, remap,
                                                                     weight_cache, token_cache);
          if (f.is_empty()) st.final_weight.reset();
          else st.final_weight = std::move(f);
        }
        auto& row = st.transitions.deref_mut();
        for (auto& [label, target] : row)
          target.weight = remap_weight_with_contiguous_tsid_blocks_cached(target.weight, *blocks, remap,
                                                                          weight_cache, token_cache);
        absl::erase_if(row, [](const auto& entry) { return entry.second.weight.is_empty(); });
      }
    } else {
      remap_dwa_with_token_remap(copy, tsid_maps[i], remap, n_tsids);
    }
    input_remap_ms += util::ms_since(t);
    remap_ms += input_remap_ms;
    if (profile) {
      uint64_t pairs = 0, fanout = 0;
      for (const auto& l : tsid_maps[i]) {
        pairs += l.size();
        fanout = std::max<uint64_t>(fanout, l.size());
      }
      std::fputs(fmt::format("[zorvane/profile][token_deterministic_terminal_nwa_input] input={} states={} "
                             "transitions={} local_tsids={} tsid_pairs={} tsid_runs={} tsid_max_fanout={} "
                             "remap_ms={:.3}\n",
                             i, in.dwa.num_states(), in.dwa.num_transitions(), tsid_maps[i].size(), pairs,
                             tsid_run_count(tsid_maps[i]), fanout, input_remap_ms)
                     .c_str(),
                 stderr);
    }
    t = Clock::now();
    NWA nwa = copy.to_nwa();
    if (profile) to_nwa_ms += util::ms_since(t);
    t = Clock::now();
    const size_t before = combined.num_states();
    std::vector<StateId> starts = combined.append_with_body(nwa);
    sources.resize(combined.num_states(), i);
    if (profile) append_ms += util::ms_since(t);
    ZORVANE_ASSERT(!starts.empty() && starts.front() >= before, "source DWA conversion lost its start state");
    const StateId s = starts.front();
    if (i == 0) {
      combined_start = s;
      sources[s] = std::nullopt;
      continue;
    }
    t = Clock::now();
    const weighted_automata::NWAState other = combined.states()[s];
    ZORVANE_ASSERT(other.epsilons.empty(), "source DWA conversion must not create epsilon edges");
    if (other.final_weight) {
      const auto& current = combined.states()[combined_start].final_weight;
      combined.set_final_weight(combined_start,
                                current ? Weight::union_(*current, *other.final_weight) : *other.final_weight);
    }
    for (const auto& [label, edges] : other.transitions)
      for (const auto& e : edges) combined.add_transition(combined_start, label, e.target, e.weight);
    if (profile) fuse_ms += util::ms_since(t);
  }
  combined.set_start_states({combined_start});
  auto t = Clock::now();
  prune_unreachable_nwa_with_sources(combined, sources);
  const double prune_ms = util::ms_since(t);

  double source_quotient_ms = 0, refine_ms = 0;
  if (util::switches::experimental_quotient_token_nwa_by_source()) {
    t = Clock::now();
    auto q = weighted_automata::quotient_disjoint_source_nwa_owned(std::move(combined), sources);
    ZORVANE_ASSERT(q.has_value(), "token-deterministic source quotient failed");
    combined = std::move(*q);
    source_quotient_ms = util::ms_since(t);
    if (util::switches::experimental_refine_token_nwa_after_source_quotient()) {
      t = Clock::now();
      auto r = weighted_automata::minimize_token_deterministic_nwa_owned(std::move(combined));
      ZORVANE_ASSERT(r.has_value(), "token-deterministic refinement after source quotient failed");
      combined = std::move(*r);
      refine_ms = util::ms_since(t);
    }
  } else if (util::switches::experimental_minimize_token_deterministic_terminal_nwa()) {
    t = Clock::now();
    auto r = weighted_automata::minimize_token_deterministic_nwa_owned(std::move(combined));
    ZORVANE_ASSERT(r.has_value(), "token-deterministic terminal NWA minimization failed");
    combined = std::move(*r);
    refine_ms = util::ms_since(t);
  }
  const double remap_and_union_ms = util::ms_since(remap_start);

  if (util::switches::assert_direct_global_terminal_dwa_merge_equivalence()) {
    DWA reference = generic_global_union_determinization(inputs, global, direct ? &*direct : nullptr);
    auto det = weighted_automata::determinize(combined);
    ZORVANE_ASSERT(det.has_value(), "token-deterministic terminal NWA assertion determinization failed");
    auto diff = weighted_automata::find_difference(*det, reference);
    ZORVANE_ASSERT(diff.has_value(), "token-deterministic terminal NWA equivalence requires acyclic inputs");
    ZORVANE_ASSERT(!diff->has_value(), "token-deterministic terminal NWA differs from generic NWA union on labels {}",
                   diff->has_value() ? "Some(" + weighted_automata::format_label_word(**diff) + ")" : std::string());
    if (profile) std::fputs("[zorvane/profile][token_deterministic_terminal_nwa_equivalence] result=equivalent\n", stderr);
  }
  const double total_ms = util::ms_since(start);
  if (profile) {
    std::fputs(fmt::format("[zorvane/profile][token_deterministic_terminal_nwa_merge] inputs={} id_map_ms={:.3} "
                           "remap_and_union_ms={:.3} tsid_map_ms={:.3} token_map_ms={:.3} clone_ms={:.3} "
                           "remap_ms={:.3} to_nwa_ms={:.3} append_ms={:.3} fuse_start_ms={:.3} prune_ms={:.3} "
                           "source_quotient_ms={:.3} refine_ms={:.3} states={} transitions={} total_ms={:.3}\n",
                           n, id_map_ms, remap_and_union_ms, 0.0, token_map_ms, clone_ms, remap_ms, to_nwa_ms,
                           append_ms, fuse_ms, prune_ms, source_quotient_ms, refine_ms, combined.num_states(),
                           combined.num_transitions(), total_ms)
                   .c_str(),
               stderr);
  }
  TerminalDwaPhaseProfile out_profile{};
  out_profile[profile_slot::kIdMapMs] = id_map_ms;
  out_profile[profile_slot::kTotalMs] = total_ms;
  return MergedTerminalAutomaton{
      MappedArtifact<TerminalAutomaton>{TerminalAutomaton(std::move(combined)), std::move(global)}, out_profile};
}

std::optional<MergedTerminalAutomaton> try_merge_id_maps_and_token_deterministic_nwa(
    std::span<const LocalIdMapTerminalDwa> inputs, uint64_t tokenizer_state_count, uint32_t largest_token_id) {
  return try_merge_id_maps_and_token_deterministic_nwa_impl(inputs, tokenizer_state_count, largest_token_id, false);
}

std::optional<MergedTerminalAutomaton> try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(
    std::span<const LocalIdMapTerminalDwa> inputs, uint64_t tokenizer_state_count, uint32_t largest_token_id) {
  return try_merge_id_maps_and_token_deterministic_nwa_impl(inputs, tokenizer_state_count, largest_token_id, true);
}

}  // namespace zorvane::dwa_merge
