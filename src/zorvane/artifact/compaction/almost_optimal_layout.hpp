// Almost-optimal adjacency layout: a group order whose path score (the sum
// of the pair weights of neighbouring groups) is as high as bounded work can
// make it.
//
// A pair-weight table is n×n u64 in row-major order, entry (x, y) at
// table[x * n + y], symmetric with a zero diagonal. An order is better than
// another when its path score is higher, or equal and the order is
// lexicographically smaller.
//
// The search is an iterated local search: greedy paths, 2-opt reversals,
// reinsertion of single groups, seeded random restarts and perturbations
// (SplitMix64), and an upper bound that stops as soon as an order is proven
// optimal. Above 512 groups a bounded form works from neighbour lists and
// windowed moves, so the cost stays near-quadratic.
//
// Settings (read once per process, then cached):
//   ZORVANE_ALMOST_OPTIMAL_COMPACTION_PASSES  unsigned, default 16 (0 -> 16)
//   ZORVANE_ALMOST_OPTIMAL_COMPACTION_SEED    u64, default 0x9e3779b97f4a7c15
//
// Thread-safety: pure functions of their arguments (and of the two cached
// settings); equal inputs give equal orders. Profile lines of the search go
// to standard error whenever it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvane::artifact::compaction {

inline constexpr size_t kFullLayoutMaxGroups = 512;
inline constexpr uint64_t kDefaultAlmostOptimalSeed = 0x9e3779b97f4a7c15ull;

// One draw of the SplitMix64 stream whose state is `state`.
uint64_t splitmix64_next(uint64_t& state);

uint64_t path_score(std::span<const uint64_t> table, size_t n, std::span<const size_t> order);
std::vector<uint64_t> vertex_strengths(std::span<const uint64_t> table, size_t n);

std::vector<size_t> almost_optimal_adjacency_layout(std::span<const uint64_t> table, size_t n);
// The same with explicit settings instead of the cached ones.
std::vector<size_t> almost_optimal_adjacency_layout(std::span<const uint64_t> table, size_t n,
                                                    size_t passes, uint64_t seed);

std::vector<size_t> greedy_adjacency_layout(std::span<const uint64_t> table,
                                            std::span<const uint64_t> strengths, size_t n);
std::vector<size_t> bounded_greedy_adjacency_layout(
    std::span<const uint64_t> strengths, size_t n,
    std::span<const std::vector<size_t>> neighbours, std::span<const size_t> starts,
    size_t start, bool randomise, uint64_t& state);
std::vector<size_t> top_weighted_vertices(std::span<const uint64_t> strengths, size_t n,
                                          size_t limit);
// Per group, its positive-weight neighbours, strongest edge first (at most 384).
std::vector<std::vector<size_t>> top_neighbors_by_vertex(std::span<const uint64_t> table,
                                                         std::span<const uint64_t> strengths,
                                                         size_t n);

void improve_layout_2opt(std::span<const uint64_t> table, std::vector<size_t>& order, size_t n);
void improve_layout_reinsert(std::span<const uint64_t> table, std::vector<size_t>& order,
                             size_t n);
void perturb_layout(std::vector<size_t>& order, uint64_t& state, size_t pass);
void polish_layout(std::span<const uint64_t> table, std::vector<size_t>& order, size_t n);
void polish_layout_bounded(std::span<const uint64_t> table, std::vector<size_t>& order, size_t n);

// An upper bound on what a path through the unplaced groups (placed[x] == 0)
// can still add, attached to `last` when `has_last`.
uint64_t remaining_path_score_upper_bound(std::span<const uint64_t> table, size_t n,
                                          bool has_last, size_t last,
                                          std::span<const uint8_t> placed);

// The two settings from their variables' texts (nullopt: unset).
size_t almost_optimal_passes_from(const std::optional<std::string>& text);
uint64_t almost_optimal_seed_from(const std::optional<std::string>& text);
// The cached settings of this process.
size_t almost_optimal_compaction_passes();
uint64_t almost_optimal_compaction_seed();

}  // namespace zorvane::artifact::compaction
