// One accessor per environment switch, generated from the table in
// switches.def. Call sites read a switch only through its accessor
// (`util::switches::profile_compile()`); the switch's name, reader, default
// and caching live in the table, so adding a switch is one table row.
//
// Columns of a row: ZORVANE_SWITCH(accessor, "NAME", kind, default, cache, "purpose")
//   kind     how the raw value is read (the readers of env.hpp plus the few
//            dialects whose answers really differ):
//     present       bool  set to anything, even empty (std::getenv != null)
//     enabled       bool  set, and trimmed/lower-cased one of 1/on/yes/true
//     enabled_on    bool  unset (or not valid UTF-8) is on; set: as `enabled`
//     lenient_off   bool  unset, empty, 0/no/off/false (trimmed, any case) are off
//     lenient_on    bool  unset is on; empty, 0/no/off/false are off
//     strict        bool  1/0, true/false, yes/no, on/off; unset gives the
//                         default; anything else throws util::EnvFlagError
//     false_word    bool  on unless trimmed/lower-cased 0/false/no/off (empty is on)
//     unless_zero_false_or  bool  unset gives the default; set: off for
//                         trimmed/lower-cased 0 or false, on otherwise (empty,
//                         "no" and "off" too)
//     nonzero_or    bool  unset gives the default; set: off for trimmed/lower-cased
//                         empty, 0 or false, on otherwise ("no" and "off" too)
//     empty_one_true  bool  set, and trimmed/lower-cased empty, 1 or true
//     exact_one     bool  exactly "1", untrimmed
//     word          optional<bool>  trimmed, case-sensitive: exactly 0/no/off/false
//                         is off, any other value (empty too) on; unset: nullopt
//     word_or       bool  `word` with the row's default when unset
//     lenient_word  optional<bool>  trimmed/lower-cased empty or 0/no/off/false is
//                         false, any other value true; unset: nullopt
//     bool_word_or  bool  trimmed/lower-cased true word or false word; unset or
//                         anything else gives the default
//     u64 / u64_or  optional<uint64_t> / uint64_t: trimmed decimal, optional '+'
//                         (util::parse_u64); invalid counts as unset
//     positive_u64_or  uint64_t: as `u64_or`, and zero gives the default too
//     digits / digits_or  the same without trimming: nothing may surround the digits
//     positive_digits_or  uint64_t: as `digits_or`, and zero gives the default too
//     raw           optional<string>  the value as text; not valid UTF-8 is unset
//     raw_bytes     optional<string>  the value's bytes, unchecked
//     name_prefix   bool  some variable whose name is valid UTF-8 and begins with
//                         NAME (the name itself counts) is set, whatever its value
//   default  the answer when unset (`none`: the kind has no default)
//   cache    `once`: read at the first call and kept for the process;
//            `call`: read at every call (tests and users may change the
//            environment between calls)
//   purpose  one line for docs/switches.md (scripts/gen-switch-docs)
//
// A switch read by two different readers at different places has one row
// per reader (the accessor of the second carries a suffix); their answers
// differ for some values, which the docs show.
//
// Cheap to include: no formatting or container library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorvane::util::switches {

namespace kind {
struct present { using type = bool; };
struct enabled { using type = bool; };
struct enabled_on { using type = bool; };
struct lenient_off { using type = bool; };
struct lenient_on { using type = bool; };
struct strict { using type = bool; };
struct false_word { using type = bool; };
struct unless_zero_false_or { using type = bool; };
struct nonzero_or { using type = bool; };
struct empty_one_true { using type = bool; };
struct exact_one { using type = bool; };
struct word { using type = std::optional<bool>; };
struct word_or { using type = bool; };
struct lenient_word { using type = std::optional<bool>; };
struct bool_word_or { using type = bool; };
struct u64 { using type = std::optional<uint64_t>; };
struct u64_or { using type = uint64_t; };
struct positive_u64_or { using type = uint64_t; };
struct digits { using type = std::optional<uint64_t>; };
struct digits_or { using type = uint64_t; };
struct positive_digits_or { using type = uint64_t; };
struct raw { using type = std::optional<std::string>; };
struct raw_bytes { using type = std::optional<std::string>; };
struct name_prefix { using type = bool; };
}  // namespace kind

#define ZORVANE_SWITCH(id, name, kind_, def, cache, purpose) kind::kind_::type id();
#include "zorvane/util/switches.def"
#undef ZORVANE_SWITCH

// The switches' names, for messages that must name one.
namespace names {
#define ZORVANE_SWITCH(id, name, kind_, def, cache, purpose) inline constexpr const char* id = name;
#include "zorvane/util/switches.def"
#undef ZORVANE_SWITCH
}  // namespace names

}  // namespace zorvane::util::switches
