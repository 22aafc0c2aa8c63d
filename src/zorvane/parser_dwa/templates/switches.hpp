// Environment switches of the terminal-template code and the per-item timing
// report of its fan-outs.
//
// Every switch here is read on every call, never cached: unset or not valid
// text is unset; otherwise the value is trimmed and lower-cased, and "", "0",
// "no", "off" and "false" are off, anything else on. Callers treat unset as
// off. Thread-safe (reads the environment only).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zorvane::parser_dwa::templates {

enum class EnvFlag { Unset, Off, On };

// The tri-state reading described above.
EnvFlag env_flag(const char* name);
// env_flag with unset meaning off.
bool env_flag_on(const char* name);

// ZORVANE_DISABLE_COMMIT_TEMPLATE_DFAS wins; otherwise ZORVANE_ENABLE_COMMIT_TEMPLATE_DFAS.
bool commit_template_dfas_enabled();
// ZORVANE_VALIDATE_COMPILER_TEMPLATES.
bool compiler_template_validation_enabled();
// ZORVANE_DISABLE_MACRO_PARALLELISM.
bool macro_parallelism_disabled();

// The "[zorvane/profile][macro_fanout]" line for one fan-out, or "" when
// there is nothing to report. Pure: the caller decides whether to print.
std::string format_macro_item_timings(std::string_view label, std::span<const double> item_ms);

// Prints the line above to standard error, only when macro parallelism is
// switched off (items were timed one by one), one of ZORVANE_PROFILE_COMPILE,
// ZORVANE_PROFILE_COMPILE_SUMMARY, ZORVANE_PROFILE_COMPOSE is present and
// there is at least one item.
void report_macro_item_timings(std::string_view label, std::span<const double> item_ms);

}  // namespace zorvane::parser_dwa::templates

namespace zorvane::parser_dwa::templates::characterize {
// The characterisation code's reader: the same parsing, unset meaning off.
inline bool env_flag_enabled(const char* name) { return templates::env_flag_on(name); }
}  // namespace zorvane::parser_dwa::templates::characterize
