#include "zorvane/runtime/state/mask_profile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/dynamic_mask_entry.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {

namespace profile {

bool read_profile_bool(const char* value) {
  if (value == nullptr) return false;
  std::string v(util::trim_ascii(value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool bool_env(const char* name) {
  std::optional<std::string> value = util::env_get(name);  // not valid UTF-8 counts as unset
  return value && read_profile_bool(value->c_str());
}

#define ZORVANE_MASK_SWITCH(fn, accessor) \
  bool fn() { return util::switches::accessor(); }

ZORVANE_MASK_SWITCH(mask_queue_debug_enabled, debug_mask_queue)
ZORVANE_MASK_SWITCH(mask_inner_profile_enabled, profile_mask_inner)
ZORVANE_MASK_SWITCH(mask_delta_profile_enabled, profile_mask_delta)
ZORVANE_MASK_SWITCH(mask_queue_merge_profile_enabled, profile_mask_queue_merge)
ZORVANE_MASK_SWITCH(mask_fast_conversion_profile_enabled, profile_mask_fast_conversion)
ZORVANE_MASK_SWITCH(mask_single_path_to_stacks_fallback_disabled, disable_mask_single_path_to_stacks_fallback)

void initialize_runtime_config() {
  (void)mask_queue_debug_enabled();
  (void)mask_inner_profile_enabled();
  (void)mask_delta_profile_enabled();
  (void)mask_queue_merge_profile_enabled();
  (void)mask_fast_conversion_profile_enabled();
  (void)mask_single_path_to_stacks_fallback_disabled();
}

namespace {

// Profile files stay open for the life of the process: opening a file for
// every line made a long profile run pay an open and close per line, and a
// failing path went unnoticed. Failures are reported once per path.
struct ProfileFiles {
  std::mutex mutex;
  std::map<std::string, std::FILE*> open;
  std::set<std::string> reported;
};

ProfileFiles& profile_files() {
  static ProfileFiles* files = new ProfileFiles();  // never destroyed: lines may come late
  return *files;
}

void report_once(ProfileFiles& files, const std::string& path, const char* what, int err) {
  if (!files.reported.insert(path).second) return;
  std::string line = fmt::format("[zorvane/warn][mask_profile_file] cannot {} {}: {}\n", what, path,
                                 std::strerror(err));
  std::fputs(line.c_str(), stderr);
}

}  // namespace

void emit_line_with_optional_file(std::string_view line, const char* file_variable) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::optional<std::string> path = util::env_get(file_variable);
  if (!path) return;
  ProfileFiles& files = profile_files();
  std::lock_guard lock(files.mutex);
  auto it = files.open.find(*path);
  if (it == files.open.end()) {
    // fopen "a" creates with 0666 less the umask.
    std::FILE* f = std::fopen(path->c_str(), "a");
    if (f == nullptr) {
      report_once(files, *path, "open", errno);
      return;
    }
    it = files.open.emplace(*path, f).first;
  }
  if (std::fwrite(text.data(), 1, text.size(), it->second) != text.size() ||
      std::fflush(it->second) != 0) {
    report_once(files, *path, "write", errno);
  }
}

}  // namespace profile

namespace mask {

bool indexed_dag_mask_enabled() {
  static const bool value = util::switches::enable_indexed_dag_mask();
  return value;
}

bool dynamic_mask_equivalence_assert_enabled() {
  static const bool value = util::switches::assert_dynamic_mask_equivalence();
  return value;
}

Result<void> assert_dynamic_mask_equivalence(const ConstraintState& state,
                                             std::span<const uint32_t> body) {
  if (!dynamic_mask_equivalence_assert_enabled()) return {};
  std::optional<uint32_t> body_max = state.constraint().body_max_original_token_id();
  size_t m = body_max ? *body_max / 32 + 1 : 0;
  std::vector<uint32_t> reference(m, 0);
  {
    PermitStrictStaticDynamic permit;
    Result<void> filled = state.fill_mask_dynamic(reference);
    if (!filled) return filled;
  }
  if (body.size() == m && std::equal(body.begin(), body.end(), reference.begin())) return {};
  size_t common = std::min(body.size(), m);
  uint64_t differing = 0;
  std::vector<uint32_t> first_ids;
  for (size_t w = 0; w < common; ++w) {
    uint32_t diff = body[w] ^ reference[w];
    differing += static_cast<uint64_t>(__builtin_popcount(diff));
    while (diff != 0 && first_ids.size() < 64) {
      uint32_t bit = static_cast<uint32_t>(__builtin_ctz(diff));
      first_ids.push_back(static_cast<uint32_t>(w) * 32 + bit);
      diff &= diff - 1;
    }
  }
  std::vector<uint32_t> keys;
  for (const auto& entry : state.state_map()) keys.push_back(entry.first);
  return std::unexpected(Error::internal_invariant(fmt::format(
      "dynamic/static mask mismatch at generation {}: differing_tokens={} "
      "first_differing_token_ids={} parser_state_keys={}",
      state.generation(), differing, first_ids, keys)));
}

}  // namespace mask

}  // namespace zorvane::runtime
