// The switches of the L1 builder that are read once per process, with the
// predicates built on them, and the pure readers behind them (exposed so
// their readings can be tested without a fresh process).
//
// Once-read values are initialised on first use, thread-safely, and never
// change afterwards; the per-use switches are read through
// util::switches at each build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::terminal_dwa::l1 {

// Comma list: pieces trimmed, empty pieces dropped; unset gives none.
std::vector<std::string> parse_l1_partition_list(const std::optional<std::string>& value);
// Lower-cased: 0/no/off/false give false, anything else (empty too) true.
std::optional<bool> parse_fast_projected_override(const std::optional<std::string>& value);
// Trimmed: 0, or false in any case, give false; anything else true.
std::optional<bool> parse_sequential_group_assembly(const std::optional<std::string>& value);

// True for "p5" or an entry of ZORVANE_SKIP_MAX_LENGTH_PARTITIONS.
bool skip_max_length_for_partition(std::string_view partition);
// True for "p1", "p4", "p6" or an entry of ZORVANE_SKIP_L1_MAX_LENGTH_PARTITIONS.
bool skip_l1_max_length_for_partition(std::string_view partition);
std::optional<bool> fast_projected_l1_id_map_override();
std::optional<bool> l1_sequential_group_assembly_override();
bool l1_exact_profile_reuse_enabled();
bool compact_l1_terminal_dwa_enabled();
uint64_t l1_max_length_min_states();
uint64_t fast_projected_l1_id_map_max_tsids();
uint64_t l1_max_length_large_state_skip_threshold();

// Inside the window 4000 <= considered_states <= 100000 with at least 50000
// tokens, unless ZORVANE_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS is present.
bool l1_remaining_horizon_quotients_enabled(uint64_t considered_states, uint64_t vocab_tokens);

}  // namespace zorvane::terminal_dwa::l1
