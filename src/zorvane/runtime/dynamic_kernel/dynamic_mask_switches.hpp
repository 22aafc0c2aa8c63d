// Environment switches of the dynamic mask engine and the profile selector.
//
// Readers used here (besides the shared ones of util/env.hpp):
//   env_flag(name, default)  lenient, read on every call: unset (or not valid
//                            UTF-8) gives the default; trimmed and lower-cased,
//                            "", "0", "no", "off", "false" are off, anything
//                            else on.
//   presence                 set to any value, even empty or "0", is set.
//   exact                    on only for exactly "1" or "true".
//   trimmed set              trimmed and lower-cased "1", "on", "true", "yes"
//                            switch the feature OFF; anything else leaves it on.
//   number                   an optional '+' then decimal digits, nothing else
//                            (no white space trimmed), at most 64 bits.
//
// Each accessor below reads its variable once per process, at its first call,
// into a function-local static (first caller initialises, concurrent callers
// wait, later reads are plain loads); a later change of the environment has no
// effect on it. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvane::runtime::dynamic_kernel {

// Lenient boolean with a default; reads the environment on every call.
bool env_flag(const char* name, bool default_value);

struct DynamicMaskProfileSelector {
  std::optional<uint64_t> generation;  // the one mask generation to profile
  bool all = false;                    // profile every generation
};

// The selector as read from ZORVANE_PROFILE_DYNAMIC_MASK (presence) and
// ZORVANE_PROFILE_DYNAMIC_MASK_GENERATION (number); not cached.
DynamicMaskProfileSelector read_dynamic_mask_profile_selector();
// Whether profile lines are printed for the state's mask generation `g`.
bool dynamic_mask_profile_enabled(uint64_t generation);

// Once-per-process switches (defaults in parentheses).
bool dynamic_mask_cache_enabled();            // ZORVANE_DISABLE_DYNAMIC_MASK_CACHE, presence (on)
bool dynamic_mask_cache_key_only();           // ZORVANE_EXPERIMENT_DYNAMIC_MASK_CACHE_KEY_ONLY (off)
bool dynamic_mask_cache_lookup_only();        // ZORVANE_EXPERIMENT_DYNAMIC_MASK_CACHE_LOOKUP_ONLY (off)
uint64_t dynamic_mask_cache_min_store_us();   // ZORVANE_EXPERIMENT_DYNAMIC_MASK_CACHE_MIN_STORE_US (20)
bool root_admission_memo_enabled();           // ZORVANE_DISABLE_ROOT_ADMISSION_MEMO, presence (on)
bool dynamic_use_cached_topology();           // ZORVANE_DYNAMIC_USE_CACHED_TOPOLOGY, exact (off)
bool raw_terminal_radius_enabled();           // ZORVANE_DISABLE_RAW_TERMINAL_RADIUS, presence (on)
bool full_walk_acceleration_enabled();        // ZORVANE_DISABLE_FULL_WALK_ACCELERATION, trimmed set (on)
bool dynamic_mask_prewalk_profile_enabled();  // ZORVANE_PROFILE_DYNAMIC_PREWALK_PHASES, presence (off)
bool dynamic_mask_proof_profile_enabled();    // ZORVANE_PROFILE_DYNAMIC_PROOF_PHASES, presence (off)
bool dynamic_mask_flat16_profile_enabled();   // ZORVANE_PROFILE_DYNAMIC_FLAT16_PHASES, presence (off)
uint64_t parser_intern_threshold();           // ZORVANE_PROFILE_PARSER_INTERN_THRESHOLD, number (32)

// Read on every call.
bool dynamic_virtual_dense_cache_key_enabled();       // ZORVANE_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CACHE_KEY, env_flag (on)
bool dynamic_terminal_observation_cache_enabled();    // ZORVANE_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE, presence (on)
bool strict_static_trap_dynamic();                    // ZORVANE_STRICT_STATIC_TRAP_DYNAMIC, presence (off)
// ZORVANE_PROFILE_DYNAMIC_RELEVANT_TERMINALS: comma-separated terminal ids;
// items that are not numbers are skipped.
std::vector<uint32_t> dynamic_relevant_terminals();

// The pure readers behind the accessors, on a value (nullopt = unset), for
// the tables of tests and for callers that read per call.
bool read_presence(const std::optional<std::string_view>& value);
bool read_exact(const std::optional<std::string_view>& value);
// True = feature stays on.
bool read_trimmed_set_keeps_on(const std::optional<std::string_view>& value);
uint64_t read_number(const std::optional<std::string_view>& value, uint64_t default_value);

}  // namespace zorvane::runtime::dynamic_kernel
