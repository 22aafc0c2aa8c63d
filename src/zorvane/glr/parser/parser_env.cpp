#include "zorvane/glr/parser/parser_env.hpp"

#include <string>

#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

bool env_flag_value_enabled(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string v(util::trim_ascii(*value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool env_flag_enabled(const char* name) {
  std::optional<std::string> v = util::env_get(name);
  if (!v) return false;
  return env_flag_value_enabled(std::string_view(*v));
}

bool advance_trace_enabled() {
  static const bool on = util::switches::profile_advance_trace();
  return on;
}

bool assert_row_presence_exact_enabled() {
  static const bool on = util::switches::assert_row_presence_exact();
  return on;
}

bool nondet_wave_specializations_enabled() {
  static const bool on = util::switches::enable_nondet_wave_specializations();
  return on;
}

bool stack_effect_to_stacks_fallback_disabled() {
  static const bool on = util::switches::disable_stack_effect_to_stacks_fallback();
  return on;
}

bool guarded_stack_to_stacks_fallback_disabled() {
  static const bool on = util::switches::disable_guarded_stack_to_stacks_fallback();
  return on;
}

uint8_t advance_assertion_flags() {
  static const uint8_t flags = static_cast<uint8_t>(
      (util::switches::assert_advance_distributivity() ? kAssertDistributivity : 0) |
      (util::switches::assert_advance_fast_path_equivalence() ? kAssertFastPathEquivalence
                                                                         : 0));
  return flags;
}

}  // namespace zorvane::glr
