// Unicode character properties used by vocabulary classification: the
// Alphabetic property, numeric characters (general categories Nd, Nl, No)
// and word characters (alphabetic, numeric or the underscore). Sorted range
// tables searched by bisection; pure and thread-safe.
#pragma once

#include <cstdint>

namespace zorvane::terminal_dwa {

bool is_unicode_alphabetic(uint32_t cp);
bool is_unicode_numeric(uint32_t cp);
bool is_unicode_word_char(uint32_t cp);

}  // namespace zorvane::terminal_dwa
