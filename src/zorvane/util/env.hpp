// Readers of the process environment. Every environment switch of the system
// is declared in the switch table (switches.def) and read through its
// accessor in switches.hpp, which calls one of these readers:
//
//   env_flag(name, default)          strict: 1/0, true/false, yes/no, on/off;
//                                    anything else throws EnvFlagError.
//   env_flag_enabled(name)           lenient, off by default: unset, empty,
//                                    "0", "no", "off", "false" are off.
//   env_flag_enabled_by_default(name) lenient, on by default: unset is on;
//                                    empty, "0", "no", "off", "false" are off.
//   env_present(name)                presence: set to anything (even empty).
//   env_u64(name)                    unsigned decimal with an optional '+'.
//
// None of these caches: a switch that is read once per process is marked
// `once` in the table and its accessor keeps the answer. A value that is not
// valid UTF-8 counts as unset.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorvane::util {

// Thrown by the strict reader for a value it does not accept. Deliberately an
// ordinary exception, not an Error: no entry point converts it.
class EnvFlagError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The raw value, or nullopt when unset or not valid UTF-8.
std::optional<std::string> env_get(const char* name);

bool env_flag(const char* name, bool default_value);
bool env_flag_enabled(const char* name);
bool env_flag_enabled_by_default(const char* name);
bool env_present(const char* name);
// Whether any variable whose name is valid UTF-8 begins with `prefix` is set
// (values are not looked at). Walks the environment on every call.
bool env_any_name_with_prefix(std::string_view prefix);
// Set, valid Unicode, and after trimming and ASCII lower-casing one of "1",
// "on", "yes", "true"; anything else is off. Read on every call.
bool env_enabled(const char* name);

// Off for a value that, trimmed, is empty, "0" or "false" in any ASCII letter
// case; on for anything else, "no" and "off" included (the `nonzero_or`
// switch kind).
bool nonzero_word(std::string_view value);

// Trimmed, optional single leading '+', decimal digits, at most 64 bits.
// nullopt for unset or invalid values.
std::optional<uint64_t> parse_u64(std::string_view text);
// The same without trimming: surrounding white space makes the text invalid.
std::optional<uint64_t> parse_untrimmed_u64(std::string_view text);
std::optional<uint64_t> env_u64(const char* name);
uint64_t env_u64_or(const char* name, uint64_t default_value);

// Trims ASCII white space at both ends.
std::string_view trim_ascii(std::string_view s);

}  // namespace zorvane::util
