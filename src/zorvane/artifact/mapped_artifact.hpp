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
#include <utility>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/artifact/parser_top_accept.hpp"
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

template <class T>
struct MappedArtifact {
  T artifact;
  InternalIdMap id_map;

  WeightRefList weight_refs() const { return zorvane::artifact::weight_refs(artifact); }
  WeightRefMutList weight_refs_mut() { return zorvane::artifact::weight_refs_mut(artifact); }
};

}  // namespace zorvane::artifact
