// MappedArtifact: a compile-time weighted artifact bound to the id map its
// weights are stated in, and the weight listings through which compaction,
// remapping and reconciliation reach every weight without knowing the kind.
//
// A weight relates TSIDs to internal token ids; those ids mean something only
// through an `InternalIdMap`. An artifact (DWA, NWA, TerminalAutomaton, a
// weight table keyed by u32 or i32, a ParserTopAccept, or a list or pair of
// these) therefore travels as `MappedArtifact<T>{artifact, id_map}`.
//
// Listings. `weight_refs(a)` returns read-only references to every weight slot
// of `a`, one entry per slot (empty and full weights included, a value held
// by many slots listed once per slot), in a fixed order per kind:
//   DWA    per state ascending: final weight when present, then the row's
//          weights in ascending signed label order (through the read view);
//   NWA    per state ascending: final weight when present, then per label
//          ascending that label's edges in insertion order, then epsilons;
//   TerminalAutomaton  the held DWA's or NWA's listing;
//   list   element listings concatenated; pair (A, B): A's then B's;
//   table  values in ascending key order; ParserTopAccept: its own order.
// `weight_refs_mut(a)` lists the same slots in the same order, writable. On a
// DWA it first empties the graph caches and turns every row into an owned
// row (copy on write), so the references point into rows private to this
// automaton; on an NWA it empties the NWA's caches. Callers (compaction plans
// and their application) rely on the two listings of one unchanged artifact
// naming the same slot at every position.
//
// Lifetime: a listing borrows the artifact; the artifact must not change
// other than through the writable listing while a listing is alive.
//
// Cost: one pass, appending to one array; the writable DWA listing copies
// every shared or packed row it touches.
//
// Threads: a listing is taken and used on one thread; distinct artifacts may
// be listed on different threads since they share only immutable weights.
#pragma once

#include <cstdint>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/artifact/parser_top_accept.hpp"
#include "zorvane/artifact/reconcile.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/nwa.hpp"
#include "zorvane/weighted_automata/terminal_automaton.hpp"

namespace zorvane::artifact {

using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;

// Weight tables: ordered maps from a key to one weight.
using WeightTableU32 = std::map<uint32_t, Weight>;
using WeightTableI32 = std::map<int32_t, Weight>;

// ---- listing appenders, one overload per artifact kind ----
void append_weight_refs(const DWA& dwa, WeightRefList& out);
void append_weight_refs_mut(DWA& dwa, WeightRefMutList& out);
void append_weight_refs(const NWA& nwa, WeightRefList& out);
void append_weight_refs_mut(NWA& nwa, WeightRefMutList& out);
void append_weight_refs(const TerminalAutomaton& automaton, WeightRefList& out);
void append_weight_refs_mut(TerminalAutomaton& automaton, WeightRefMutList& out);
inline void append_weight_refs(const ParserTopAccept& table, WeightRefList& out) {
  table.append_weight_refs(out);
}
inline void append_weight_refs_mut(ParserTopAccept& table, WeightRefMutList& out) {
  table.append_weight_refs_mut(out);
}

template <class K>
void append_weight_refs(const std::map<K, Weight>& table, WeightRefList& out);
template <class K>
void append_weight_refs_mut(std::map<K, Weight>& table, WeightRefMutList& out);
template <class T>
void append_weight_refs(const std::vector<T>& list, WeightRefList& out);
template <class T>
void append_weight_refs_mut(std::vector<T>& list, WeightRefMutList& out);
template <class A, class B>
void append_weight_refs(const std::pair<A, B>& pair, WeightRefList& out);
template <class A, class B>
void append_weight_refs_mut(std::pair<A, B>& pair, WeightRefMutList& out);

template <class K>
void append_weight_refs(const std::map<K, Weight>& table, WeightRefList& out) {
  for (const auto& [key, w] : table) out.push_back(&w);
}
template <class K>
void append_weight_refs_mut(std::map<K, Weight>& table, WeightRefMutList& out) {
  for (auto& [key, w] : table) out.push_back(&w);
}
template <class T>
void append_weight_refs(const std::vector<T>& list, WeightRefList& out) {
  for (const T& element : list) append_weight_refs(element, out);
}
template <class T>
void append_weight_refs_mut(std::vector<T>& list, WeightRefMutList& out) {
  for (T& element : list) append_weight_refs_mut(element, out);
}
template <class A, class B>
void append_weight_refs(const std::pair<A, B>& pair, WeightRefList& out) {
  append_weight_refs(pair.first, out);
  append_weight_refs(pair.second, out);
}
template <class A, class B>
void append_weight_refs_mut(std::pair<A, B>& pair, WeightRefMutList& out) {
  append_weight_refs_mut(pair.first, out);
  append_weight_refs_mut(pair.second, out);
}

// The read-only listing of any artifact kind above.
template <class T>
WeightRefList weight_refs(const T& artifact) {
  WeightRefList out;
  append_weight_refs(artifact, out);
  return out;
}

// The writable listing: same slots, same order (see the header comment for
// what it does to DWA rows and automaton caches first).
template <class T>
WeightRefMutList weight_refs_mut(T& artifact) {
  WeightRefMutList out;
  append_weight_refs_mut(artifact, out);
  return out;
}

// Whether two maps number ids the same way: only the two
// original-to-internal arrays are compared (member lists, representatives
// and deferred lists are not), so artifacts sharing a numbering skip every
// rewrite.
inline bool same_id_numbering(const InternalIdMap& a, const InternalIdMap& b) {
  return a.tokenizer_states.original_to_internal == b.tokenizer_states.original_to_internal &&
         a.vocab_tokens.original_to_internal == b.vocab_tokens.original_to_internal;
}

// The result of pairing two artifacts onto a forced common map.
template <class A, class B>
struct ForcedCommonPair {
  InternalIdMap id_map;
  A first;
  B second;
};

template <class T>
struct MappedArtifact {
  T artifact;
  InternalIdMap id_map;

