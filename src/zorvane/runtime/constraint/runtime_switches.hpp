// The two switch readers of runtime preparation that the shared readers in
// util/env.hpp do not cover (those differ on empty values and trimming):
//
//   word_switch(name, default)  trimmed text; exactly "0", "no", "off" or
//                               "false" switch off, any other value (the
//                               empty string included) switches on; unset
//                               or not valid Unicode gives the default.
//   untrimmed_u64(name)         unsigned decimal with an optional leading
//                               "+", nothing else around it; nullopt for
//                               unset, empty, a lone sign, any other
//                               character, or more than 64 bits.
//
// Read on every call; no caching.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zorvane/util/env.hpp"

namespace zorvane::runtime {

inline bool word_switch(const char* name, bool default_value) {
  const auto raw = util::env_get(name);
  if (!raw) return default_value;
  const std::string_view v = util::trim_ascii(*raw);
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

inline std::optional<uint64_t> untrimmed_u64(const char* name) {
  const auto raw = util::env_get(name);
  if (!raw) return std::nullopt;
  std::string_view v = *raw;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

}  // namespace zorvane::runtime
