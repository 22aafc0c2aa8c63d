#include "zorvane/runtime/dynamic_kernel/dynamic_mask_switches.hpp"

#include <cstdlib>
#include <string>

#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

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

}  // namespace

bool env_flag(const char* name, bool default_value) {
  return default_value ? util::env_flag_enabled_by_default(name) : util::env_flag_enabled(name);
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
  return util::parse_untrimmed_u64(*value).value_or(default_value);
}

DynamicMaskProfileSelector read_dynamic_mask_profile_selector() {
  DynamicMaskProfileSelector s;
  s.all = util::switches::profile_dynamic_mask();
  if (auto v = util::switches::profile_dynamic_mask_generation()) {
    s.generation = util::parse_untrimmed_u64(*v);
  }
  return s;
}

bool dynamic_mask_profile_enabled(uint64_t generation) {
  static const DynamicMaskProfileSelector kSelector = read_dynamic_mask_profile_selector();
  return kSelector.all || (kSelector.generation && *kSelector.generation == generation);
}

bool dynamic_mask_cache_enabled() {
  static const bool kEnabled = !util::switches::disable_dynamic_mask_cache();
  return kEnabled;
}
bool dynamic_mask_cache_key_only() {
  static const bool kKeyOnly = util::switches::experiment_dynamic_mask_cache_key_only();
  return kKeyOnly;
}
bool dynamic_mask_cache_lookup_only() {
  static const bool kLookupOnly = util::switches::experiment_dynamic_mask_cache_lookup_only();
  return kLookupOnly;
}
uint64_t dynamic_mask_cache_min_store_us() {
  static const uint64_t kMinStoreUs =
      util::switches::experiment_dynamic_mask_cache_min_store_us();
  return kMinStoreUs;
}
bool root_admission_memo_enabled() {
  static const bool kEnabled = !util::switches::disable_root_admission_memo();
  return kEnabled;
}
bool dynamic_use_cached_topology() {
  static const bool kEnabled = read_exact(view(util::switches::dynamic_use_cached_topology()));
  return kEnabled;
}
bool raw_terminal_radius_enabled() {
  static const bool kEnabled = !util::switches::disable_raw_terminal_radius();
  return kEnabled;
}
bool full_walk_acceleration_enabled() {
  static const bool kEnabled = read_trimmed_set_keeps_on(
      view(util::switches::disable_full_walk_acceleration()));
  return kEnabled;
}
bool dynamic_mask_prewalk_profile_enabled() {
  static const bool kEnabled = util::switches::profile_dynamic_prewalk_phases();
  return kEnabled;
}
bool dynamic_mask_proof_profile_enabled() {
  static const bool kEnabled = util::switches::profile_dynamic_proof_phases();
  return kEnabled;
}
bool dynamic_mask_flat16_profile_enabled() {
  static const bool kEnabled = util::switches::profile_dynamic_flat16_phases();
  return kEnabled;
}
uint64_t parser_intern_threshold() {
  static const uint64_t kThreshold =
      util::switches::profile_parser_intern_threshold();
  return kThreshold;
}

bool dynamic_virtual_dense_cache_key_enabled() {
  return util::switches::experiment_dynamic_virtual_dense_cache_key();
}
bool dynamic_terminal_observation_cache_enabled() {
  return !util::switches::disable_dynamic_terminal_observation_cache();
}
bool strict_static_trap_dynamic() { return util::switches::strict_static_trap_dynamic(); }

std::vector<uint32_t> dynamic_relevant_terminals() {
  std::vector<uint32_t> out;
  auto v = util::switches::profile_dynamic_relevant_terminals();
  if (!v) return out;
  std::string_view s(*v);
  while (!s.empty()) {
    const size_t comma = s.find(',');
    const std::string_view item = util::trim_ascii(s.substr(0, comma));
    if (auto n = util::parse_untrimmed_u64(item); n && *n <= UINT32_MAX) {
      out.push_back(static_cast<uint32_t>(*n));
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace zorvane::runtime::dynamic_kernel
