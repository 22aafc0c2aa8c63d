// Parser-family DWA merges: the two-family raw union or direct pair
// product, the disjoint union of three or more families, and the top-accept
// overlay of immediate families.
#include "zorvane/dwa_merge/parser_merge.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <tuple>

#include "zorvane/dwa_merge/global_id_map.hpp"
#include "zorvane/dwa_merge/merge.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"
#include "zorvane/weight/scoped_op_cache.hpp"
#include "zorvane/weighted_automata/determinize.hpp"
#include "zorvane/weighted_automata/difference.hpp"

namespace zorvane::dwa_merge {

namespace {
namespace parser_family {

using artifact::MappedArtifact;
using weighted_automata::StateId;
using Clock = std::chrono::steady_clock;
namespace sw = util::switches;

constexpr StateId kAbsent = UINT32_MAX;
constexpr size_t kDirectUnionMinStates = 16384;

bool profiling() { return sw::profile_compile() || sw::profile_compile_summary(); }
void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

DWA determinize_raw_union(const DWA& left, const DWA& right, const char* failure) {
  NWA nwa;
  std::vector<StateId> starts;
  starts = nwa.union_in_place(left.to_nwa(), starts);
  starts = nwa.union_in_place(right.to_nwa(), starts);
  nwa.set_start_states(std::move(starts));
  auto dwa = weighted_automata::determinize(nwa);
  ZORVANE_ASSERT(dwa.has_value(), "{}", failure);
  return std::move(*dwa);
}

void drop_empty_transitions(DWA& dwa) {
  for (auto& st : dwa.states_mut()) {
    bool any = false;
    for (const auto& [label, wt] : st.transitions.deref()) any |= wt.weight.is_empty();
    if (!any) continue;
    auto& row = st.transitions.deref_mut();
    absl::erase_if(row, [](const auto& entry) { return entry.second.weight.is_empty(); });
  }
}

// (left state, right state, left guard, right guard); kAbsent marks a side
// that is not present. Guards compare by value and hash structurally.
using PairKey = std::tuple<StateId, StateId, Weight, Weight>;

struct PairWork {
  StateId id;
  StateId a;
  StateId b;
  Weight ga;
  Weight gb;
};

struct PairBuilder {
  StateId base = 0;
  std::vector<weighted_automata::DWAState> states;
  absl::flat_hash_map<PairKey, StateId> table;
  std::deque<PairWork> queue;

