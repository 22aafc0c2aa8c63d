// Token-deterministic NWA minimisation and the disjoint-source quotient.
//
// A token-deterministic NWA has, in every state and under every label,
// pairwise disjoint weights on its different targets, so a (TSID, token)
// pair follows at most one path per word. Such an automaton minimises
// without determinisation: `minimize_token_deterministic_nwa_owned` first
// cuts every transition weight to what its target can still accept (the
// push; each state's union of what it accepts is its domain), then groups
// the reachable live states by height and, from the sinks upwards, greedily
// merges states whose final weights and per-(label, target class) weights
// agree wherever their domains overlap, and rebuilds one state per class.
// Output states are numbered by height, lowest first, then by class
// creation order. Every word keeps its weight.
//
// `quotient_disjoint_source_nwa_owned` merges states of one height that come
// from different sources without comparing weights, on the caller's proof
// that the sources' vocabulary domains are disjoint.
//
// Errors (kind Compilation): "token-deterministic NWA minimization requires
// an acyclic epsilon-free automaton"; for the quotient "token-deterministic
// NWA source metadata length mismatch" and "source-domain token NWA quotient
// requires an acyclic epsilon-free automaton".
//
// Cost: the push does one subset test or memoised intersection per edge;
// colouring tests in full only the pairs of states of one height whose
// domains may overlap (near-linear when most are disjoint, quadratic at worst).
//
// Threads: everything runs on the caller's thread; the inputs are consumed.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "zorvane/weighted_automata/error.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::weighted_automata {

[[nodiscard]] Result<NWA> minimize_token_deterministic_nwa_owned(NWA nwa);

[[nodiscard]] Result<NWA> quotient_disjoint_source_nwa_owned(
    NWA nwa, const std::vector<std::optional<size_t>>& sources);

namespace token_nwa {

// Counters of the push, printed by the profile line only.
struct PushCounters {
  size_t push_branch_intersections = 0;
  size_t push_noop_hits = 0;
  size_t push_subset_checks = 0;
  size_t push_subset_hits = 0;
  double push_subset_ms = 0;
  size_t push_intersection_cache_hits = 0;
  size_t push_intersection_cache_misses = 0;
  size_t push_reachable_parts = 0;
  size_t push_unique_reachable_parts = 0;
  double push_union_ms = 0;
};

// Kahn's order of every state over labelled entries; nothing when a state has
// an epsilon edge, an entry targets a missing state, or there is a cycle.
std::optional<std::vector<size_t>> topo_order(const NWA& nwa);
// 0 for a state without labelled entries, else one more than the highest
// target, whatever the entries' weights.
std::vector<size_t> heights(const NWA& nwa, const std::vector<size_t>& order);
// States reached from the start list over labelled entries (no epsilons).
std::vector<bool> reachable_from_starts(const NWA& nwa);
// Union of the non-empty weights, each identity taken once.
Weight union_unique_weights(std::vector<Weight> weights, PushCounters& counters);
// Whether the minimiser's and the quotient's profile lines are printed.
bool profile_enabled();

}  // namespace token_nwa
}  // namespace zorvane::weighted_automata
