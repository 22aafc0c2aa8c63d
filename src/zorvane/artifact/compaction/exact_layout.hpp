// Globally exact group layouts: the group order that maximises, over
// neighbouring groups, the number of token-set classes they share.
//
// The pair weight of two groups is the number of classes covering both. The
// total number of stored ranges of the classes is (sum of class sizes) minus
// the path score of the order, so the order of maximum path score (a
// maximum-weight Hamiltonian path of the pair-weight graph) stores the fewest
// ranges. The graph is split into connected components; each component is
// solved by a subset dynamic programme (up to
// ZORVANE_GLOBALLY_EXACT_MAX_COMPONENT_GROUPS groups, default 20), by branch
// and bound beyond that, or, under ZORVANE_ALMOST_OPTIMAL_COMPACTION, by the
// iterated local search of almost_optimal_layout.hpp.
//
// Budgets, so the search is never unbounded:
//   - the dynamic programme holds Y * 2^Y states; it serves at most
//     kExactDpHardLimit groups whatever the setting (larger components go to
//     branch and bound);
//   - branch and bound stops after kBranchAndBoundWork units of work (one
//     unit per table entry the bound reads) and keeps the best order found,
//     at least the polished greedy path it starts from;
//   - a dimension of more than kPairTableMaxGroups groups, or whose classes
//     would cost more than kPairTableMaxPairs pair updates, is not tabled:
//     it takes the default exact-profile layout.
//
// Thread-safety: pure functions of their arguments and of the settings
// (MAX_GROUPS cached once per process, the almost-optimal switch read per
// component). Profile lines go to standard error whenever a path runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/artifact/compaction/permutation.hpp"

namespace zorvane::artifact::compaction {

inline constexpr size_t kDefaultExactMaxComponentGroups = 20;
inline constexpr size_t kExactDpHardLimit = 22;
inline constexpr uint64_t kBranchAndBoundWork = uint64_t{1} << 26;
inline constexpr size_t kPairTableMaxGroups = 4096;
inline constexpr uint64_t kPairTableMaxPairs = uint64_t{1} << 30;

std::vector<uint32_t> order_tsid_groups_globally_exact(std::span<const Weight> weights,
                                                       std::vector<uint32_t> merge,
                                                       size_t groups, size_t tokens);
std::vector<uint32_t> order_token_groups_globally_exact(std::span<const Weight> weights,
                                                        std::vector<uint32_t> merge,
                                                        size_t groups);

// `dimension` ("TSID" or "token") only names the profile lines.
std::vector<size_t> exact_layout_from_pair_weights_or_panic(std::span<const uint64_t> table,
                                                            size_t n, std::string_view dimension);
// The same with an explicit component limit instead of the cached setting.
std::vector<size_t> exact_layout_from_pair_weights(std::span<const uint64_t> table, size_t n,
                                                   std::string_view dimension, size_t dp_limit);

// Groups connected by positive pair weights, each ascending, in order of
// their smallest group.
std::vector<std::vector<size_t>> positive_pair_weight_components(std::span<const uint64_t> table,
                                                                 size_t n);

// The maximum-score path by subsets (y <= kExactDpHardLimit).
std::vector<size_t> exact_layout_subset_dp(std::span<const uint64_t> local, size_t y);

std::vector<size_t> exact_max_adjacency_layout_branch_and_bound(std::span<const uint64_t> local,
                                                                size_t y);
// The same with an explicit work budget.
std::vector<size_t> exact_max_adjacency_layout_branch_and_bound(std::span<const uint64_t> local,
                                                                size_t y, uint64_t work_budget);

// The search state of branch and bound.
struct BranchAndBoundSearch {
  std::vector<uint8_t> placed;
  std::vector<size_t> path;
  uint64_t best_score = 0;
  std::vector<size_t> best_order;
  uint64_t work_left = 0;
  bool exhausted = false;
};
// One node: extends `search.path` (non-empty) whose score is `score`.
void exact_layout_branch_and_bound_dfs(std::span<const uint64_t> local, size_t y,
                                       std::span<const uint64_t> strengths, uint64_t score,
                                       BranchAndBoundSearch& search);

// MAX_GROUPS from its variable's text (nullopt: unset), and the cached value.
size_t globally_exact_max_component_groups_from(const std::optional<std::string>& text);
size_t globally_exact_max_component_groups();

}  // namespace zorvane::artifact::compaction