  StateId intern_pair(StateId a, StateId b, const Weight& ga, const Weight& gb) {
    PairKey key{a, b, ga, gb};
    auto it = table.find(key);
    if (it != table.end()) return it->second;
    const StateId id = base + static_cast<StateId>(states.size());
    states.emplace_back();
    table.emplace(std::move(key), id);
    queue.push_back(PairWork{id, a, b, ga, gb});
    return id;
  }
};

std::optional<Weight> guarded(weight::ScopedWeightOpCache& cache, const Weight& guard, const Weight& w) {
  Weight x = cache.intersection(guard, w);
  if (x.is_empty()) return std::nullopt;
  return x;
}

// A full weight stands for every (TSID, token) its own id map knows. Some
// reconcile shortcuts keep the full sentinel as it is, and on a common map
// that knows more tokens it would then claim the other family's tokens too,
// so before reconciling every full weight is written out over its map.
template <class T>
void bound_full_weights(MappedArtifact<T>& mapped) {
  bool any = false;
  for (const Weight* w : mapped.weight_refs()) any |= w->is_full();
  if (!any) return;
  const uint32_t tsids = mapped.id_map.tokenizer_states.num_internal();
  const size_t tokens = mapped.id_map.num_internal_tokens();
  const Weight domain = tsids == 0 || tokens == 0
                            ? Weight::empty()
                            : Weight::from_uniform(0, tsids - 1,
                                                   weight::TokenSet::range(0, static_cast<uint32_t>(tokens - 1)));
  for (Weight* w : mapped.weight_refs_mut()) {
    if (w->is_full()) *w = domain;
  }
}

MappedArtifact<DWA> merge_two(std::vector<MappedArtifact<DWA>> families) {
  const auto start = Clock::now();
  const bool first_immediate = immediate_dwa_accepting_edges(families[0].artifact).has_value();
  const bool second_immediate = immediate_dwa_accepting_edges(families[1].artifact).has_value();
  const auto reconcile_start = Clock::now();
  bound_full_weights(families[0]);
  bound_full_weights(families[1]);
  artifact::InternalIdMap common;
  DWA left, right;
  if (first_immediate != second_immediate) {
    auto pair = MappedArtifact<DWA>::pair_forced_common(std::move(families[0]), std::move(families[1]));
    common = std::move(pair.id_map);
    left = std::move(pair.first);
    right = std::move(pair.second);
  } else {
    auto rec = MappedArtifact<DWA>::reconcile_vec(std::move(families));
    common = std::move(rec.id_map);
    left = std::move(rec.artifact[0]);
    right = std::move(rec.artifact[1]);
  }
  const double reconcile_ms = util::ms_since(reconcile_start);

  const size_t total_states = left.num_states() + right.num_states();
  const bool size_allows =
      total_states >= kDirectUnionMinStates && weighted_automata::normalize_direct_singletons_enabled(total_states);
  const bool direct = !sw::disable_direct_two_parser_union() &&
                      (size_allows || sw::experimental_direct_two_parser_union());
  DWA merged;
  double union_ms = 0;
  if (!direct) {
    const auto union_start = Clock::now();
    merged = determinize_raw_union(left, right, "parser-family NWA union must determinize");
    union_ms = util::ms_since(union_start);
  } else {
    std::optional<DWA> reference;
    if (sw::validate_direct_two_parser_union()) {
      reference = determinize_raw_union(left, right, "parser-family reference NWA union must determinize");
    }
    const auto union_start = Clock::now();
    merged = union_two_parser_dwas_direct(std::move(left), std::move(right));
    union_ms = util::ms_since(union_start);
    if (reference) {
      auto diff = weighted_automata::find_difference(merged, *reference);
      ZORVANE_ASSERT(diff.has_value(), "direct parser-family union equivalence check failed");
      ZORVANE_ASSERT(!diff->has_value(), "direct parser-family union differs from generic union on labels {}",
                     diff->has_value() ? "Some(" + weighted_automata::format_label_word(**diff) + ")" : "None");
    }
  }
  if (profiling()) {
    print_line(fmt::format("[zorvane/profile][parser_dwa_merge] inputs=2 mode={} reconcile_ms={:.3f} union_ms={:.3f} "
                           "states={} transitions={} total_ms={:.3f}\n",
                           direct ? "direct_two_dwa" : "exact_raw_union", reconcile_ms, union_ms, merged.num_states(),
                           merged.num_transitions(), util::ms_since(start)));
  }
  return MappedArtifact<DWA>{std::move(merged), std::move(common)};
}

ParserTopAcceptOverlay overlay_of(const std::vector<ImmediateEdge>& edges) {
  ParserTopAcceptOverlay overlay;
  for (const auto& e : edges) overlay.insert_or_assign(e.label, e.weight);
  return overlay;
}

std::vector<ImmediateEdge> immediate_edges_again(const DWA& dwa) {
  auto edges = immediate_dwa_accepting_edges(dwa);
  ZORVANE_ASSERT(edges.has_value(), "immediate parser shape was checked above");
  return std::move(*edges);
}

}  // namespace parser_family
}  // namespace

DWA union_two_parser_dwas_direct(DWA left, DWA right) {
  using namespace parser_family;
  left.invalidate_graph_caches();
  right.invalidate_graph_caches();
  const StateId L = static_cast<StateId>(left.num_states());
  const StateId R = static_cast<StateId>(right.num_states());
  const bool jump = weighted_automata::normalize_direct_singletons_enabled(static_cast<size_t>(L) + R);
  drop_empty_transitions(left);
  drop_empty_transitions(right);
  weight::ScopedWeightOpCache cache;

  PairBuilder pairs;
  pairs.base = L + R;
  const StateId start = pairs.intern_pair(left.start_state(), right.start_state(), Weight::all(), Weight::all());
  while (!pairs.queue.empty()) {
    PairWork w = std::move(pairs.queue.front());
    pairs.queue.pop_front();
    const weighted_automata::DWAState* sa = w.a != kAbsent ? &left.states().at(w.a) : nullptr;
    const weighted_automata::DWAState* sb = w.b != kAbsent ? &right.states().at(w.b) : nullptr;

    std::optional<Weight> fa, fb;
    if (sa != nullptr && sa->final_weight) fa = guarded(cache, w.ga, *sa->final_weight);
    if (sb != nullptr && sb->final_weight) fb = guarded(cache, w.gb, *sb->final_weight);
    std::optional<Weight> final_weight;
    if (fa && fb) {
      final_weight = cache.union_(*fa, *fb);
    } else if (fa) {
      final_weight = fa;
    } else if (fb) {
      final_weight = fb;
    }

    weighted_automata::DwaRowMap row;
    static const weighted_automata::DwaRowMap kNoRow;
    const auto& ra = sa != nullptr ? sa->transitions.deref() : kNoRow;
    const auto& rb = sb != nullptr ? sb->transitions.deref() : kNoRow;
    auto ia = ra.begin();
    auto ib = rb.begin();
    while (ia != ra.end() || ib != rb.end()) {
      const bool take_a = ib == rb.end() || (ia != ra.end() && ia->first <= ib->first);
      const bool take_b = ia == ra.end() || (ib != rb.end() && ib->first <= ia->first);
      const weighted_automata::Label label = take_a ? ia->first : ib->first;
      std::optional<Weight> x, y;
      if (take_a) x = guarded(cache, w.ga, ia->second.weight);
      if (take_b) y = guarded(cache, w.gb, ib->second.weight);
      if (x && y) {
        const StateId t = pairs.intern_pair(ia->second.target, ib->second.target, *x, *y);
        row.insert_or_assign(label, weighted_automata::WeightedTarget{t, cache.union_(*x, *y)});
      } else if (x) {
        const StateId t = jump ? ia->second.target
                               : pairs.intern_pair(ia->second.target, kAbsent, *x, Weight::empty());
        row.insert_or_assign(label, weighted_automata::WeightedTarget{t, *x});
      } else if (y) {
        const StateId t = jump ? ib->second.target + L
                               : pairs.intern_pair(kAbsent, ib->second.target, Weight::empty(), *y);
        row.insert_or_assign(label, weighted_automata::WeightedTarget{t, *y});
      }
      if (take_a) ++ia;
      if (take_b) ++ib;
    }
    auto& out = pairs.states[w.id - pairs.base];
    out.transitions = weighted_automata::DwaTransitionMap::owned(std::move(row));
    out.final_weight = std::move(final_weight);
  }

  // Lay out left, right (targets shifted by L), then the pairs.
  std::vector<weighted_automata::DWAState> all = std::move(left.states_mut());
  for (auto& st : right.states_mut()) {
    if (!st.transitions.empty()) {
      for (auto& [label, wt] : st.transitions.deref_mut()) wt.target += L;
    }
    all.push_back(std::move(st));
  }
  for (auto& st : pairs.states) all.push_back(std::move(st));

  // Keep what the start pair reaches, renumbered in ascending old id order.
  std::vector<uint8_t> reached(all.size(), 0);
  std::deque<StateId> bfs{start};
  reached[start] = 1;
  while (!bfs.empty()) {
    const StateId s = bfs.front();
    bfs.pop_front();
    for (const auto& [label, wt] : all[s].transitions.deref()) {
      ZORVANE_ASSERT(wt.target < all.size(), "direct parser-family union: target {} out of range", wt.target);
      if (!reached[wt.target]) {
        reached[wt.target] = 1;
        bfs.push_back(wt.target);
      }
    }
  }
  std::vector<StateId> renumber(all.size(), kAbsent);
  StateId next = 0;
  for (size_t s = 0; s < all.size(); ++s) {
    if (reached[s]) renumber[s] = next++;
  }
  std::vector<weighted_automata::DWAState> kept;
  kept.reserve(next);
  for (size_t s = 0; s < all.size(); ++s) {
    if (!reached[s]) continue;
    if (!all[s].transitions.empty()) {
      for (auto& [label, wt] : all[s].transitions.deref_mut()) wt.target = renumber[wt.target];
    }
    kept.push_back(std::move(all[s]));
  }
  return DWA(std::move(kept), renumber[start]);
}

artifact::MappedArtifact<DWA> merge_mapped_parser_dwas(std::vector<artifact::MappedArtifact<DWA>> families,
                                                       uint64_t tokenizer_state_count, uint32_t largest_token_id) {
  using namespace parser_family;
  ZORVANE_ASSERT(!families.empty(), "merge_mapped_parser_dwas called with empty inputs");
  if (families.size() == 1) return std::move(families.front());
  if (families.size() == 2) return merge_two(std::move(families));

  std::vector<LocalIdMapTerminalDwa> locals;
  locals.reserve(families.size());
  for (auto& f : families) locals.push_back(LocalIdMapTerminalDwa{std::move(f.id_map), std::move(f.artifact), {}});
  const auto start = Clock::now();
  // Deferred singleton token classes must be listed before the maps unify.
  for (auto& in : locals) in.id_map.materialize_deferred_vocab_singletons();
  std::vector<const artifact::InternalIdMap*> maps;
  for (const auto& in : locals) maps.push_back(&in.id_map);
  UnifiedGlobalIdMap global = build_unified_global_id_map(maps, tokenizer_state_count, largest_token_id);
  const OneToOneTokenArrays* one_to_one = global.one_to_one ? &*global.one_to_one : nullptr;
  if (auto dwa = try_merge_disjoint_token_domain_dwas(locals, global.id_map, one_to_one, largest_token_id)) {
    if (profiling()) {
      print_line(fmt::format("[zorvane/profile][parser_dwa_merge] inputs={} mode=direct_disjoint states={} "
                             "transitions={} total_ms={:.3f}\n",
                             locals.size(), dwa->num_states(), dwa->num_transitions(), util::ms_since(start)));
    }
    return MappedArtifact<DWA>{std::move(*dwa), std::move(global.id_map)};
  }
  std::vector<MappedArtifact<DWA>> back;
  back.reserve(locals.size());
  for (auto& in : locals) back.push_back(MappedArtifact<DWA>{std::move(in.dwa), std::move(in.id_map)});
  return merge_mapped_dwas(std::move(back), tokenizer_state_count, largest_token_id);
}

std::pair<artifact::MappedArtifact<DWA>, std::optional<ParserTopAcceptOverlay>>
merge_mapped_parser_dwas_with_top_accept(std::vector<artifact::MappedArtifact<DWA>> families,
                                         uint64_t tokenizer_state_count, uint32_t largest_token_id) {
  using namespace parser_family;
  ZORVANE_ASSERT(!families.empty(), "merge_mapped_parser_dwas_with_top_accept called with empty inputs");
  if (families.size() == 1) return {std::move(families.front()), std::nullopt};

  if (families.size() == 2) {
    const auto start = Clock::now();
    const bool first = immediate_dwa_accepting_edges(families[0].artifact).has_value();
    const bool second = immediate_dwa_accepting_edges(families[1].artifact).has_value();
    if (!first && !second) {
      return {merge_mapped_parser_dwas(std::move(families), tokenizer_state_count, largest_token_id), std::nullopt};
    }
    const size_t overlay_at = first ? 0 : 1;
    MappedArtifact<DWA> primary = std::move(families[1 - overlay_at]);
    MappedArtifact<ParserTopAcceptOverlay> overlay{overlay_of(immediate_edges_again(families[overlay_at].artifact)),
                                                   std::move(families[overlay_at].id_map)};
    bound_full_weights(primary);
    bound_full_weights(overlay);
    auto pair = MappedArtifact<DWA>::pair_forced_common(std::move(primary), std::move(overlay));
    if (profiling()) {
      print_line(fmt::format("[zorvane/profile][parser_dwa_merge] inputs=2 mode=top_accept_overlay overlay_labels={} "
                             "states={} transitions={} total_ms={:.3f}\n",
                             pair.second.size(), pair.first.num_states(), pair.first.num_transitions(),
                             util::ms_since(start)));
    }
    return {MappedArtifact<DWA>{std::move(pair.first), pair.id_map}, std::move(pair.second)};
  }

  size_t immediate = 0;
  for (const auto& f : families) immediate += immediate_dwa_accepting_edges(f.artifact).has_value() ? 1 : 0;
  if (immediate == 0 || immediate == families.size()) {
    return {merge_mapped_parser_dwas(std::move(families), tokenizer_state_count, largest_token_id), std::nullopt};
  }
  const auto start = Clock::now();
  const size_t count = families.size();
  std::vector<MappedArtifact<DWA>> primaries;
  std::optional<MappedArtifact<ParserTopAcceptOverlay>> accumulated;
  for (auto& f : families) {
    if (!immediate_dwa_accepting_edges(f.artifact)) {
      primaries.push_back(std::move(f));
      continue;
    }
    MappedArtifact<ParserTopAcceptOverlay> next{overlay_of(immediate_edges_again(f.artifact)), std::move(f.id_map)};
    bound_full_weights(next);
    if (!accumulated) {
      accumulated = std::move(next);
      continue;
    }
    auto pair = MappedArtifact<ParserTopAcceptOverlay>::pair_forced_common(std::move(*accumulated), std::move(next));
    ParserTopAcceptOverlay joined = std::move(pair.first);
    for (auto& [label, w] : pair.second) {
      auto it = joined.find(label);
      if (it == joined.end()) {
        joined.emplace(label, std::move(w));
      } else {
        it->second = Weight::union_(it->second, w);
      }
    }
    accumulated = MappedArtifact<ParserTopAcceptOverlay>{std::move(joined), std::move(pair.id_map)};
  }
  const size_t primary_count = primaries.size();
  MappedArtifact<DWA> primary =
      primaries.size() == 1 ? std::move(primaries.front())
                            : merge_mapped_parser_dwas(std::move(primaries), tokenizer_state_count, largest_token_id);
  ZORVANE_ASSERT(accumulated.has_value(), "at least one immediate parser family was counted");
  bound_full_weights(primary);
  auto pair = MappedArtifact<DWA>::pair_forced_common(std::move(primary), std::move(*accumulated));
  if (profiling()) {
    print_line(fmt::format("[zorvane/profile][parser_dwa_merge] inputs={} mode=multi_top_accept_overlay "
                           "overlay_families={} primary_families={} overlay_labels={} states={} transitions={} "
                           "total_ms={:.3f}\n",
                           count, immediate, primary_count, pair.second.size(), pair.first.num_states(),
                           pair.first.num_transitions(), util::ms_since(start)));
  }
  return {MappedArtifact<DWA>{std::move(pair.first), std::move(pair.id_map)}, std::move(pair.second)};
}

}  // namespace zorvane::dwa_merge
