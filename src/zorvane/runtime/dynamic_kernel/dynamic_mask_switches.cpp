#include "zorvane/runtime/dynamic_kernel/dynamic_mask_switches.hpp"

#include <cstdlib>
#include <string>

#include "zorvane/util/env.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

// The raw value; nullopt when unset. Validity is checked by the readers that
// need text (env_get refuses values that are not valid UTF-8).
std::optional<std::string> raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string_view> view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

std::string lowered_trimmed(std::string_view v) {
  std::string s(util::trim_ascii(v));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool presence(const char* name) { return util::env_present(name); }

}  // namespace

bool env_flag(const char* name, bool default_value) {
  return default_value ? util::env_flag_enabled_by_default(name) : util::env_flag_enabled(name);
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

bool read_presence(const std::optional<std::string_view>& value) { return value.has_value(); }

bool read_exact(const std::optional<std::string_view>& value) {
  return value && (*value == "1" || *value == "true");
}

bool read_trimmed_set_keeps_on(const std::optional<std::string_view>& value) {
  if (!value) return true;
  const std::string v = lowered_trimmed(*value);
  return !(v == "1" || v == "on" || v == "true" || v == "yes");
}

uint64_t read_number(const std::optional<std::string_view>& value, uint64_t default_value) {
  if (!value) return default_value;
  return parse_untrimmed_u64(*value).value_or(default_value);
}

DynamicMaskProfileSelector read_dynamic_mask_profile_selector() {
  DynamicMaskProfileSelector s;
  s.all = presence("ZORVANE_PROFILE_DYNAMIC_MASK");
  if (auto v = util::env_get("ZORVANE_PROFILE_DYNAMIC_MASK_GENERATION")) {
    s.generation = parse_untrimmed_u64(*v);
  }
  return s;
}

bool dynamic_mask_profile_enabled(uint64_t generation) {
  static const DynamicMaskProfileSelector kSelector = read_dynamic_mask_profile_selector();
  return kSelector.all || (kSelector.generation && *kSelector.generation == generation);
}

bool dynamic_mask_cache_enabled() {
  static const bool kEnabled = !presence("ZORVANE_DISABLE_DYNAMIC_MASK_CACHE");
  return kEnabled;
}
bool dynamic_mask_cache_key_only() {
  static const bool kKeyOnly = presence("ZORVANE_EXPERIMENT_DYNAMIC_MASK_CACHE_KEY_ONLY");
  return kKeyOnly;
}
bool dynamic_mask_cache_lookup_only() {
  static const bool kLookupOnly = presence("ZORVANE_EXPERIMENT_DYNAMIC_MASK_CACHE_LOOKUP_ONLY");
  return kLookupOnly;
}
uint64_t dynamic_mask_cache_min_store_us() {
  static const uint64_t kMinStoreUs =
      read_number(view(raw("ZORVANE_EXPERIMENT_DYNAMIC_MASK_CACHE_MIN_STORE_US")), 20);
  return kMinStoreUs;
}
bool root_admission_memo_enabled() {
  static const bool kEnabled = !presence("ZORVANE_DISABLE_ROOT_ADMISSION_MEMO");
  return kEnabled;
}
bool dynamic_use_cached_topology() {
  static const bool kEnabled = read_exact(view(raw("ZORVANE_DYNAMIC_USE_CACHED_TOPOLOGY")));
  return kEnabled;
}
bool raw_terminal_radius_enabled() {
  static const bool kEnabled = !presence("ZORVANE_DISABLE_RAW_TERMINAL_RADIUS");
  return kEnabled;
}
bool full_walk_acceleration_enabled() {
  static const bool kEnabled = read_trimmed_set_keeps_on(
      view(util::env_get("ZORVANE_DISABLE_FULL_WALK_ACCELERATION")));
  return kEnabled;
}
bool dynamic_mask_prewalk_profile_enabled() {
  static const bool kEnabled = presence("ZORVANE_PROFILE_DYNAMIC_PREWALK_PHASES");
  return kEnabled;
}
bool dynamic_mask_proof_profile_enabled() {
  static const bool kEnabled = presence("ZORVANE_PROFILE_DYNAMIC_PROOF_PHASES");
  return kEnabled;
}
bool dynamic_mask_flat16_profile_enabled() {
  static const bool kEnabled = presence("ZORVANE_PROFILE_DYNAMIC_FLAT16_PHASES");
  return kEnabled;
}
uint64_t parser_intern_threshold() {
  static const uint64_t kThreshold =
      read_number(view(raw("ZORVANE_PROFILE_PARSER_INTERN_THRESHOLD")), 32);
  return kThreshold;
}

bool dynamic_virtual_dense_cache_key_enabled() {
  return env_flag("ZORVANE_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CACHE_KEY", true);
}
bool dynamic_terminal_observation_cache_enabled() {
  return !presence("ZORVANE_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE");
}
bool strict_static_trap_dynamic() { return presence("ZORVANE_STRICT_STATIC_TRAP_DYNAMIC"); }

std::vector<uint32_t> dynamic_relevant_terminals() {
  std::vector<uint32_t> out;
  auto v = util::env_get("ZORVANE_PROFILE_DYNAMIC_RELEVANT_TERMINALS");
  if (!v) return out;
  std::string_view s(*v);
  while (!s.empty()) {
    const size_t comma = s.find(',');
    const std::string_view item = util::trim_ascii(s.substr(0, comma));
    if (auto n = parse_untrimmed_u64(item); n && *n <= UINT32_MAX) {
      out.push_back(static_cast<uint32_t>(*n));
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace zorvane::runtime::dynamic_kernel
