#include "zorvane/glr/table/table_env.hpp"

#include <string>

#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

std::optional<std::string> normalized(const char* name) {
  auto v = util::env_get(name);
  if (!v) return std::nullopt;
  std::string w(util::trim_ascii(*v));
  for (char& c : w) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return w;
}

}  // namespace

bool env_true_word(const char* name) {
  auto w = normalized(name);
  return w && (*w == "1" || *w == "true" || *w == "yes" || *w == "on");
}

bool env_false_word(const char* name) {
  auto w = normalized(name);
  return !(w && (*w == "0" || *w == "false" || *w == "no" || *w == "off"));
}

bool env_exactly_one(const char* name) {
  auto v = util::env_get(name);
  return v && *v == "1";
}

std::optional<uint32_t> u32_of(std::optional<uint64_t> v) {
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint32_t> env_u32(const char* name) { return u32_of(util::env_u64(name)); }

bool pass_env_flag_enabled(const char* name, bool default_value) {
  auto w = normalized(name);
  if (!w) return default_value;
  return !(w->empty() || *w == "0" || *w == "no" || *w == "off" || *w == "false");
}

uint64_t pass_env_usize(const char* name, uint64_t default_value) {
  auto v = util::env_get(name);
  if (!v) return default_value;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return default_value;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return default_value;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return default_value;
    value = value * 10 + d;
  }
  return value == 0 ? default_value : value;
}

bool profile_compile() {
  return util::switches::profile_compile() ||
         util::switches::profile_compile_summary();
}

}  // namespace zorvane::glr
