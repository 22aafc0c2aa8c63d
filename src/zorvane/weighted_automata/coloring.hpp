// Colouring the states of one height of an acyclic DWA being minimised:
// states of one colour become one output state.
//
// Two states s and m (domains Ds, Dm: the (TSID, token) pairs that can matter
// at each) may share a colour when, on every pair of Ds ∩ Dm, their final
// weights agree and their transition weights agree label by label, and every
// label both have leads to targets of the same class. The tests below decide
// "agree on a domain" by walking the TSID runs of the weights together, never
// building Ds ∩ Dm where they can avoid it. A full weight takes part as every
// token on every TSID.
//
// Roads: the first-fit pairwise colouring (small heights), and the hybrid
// colouring, which splits a height into exact classes (equal final weights
// and equal rows) and groups the classes either pointwise (interned token
// behaviour regions per TSID, regions.hpp) or with the overlap-indexed
// colouring (a TSID index from each group's members and, for large groups,
// unions of their weights as a summary), which accepts every input.
//
// Everything is a pure function of its arguments on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/minimize_support.hpp"
#include "zorvane/weighted_automata/regions.hpp"

namespace zorvane::weighted_automata {

// The behaviour of one class, taken from its representative state.
struct ClassProfile {
  std::vector<std::pair<Label, uint32_t>> targets;  // (label, target class), sorted
  std::vector<std::pair<Label, Weight>> weights;    // every productive transition, by label
  std::optional<Weight> final_weight;
};

// One colour per candidate and, optionally, ready builders (one per colour).
struct HybridColoring {
  std::vector<uint32_t> colors;
  std::optional<std::vector<MergedStateBuilder>> builders;
};

// For every TSID, a ∩ D equals b ∩ D.
bool weights_equal_on_domain(const Weight& a, const Weight& b, const Weight& d);
// For every TSID, a ∩ D1 ∩ D2 equals b ∩ D1 ∩ D2.
bool weights_equal_on_domain_intersection(const Weight& a, const Weight& b, const Weight& d1,
                                          const Weight& d2);
// No pair lies in w, D1 and D2 at once.
bool weight_is_disjoint_from_domain_intersection(const Weight& w, const Weight& d1,
                                                 const Weight& d2);
// Two label-sorted lists agree on D1 ∩ D2, labels missing on one side
// counting as the empty weight.
bool sorted_weights_compatible_on_domain_intersection(
    const std::vector<std::pair<Label, Weight>>& left,
    const std::vector<std::pair<Label, Weight>>& right, const Weight& d1, const Weight& d2);
// The three sorted range sets share a value.
bool token_sets_intersect_three(const weight::TokenSet& a, const weight::TokenSet& b,
                                const weight::TokenSet& c);

ClassProfile build_class_profile(StateId state, const std::vector<uint32_t>& class_of_state,
                                 const std::vector<std::vector<ProductiveTransition>>& productive,
                                 const std::vector<DWAState>& states);

// First-fit colouring by pairwise compatibility; colours numbered in the
// order they are opened.
std::vector<uint32_t> build_and_color_pairwise_greedy(
    const DWA& dwa, const std::vector<StateId>& candidates, const std::vector<Weight>& domains,
    const std::vector<uint32_t>& class_of_state,
    const std::vector<std::vector<ProductiveTransition>>& productive);

// The unions of a group's members, checked in place of the members.
struct ExactGroupSummary {
  Weight domain;
  std::optional<Weight> final_weight;
  std::vector<std::pair<Label, Weight>> transitions;
};

ExactGroupSummary build_exact_group_summary(const std::vector<uint32_t>& members,
                                            const std::vector<Weight>& class_domains,
                                            const std::vector<ClassProfile>& profiles);

// Groups classes 0..k-1 first-fit; colour of candidate i is the group of
// class_of_candidate[i]. With `profile`, `before_detail` (when given) is
// called with the group count, the grouping time and the mapping time just
// before the detail line is written.
using OverlapProfileHook = std::function<void(size_t groups, double greedy_ms, double map_ms)>;
HybridColoring color_overlap_indexed(const std::vector<uint32_t>& class_of_candidate,
                                     const std::vector<Weight>& class_domains,
                                     const std::vector<ClassProfile>& profiles, bool profile,
                                     const OverlapProfileHook& before_detail = {});

// Walks the class domain's TSID atoms [a, b] (TSIDs over which the domain's,
// the final weight's and every transition weight's token sets stay the
// same) in TSID order with the region of each; false (the walk stops) when
// the class cannot be described pointwise: a full weight, a label without a
// target class, or a domain point where nothing happens.
using ClassRegionVisitor =
    std::function<void(uint32_t first, uint32_t last, const PointwiseRegion& region)>;
bool for_each_class_region(const Weight& domain, const ClassProfile& profile,
                           PointwiseBehaviorInterner& behaviors, PointwiseRegionInterner& regions,
                           RegionBuildCache& cache, const ClassRegionVisitor& visit);

// Groups classes by TSID-range profiles (neighbouring TSIDs with one region
// coalesced); colours only, no builders. nullopt when some class cannot be
// described pointwise. Taken when ZORVANE_POINTWISE_TSID_RANGES is on; with
// "auto" and short ranges it hands over to the pointwise colouring.
std::optional<HybridColoring> try_color_pointwise_ranges(
    size_t candidates, const std::vector<uint32_t>& class_of_candidate,
    const std::vector<Weight>& class_domains, const std::vector<ClassProfile>& profiles,
    bool pointwise_class_order, bool profile, bool monotone_pointwise);

// Groups classes by their pointwise behaviour profiles (regions.hpp) and,
// unless switched off, returns ready builders; nullopt when some class
// cannot be described pointwise (a full weight, a target without a class, a
// domain point where nothing happens).
std::optional<HybridColoring> try_build_and_color_pointwise(
    size_t candidates, const std::vector<uint32_t>& class_of_candidate,
    const std::vector<Weight>& class_domains, const std::vector<ClassProfile>& profiles,
    bool pointwise_class_order, bool profile, bool monotone_pointwise,
    size_t direct_overlay_slots);

// Colours one height (candidates in ascending id).
HybridColoring build_and_color_hybrid(
    const DWA& dwa, const std::vector<StateId>& candidates, const std::vector<Weight>& domains,
    const std::vector<uint32_t>& class_of_state,
    const std::vector<std::vector<ProductiveTransition>>& productive, bool pointwise_class_order,
    bool monotone_pointwise);

}  // namespace zorvane::weighted_automata
