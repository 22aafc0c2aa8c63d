// Readers of the table builders' and passes' environment switches, besides the
// common ones of util/env.hpp. Each switch is read by the reader its owner
// names; none caches (every build reads afresh). A value that is not valid
// UTF-8 counts as unset.
//
//   env_true_word(name)     trimmed, ASCII case-insensitive; on only for
//                           "1", "true", "yes", "on".
//   env_false_word(name)    trimmed, ASCII case-insensitive; off only for
//                           "0", "false", "no", "off"; unset is on.
//   env_exactly_one(name)   on only for the untrimmed value "1".
//   env_u32(name)           trimmed, optional "+", decimal up to 4294967295.
//   pass_env_flag_enabled(name, default)  the passes' flag: unset = default;
//                           empty, "0", "no", "off", "false" = off.
//   pass_env_usize(name, default)  untrimmed, optional "+", digits, 64 bits;
//                           unset, unparsable or 0 = default.
//   profile_compile()       ZORVANE_PROFILE_COMPILE or _SUMMARY present.
#pragma once

#include <cstdint>
#include <optional>

namespace zorvane::glr {

bool env_true_word(const char* name);
bool env_false_word(const char* name);
bool env_exactly_one(const char* name);
std::optional<uint32_t> env_u32(const char* name);
// A decimal switch value narrowed to 32 bits: nullopt when unset or wider.
std::optional<uint32_t> u32_of(std::optional<uint64_t> value);
bool pass_env_flag_enabled(const char* name, bool default_value);
uint64_t pass_env_usize(const char* name, uint64_t default_value);
bool profile_compile();

}  // namespace zorvane::glr
