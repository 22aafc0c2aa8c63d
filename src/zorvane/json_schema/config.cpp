#include "zorvane/json_schema/config.hpp"

#include <errno.h>  // program_invocation_name

#include <algorithm>
#include <cctype>
#include <string_view>

#include "zorvane/json_schema/json_value.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_true_word(std::string_view s) { return s == "1" || s == "true" || s == "yes" || s == "on"; }
bool is_false_word(std::string_view s) {
  return s == "0" || s == "false" || s == "no" || s == "off";
}

// Unset: nullopt. Set: the trimmed, lowered value.
std::optional<std::string> trimmed_lowered(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return lowered(util::trim_ascii(*raw));
}
std::optional<std::string> trimmed_lowered(const char* name) { return trimmed_lowered(util::env_get(name)); }

thread_local std::optional<bool> t_split_override;
thread_local std::optional<JsonStringCompatMode> t_compat_mode;

}  // namespace

namespace config {

std::optional<bool> read_bool(const char* name) {
  auto v = trimmed_lowered(name);
  if (!v) return std::nullopt;
  if (is_true_word(*v)) return true;
  if (is_false_word(*v)) return false;
  return std::nullopt;
}

std::optional<uint64_t> read_usize(const char* name) { return util::env_u64(name); }

}  // namespace config

JsonSchemaConfig JsonSchemaConfig::from_env() {
  using config::read_bool;
  using config::read_usize;
  JsonSchemaConfig c;
  c.compat_mode = thread_compat_mode();
  c.coerce_one_of_to_any_of =
      util::switches::json_schema_coerce_one_of_to_any_of();
  c.repeat_chunk = std::max<uint64_t>(util::switches::json_schema_repeat_chunk(), 1);
  c.string_repeat_chunk = std::max<uint64_t>(util::switches::json_schema_string_repeat_chunk(), 1);
  c.terminalize_bounded_string_max =
      util::switches::json_schema_terminalize_bounded_string_max();
  c.preserve_pattern_max_length =
      util::switches::json_schema_preserve_pattern_max_length();
  c.pattern_max_length_complexity_limit =
      util::switches::json_schema_pattern_max_length_complexity_limit();
  c.pattern_max_length_hard_complexity_limit =
      util::switches::json_schema_pattern_max_length_hard_complexity_limit();
  c.split_complex_patterns =
      util::switches::json_schema_split_complex_patterns();
  c.value_merge_open = util::switches::json_schema_value_merge_open();
  c.value_merge_close = util::switches::json_schema_value_merge_close();
  c.literal_value_merge_open =
      util::switches::json_schema_literal_value_merge_open();
  c.literal_value_merge_close =
      util::switches::json_schema_literal_value_merge_close();
  c.pattern_value_merge_open =
      util::switches::json_schema_pattern_value_merge_open();
  c.pattern_value_merge_close =
      util::switches::json_schema_pattern_value_merge_close();
  c.key_merge_open = util::switches::json_schema_key_merge_open();
  c.key_merge_close = util::switches::json_schema_key_merge_close();
  c.literal_key_merge_open = util::switches::json_schema_literal_key_merge_open();
  c.literal_key_merge_close =
      util::switches::json_schema_literal_key_merge_close();
  c.pattern_key_merge_open =
      util::switches::json_schema_pattern_key_merge_open();
  c.pattern_key_merge_close =
      util::switches::json_schema_pattern_key_merge_close();
  c.merge_closed_objects = util::switches::json_schema_merge_closed_objects();
  c.merge_open_objects = util::switches::json_schema_merge_open_objects();
  return c;
}

bool JsonSchemaConfig::bounded_string_single_terminal(uint64_t max_length) const {
  return runtime_dynamic || max_length <= std::max<uint64_t>(terminalize_bounded_string_max, 64) ||
         max_length <= string_repeat_chunk;
}

std::expected<bool, std::string> json_pattern_singletons_enabled() {
  auto v = trimmed_lowered(util::switches::json_pattern_singletons());
  if (!v) return true;
  if (is_true_word(*v)) return true;
  if (is_false_word(*v)) return false;
  return std::unexpected("invalid " + std::string(util::switches::names::json_pattern_singletons) + "=" +
                         json_quote(*v) +
                         "; expected one of 1/0, true/false, yes/no, or on/off");
}

bool lower_exact_subtractions_enabled() {
  return util::switches::json_schema_lower_exact_subtractions();
}

bool share_additional_addback_choices_enabled() {
  return util::switches::json_schema_share_ap_addback();
}

bool split_literal_terminals_enabled() {
  static const bool value = util::switches::json_schema_split_literal_terminals();
  return value;
}

void set_split_literal_terminals_override(std::optional<bool> value) { t_split_override = value; }
std::optional<bool> split_literal_terminals_override() { return t_split_override; }
bool split_literal_terminals() {
  return t_split_override ? *t_split_override : split_literal_terminals_enabled();
}

JsonStringCompatMode initial_compat_mode() {
  if (auto v = util::switches::pellarin_compat()) {
    return (v->empty() || *v == "0") ? JsonStringCompatMode::Standard
                                     : JsonStringCompatMode::Compat;
  }
  // The program name does not change, so it is looked at once.
  static const JsonStringCompatMode by_program = [] {
    std::string_view path = program_invocation_name ? program_invocation_name : "";
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
      path.remove_prefix(slash + 1);
    }
    std::string name = lowered(path);
    bool test_like = name.find("test") != std::string::npos ||
                     name.find("integration") != std::string::npos;
    return test_like ? JsonStringCompatMode::Standard : JsonStringCompatMode::Compat;
  }();
  return by_program;
}

JsonStringCompatMode thread_compat_mode() {
  if (!t_compat_mode) t_compat_mode = initial_compat_mode();
  return *t_compat_mode;
}

bool json_string_compat_mode() { return thread_compat_mode() != JsonStringCompatMode::Standard; }

void set_thread_compat_mode(JsonStringCompatMode mode) { t_compat_mode = mode; }

CompatModeScope::CompatModeScope(JsonStringCompatMode mode) : saved_(thread_compat_mode()) {
  set_thread_compat_mode(mode);
}
CompatModeScope::~CompatModeScope() { set_thread_compat_mode(saved_); }

}  // namespace zorvane::json_schema
