#include "zorvane/util/switches.hpp"

#include <cstdlib>
#include <string_view>

#include "zorvane/util/env.hpp"

namespace zorvane::util::switches {
namespace {

struct None {};
constexpr None none{};

std::string lowered_trimmed(std::string_view v) {
  std::string s(trim_ascii(v));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
bool is_true_word(std::string_view v) { return v == "1" || v == "true" || v == "yes" || v == "on"; }
bool is_false_word(std::string_view v) { return v == "0" || v == "false" || v == "no" || v == "off"; }

bool read(kind::present, const char* name, None) { return env_present(name); }
bool read(kind::enabled, const char* name, None) { return env_enabled(name); }
bool read(kind::enabled_on, const char* name, None) { return !env_get(name) || env_enabled(name); }
bool read(kind::lenient_off, const char* name, None) { return env_flag_enabled(name); }
bool read(kind::lenient_on, const char* name, None) { return env_flag_enabled_by_default(name); }
bool read(kind::strict, const char* name, bool def) { return env_flag(name, def); }
bool read(kind::false_word, const char* name, None) {
  const auto v = env_get(name);
  return !(v && is_false_word(lowered_trimmed(*v)));
}
bool read(kind::unless_zero_false_or, const char* name, bool def) {
  const auto v = env_get(name);
  if (!v) return def;
  const std::string w = lowered_trimmed(*v);
  return !(w == "0" || w == "false");
}
bool read(kind::nonzero_or, const char* name, bool def) {
  const auto v = env_get(name);
  return v ? nonzero_word(*v) : def;
}
bool read(kind::empty_one_true, const char* name, None) {
  const auto v = env_get(name);
  if (!v) return false;
  const std::string w = lowered_trimmed(*v);
  return w.empty() || w == "1" || w == "true";
}
bool read(kind::exact_one, const char* name, None) {
  const auto v = env_get(name);
  return v && *v == "1";
}
std::optional<bool> read(kind::word, const char* name, None) {
  const auto v = env_get(name);
  if (!v) return std::nullopt;
  const std::string_view w = trim_ascii(*v);
  return !(w == "0" || w == "no" || w == "off" || w == "false");
}
std::optional<bool> read(kind::lenient_word, const char* name, None) {
  const auto v = env_get(name);
  if (!v) return std::nullopt;
  const std::string w = lowered_trimmed(*v);
  return !(w.empty() || is_false_word(w));
}
bool read(kind::word_or, const char* name, bool def) { return read(kind::word{}, name, none).value_or(def); }
bool read(kind::bool_word_or, const char* name, bool def) {
  const auto v = env_get(name);
  if (!v) return def;
  const std::string w = lowered_trimmed(*v);
  if (is_true_word(w)) return true;
  if (is_false_word(w)) return false;
  return def;
}
std::optional<uint64_t> read(kind::u64, const char* name, None) { return env_u64(name); }
uint64_t read(kind::u64_or, const char* name, uint64_t def) { return env_u64_or(name, def); }
uint64_t read(kind::positive_u64_or, const char* name, uint64_t def) {
  const uint64_t v = env_u64_or(name, 0);
  return v == 0 ? def : v;
}
std::optional<uint64_t> read(kind::digits, const char* name, None) {
  const auto v = env_get(name);
  if (!v) return std::nullopt;
  return parse_untrimmed_u64(*v);
}
uint64_t read(kind::digits_or, const char* name, uint64_t def) {
  return read(kind::digits{}, name, none).value_or(def);
}
uint64_t read(kind::positive_digits_or, const char* name, uint64_t def) {
  const uint64_t v = read(kind::digits{}, name, none).value_or(0);
  return v == 0 ? def : v;
}
std::optional<std::string> read(kind::raw, const char* name, None) { return env_get(name); }
std::optional<std::string> read(kind::raw_bytes, const char* name, None) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool read(kind::name_prefix, const char* name, None) { return env_any_name_with_prefix(name); }

}  // namespace

#define ZORVANE_SWITCH_READ_once(kind_, name, def) \
  static const kind::kind_::type value = read(kind::kind_{}, name, def); \
  return value;
#define ZORVANE_SWITCH_READ_call(kind_, name, def) return read(kind::kind_{}, name, def);
#define ZORVANE_SWITCH(id, name, kind_, def, cache, purpose) \
  kind::kind_::type id() { ZORVANE_SWITCH_READ_##cache(kind_, name, def) }
#include "zorvane/util/switches.def"
#undef ZORVANE_SWITCH

}  // namespace zorvane::util::switches
