// UTF-8 well-formedness, shared by every reader of outside text (environment
// values, JSON, regex patterns). Well-formed means the shortest form, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane::util {

// Length of the well-formed UTF-8 character that starts at `pos`, or 0 when
// none starts there (past the end, a continuation byte, a bad lead byte, a
// truncated, overlong or surrogate form).
inline size_t utf8_char_len(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[pos + k]); };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n > s.size() - pos) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

inline bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_char_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Decodes `bytes` as UTF-8 for display; each invalid or cut-off sequence
// (its maximal valid prefix) becomes one U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return k < n && at(k) >= lo && at(k) <= hi;
  };
  size_t i = 0;
  while (i < n) {
    size_t width = utf8_char_len(bytes, i);
    if (width > 0) {
      out.append(bytes.substr(i, width));
      i += width;
      continue;
    }
    // Skip the longest prefix of a well-formed sequence (at least one byte).
    const uint8_t b = at(i);
    size_t skip = 1;
    if (b >= 0xE0 && b <= 0xEF) {
      if (cont(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF)) skip = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (cont(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF)) {
        skip = cont(i + 2) ? 3 : 2;
      }
    }
    out += kReplacement;
    i += skip;
  }
  return out;
}

}  // namespace zorvane::util
