#include "zorvane/util/env.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "zorvane/error/error.hpp"

namespace zorvane::util {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string normalized(std::string_view raw) {
  std::string v(trim_ascii(raw));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v;
}

bool is_off_word(std::string_view v) {
  return v.empty() || v == "0" || v == "no" || v == "off" || v == "false";
}

}  // namespace

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> env_get(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  if (!valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

bool env_flag(const char* name, bool default_value) {
  auto raw = env_get(name);
  if (!raw) return default_value;
  std::string v = normalized(*raw);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  throw EnvFlagError(fmt::format("invalid {}={}; expected one of 1/0, true/false, yes/no, or on/off",
                                 name, error::debug_quote(v)));
}

bool env_flag_enabled(const char* name) {
  auto raw = env_get(name);
  if (!raw) return false;
  return !is_off_word(normalized(*raw));
}

bool env_flag_enabled_by_default(const char* name) {
  auto raw = env_get(name);
  if (!raw) return true;
  return !is_off_word(normalized(*raw));
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  std::string_view s = trim_ascii(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<uint64_t> env_u64(const char* name) {
  auto raw = env_get(name);
  if (!raw) return std::nullopt;
  return parse_u64(*raw);
}

uint64_t env_u64_or(const char* name, uint64_t default_value) {
  return env_u64(name).value_or(default_value);
}

}  // namespace zorvane::util
