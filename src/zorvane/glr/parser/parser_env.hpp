// The parser's process-wide switches. Each is read from the environment once,
// on first use, with the parser's own boolean reader, and then read without
// locking (function-local statics). With nothing set every switch is off.
//
//   advance_trace_enabled                  ZORVANE_PROFILE_ADVANCE_TRACE
//   assert_row_presence_exact_enabled      ZORVANE_ASSERT_ROW_PRESENCE_EXACT
//   nondet_wave_specializations_enabled    ZORVANE_ENABLE_NONDET_WAVE_SPECIALIZATIONS
//   stack_effect_to_stacks_fallback_disabled ZORVANE_DISABLE_STACK_EFFECT_TO_STACKS_FALLBACK
//   guarded_stack_to_stacks_fallback_disabled ZORVANE_DISABLE_GUARDED_STACK_TO_STACKS_FALLBACK
//   advance_assertion_flags                bit 0: ZORVANE_ASSERT_ADVANCE_DISTRIBUTIVITY,
//                                          bit 1: ZORVANE_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvane::glr {

// The reader's rule on a value (nullopt: unset or not valid UTF-8): trimmed,
// ASCII lower-cased, on exactly for "1", "on", "yes" and "true".
bool env_flag_value_enabled(std::optional<std::string_view> value);
// Reads the variable now (no caching) with that rule.
bool env_flag_enabled(const char* name);

bool advance_trace_enabled();
bool assert_row_presence_exact_enabled();
bool nondet_wave_specializations_enabled();
bool stack_effect_to_stacks_fallback_disabled();
bool guarded_stack_to_stacks_fallback_disabled();
inline constexpr uint8_t kAssertDistributivity = 1;
inline constexpr uint8_t kAssertFastPathEquivalence = 2;
uint8_t advance_assertion_flags();

}  // namespace zorvane::glr
