// Default group layouts: the order in which the merged id groups of one
// dimension (tokenizer-state ids or token ids) receive their new ids.
//
// A layout takes the merge vector of its dimension (source id -> group) and
// returns it rewritten so that entry x is the new position of x's group.
// Groups that the same token-set classes cover are placed next to each other:
//   - the sketch order sorts groups by a four-value minimum-hash sketch of
//     the classes covering them (five u64 per group), optionally refined for
//     tokens by a windowed 2-opt over exact class profiles
//     (ZORVANE_LOCAL_PROFILE_2OPT);
//   - the exact-profile order sorts groups by the full list of covering
//     classes (one vector per group).
// Class numbers follow the walk order of the weights, never a hash map's
// order, so the result is deterministic.
//
// Thread-safety: pure functions of their arguments and the switches, which
// are read at every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/artifact/compaction/permutation.hpp"

namespace zorvane::artifact::compaction {

using GroupSketch = std::array<uint64_t, 4>;

// Rewrites merge[x] to the position of its group in `order` (order[i] is the
// group placed at position i).
std::vector<uint32_t> compose_group_layout(std::vector<uint32_t> merge,
                                           std::span<const size_t> order);

std::vector<uint32_t> order_tsid_groups_sketch(std::span<const Weight> weights,
                                               std::vector<uint32_t> merge, size_t groups,
                                               size_t tokens);
std::vector<uint32_t> order_token_groups_sketch(std::span<const Weight> weights,
                                                std::vector<uint32_t> merge, size_t groups);
std::vector<uint32_t> order_tsid_groups_exact_profile(std::span<const Weight> weights,
                                                      std::vector<uint32_t> merge, size_t groups,
                                                      size_t tokens);
std::vector<uint32_t> order_token_groups_exact_profile(std::span<const Weight> weights,
                                                       std::vector<uint32_t> merge, size_t groups);

std::vector<size_t> sketch_layout_from_group_sketches(std::span<const GroupSketch> sketches,
                                                      std::span<const uint64_t> counts);
std::vector<size_t> exact_profile_layout_from_group_profiles(
    std::span<const std::vector<uint32_t>> profiles);

// The groups a token set touches, as inclusive (start, end) group ranges.
std::vector<std::pair<uint32_t, uint32_t>> mapped_rangeset_key_with_runs(
    const TokenSet& set, std::span<const PermRun> runs);

// The four sketch hashes of a class number (SplitMix64's output mixer).
GroupSketch class_sketch_hashes(uint64_t class_number);

// Window and pass limit of the 2-opt from their variables' texts.
size_t local_profile_2opt_window(const std::optional<std::string>& text);
size_t local_profile_2opt_passes(const std::optional<std::string>& text);

// The 2-opt over group profiles, in place; returns (reversals, score gain).
std::pair<uint64_t, uint64_t> local_profile_2opt(std::vector<size_t>& order,
                                                 std::span<const std::vector<uint32_t>> profiles,
                                                 size_t window, size_t passes);

}  // namespace zorvane::artifact::compaction