  WeightRefList weight_refs() const { return zorvane::artifact::weight_refs(artifact); }
  WeightRefMutList weight_refs_mut() { return zorvane::artifact::weight_refs_mut(artifact); }

  // The artifact restated over `common` (kept as it is, with its own map,
  // when the numberings already agree).
  static MappedArtifact remap_into_existing_common(MappedArtifact mapped,
                                                   const InternalIdMap& common) {
    if (same_id_numbering(mapped.id_map, common)) return mapped;
    remap_weights_into_existing_common(mapped.weight_refs_mut(), mapped.id_map, common);
    mapped.id_map = common;
    return mapped;
  }

  // Folds the inputs pairwise onto one map; the list keeps the input order.
  // An empty list is a broken invariant.
  static MappedArtifact<std::vector<T>> reconcile_vec(std::vector<MappedArtifact> inputs) {
    ZORVANE_ASSERT(!inputs.empty(), "MappedArtifact::reconcile_vec called with empty inputs");
    MappedArtifact<std::vector<T>> out;
    out.artifact.reserve(inputs.size());
    out.artifact.push_back(std::move(inputs.front().artifact));
    out.id_map = std::move(inputs.front().id_map);
    for (size_t i = 1; i < inputs.size(); ++i) {
      auto& next = inputs[i];
      const WeightRefMutList accumulated = out.weight_refs_mut();
      const WeightRefMutList incoming = next.weight_refs_mut();
      reconcile_weight_id_maps(accumulated, out.id_map, incoming, next.id_map);
      out.artifact.push_back(std::move(next.artifact));
      next.id_map = {};
    }
    return out;
  }

  // One common map built from every input at once; tokenizer states that all
  // inputs leave unmapped stay unmapped. Each artifact is rewritten at most
  // once.
  static MappedArtifact<std::vector<T>> reconcile_vec_preserving_unmapped_tokenizer(
      std::vector<MappedArtifact> inputs) {
    ZORVANE_ASSERT(!inputs.empty(),
                   "MappedArtifact::reconcile_vec_preserving_unmapped_tokenizer called with "
                   "empty inputs");
    std::vector<const InternalIdMap*> maps;
    for (const auto& m : inputs) maps.push_back(&m.id_map);
    MappedArtifact<std::vector<T>> out;
    out.id_map = build_common_internal_id_map_impl(maps, true);
    for (auto& m : inputs) {
      if (!same_id_numbering(m.id_map, out.id_map)) {
        remap_weights_into_existing_common(m.weight_refs_mut(), m.id_map, out.id_map);
      }
      out.artifact.push_back(std::move(m.artifact));
      m.id_map = {};
    }
    return out;
  }

  // Joins two mapped artifacts into one mapped pair (T = pair<A, B>).
  template <class A, class B>
    requires std::is_same_v<T, std::pair<A, B>>
  static MappedArtifact from(MappedArtifact<A> first, MappedArtifact<B> second) {
    if (same_id_numbering(first.id_map, second.id_map)) {
      return {{std::move(first.artifact), std::move(second.artifact)}, std::move(first.id_map)};
    }
    InternalIdMap common = reconcile_weight_id_maps_into_common(
        first.weight_refs_mut(), first.id_map, second.weight_refs_mut(), second.id_map);
    return {{std::move(first.artifact), std::move(second.artifact)}, std::move(common)};
  }

  // Brings two mapped artifacts onto a freshly built common map whenever
  // their numberings differ, even when one map refines the other.
  template <class B>
  static ForcedCommonPair<T, B> pair_forced_common(MappedArtifact first,
                                                   MappedArtifact<B> second) {
    if (same_id_numbering(first.id_map, second.id_map)) {
      return {std::move(first.id_map), std::move(first.artifact), std::move(second.artifact)};
    }
    InternalIdMap common = reconcile_weight_id_maps_into_forced_common(
        first.weight_refs_mut(), first.id_map, second.weight_refs_mut(), second.id_map);
    return {std::move(common), std::move(first.artifact), std::move(second.artifact)};
  }
};

}  // namespace zorvane::artifact
