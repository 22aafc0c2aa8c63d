#include "zorvane/util/env.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "zorvane/error/error.hpp"
#include "zorvane/util/utf8.hpp"

extern "C" char** environ;

namespace zorvane::util {
namespace {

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
  if (!is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

bool env_any_name_with_prefix(std::string_view prefix) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    const std::string_view name = item.substr(0, item.find('='));
    if (name.starts_with(prefix) && is_valid_utf8(name)) return true;
  }
  return false;
}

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

bool env_enabled(const char* name) {
  auto raw = env_get(name);
  if (!raw) return false;
  const std::string v = normalized(*raw);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool env_flag_enabled_by_default(const char* name) {
  auto raw = env_get(name);
  if (!raw) return true;
  return !is_off_word(normalized(*raw));
}

bool nonzero_word(std::string_view value) {
  const std::string v = normalized(value);
  return !(v.empty() || v == "0" || v == "false");
}

std::optional<uint64_t> parse_untrimmed_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<uint64_t> parse_u64(std::string_view text) { return parse_untrimmed_u64(trim_ascii(text)); }

std::optional<uint64_t> env_u64(const char* name) {
  auto raw = env_get(name);
  if (!raw) return std::nullopt;
  return parse_u64(*raw);
}

uint64_t env_u64_or(const char* name, uint64_t default_value) {
  return env_u64(name).value_or(default_value);
}

}  // namespace zorvane::util
