// Switches and diagnostic output of the mask fill.
//
// Switches are read once per process by the profile reader (trimmed, ASCII
// lower-cased, on exactly for "1", "true", "yes", "on"; unset, empty and
// every other value off) into function-local statics; a later change of the
// environment has no effect. `initialize_runtime_config` forces the first
// reads so that no fill pays for them.
//
// `emit_line_with_optional_file` prints a line to standard output and, when
// the named variable (read at every line) holds a path, appends it to that
// file. Each path is opened once for appending (created with 0666 less the
// umask) and kept open for the life of the process; an open or write error
// is reported on standard error, once per path, and the line still goes to
// standard output.
//
// `assert_dynamic_mask_equivalence` checks a static mask against the dynamic
// engine when ZORVANE_ASSERT_DYNAMIC_MASK_EQUIVALENCE is on.
// Threads: any; file output is serialised by one mutex per process.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "zorvane/error/error.hpp"

namespace zorvane::runtime {

class ConstraintState;

namespace profile {

// The profile reader on a value (nullopt = unset).
bool read_profile_bool(const char* value);
// The profile reader on a variable (read now, not cached).
bool bool_env(const char* name);

bool mask_queue_debug_enabled();                     // ZORVANE_DEBUG_MASK_QUEUE
bool mask_inner_profile_enabled();                   // ZORVANE_PROFILE_MASK_INNER
bool mask_delta_profile_enabled();                   // ZORVANE_PROFILE_MASK_DELTA
bool mask_queue_merge_profile_enabled();             // ZORVANE_PROFILE_MASK_QUEUE_MERGE
bool mask_fast_conversion_profile_enabled();         // ZORVANE_PROFILE_MASK_FAST_CONVERSION
bool mask_single_path_to_stacks_fallback_disabled(); // ZORVANE_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK

void initialize_runtime_config();

void emit_line_with_optional_file(std::string_view line, const char* file_variable);

}  // namespace profile

namespace mask {

bool indexed_dag_mask_enabled();                  // ZORVANE_ENABLE_INDEXED_DAG_MASK
bool dynamic_mask_equivalence_assert_enabled();   // ZORVANE_ASSERT_DYNAMIC_MASK_EQUIVALENCE

// Compares `body` with the dynamic engine's mask of the state. Error
// (InternalInvariant) "dynamic/static mask mismatch at generation {}:
// differing_tokens={} first_differing_token_ids={} parser_state_keys={}".
[[nodiscard]] Result<void> assert_dynamic_mask_equivalence(const ConstraintState& state,
                                                           std::span<const uint32_t> body);

}  // namespace mask

}  // namespace zorvane::runtime
