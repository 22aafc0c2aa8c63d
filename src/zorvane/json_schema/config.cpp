#include "zorvane/json_schema/config.hpp"

#include <errno.h>  // program_invocation_name

#include <algorithm>
#include <cctype>
#include <string_view>

#include "zorvane/json_schema/json_value.hpp"
#include "zorvane/util/env.hpp"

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
std::optional<std::string> trimmed_lowered(const char* name) {
  auto raw = util::env_get(name);
  if (!raw) return std::nullopt;
  return lowered(util::trim_ascii(*raw));
}

// Off unless set to something other than empty or a false word.
bool off_unless_set(const char* name) {
  auto v = trimmed_lowered(name);
  return v && !v->empty() && !is_false_word(*v);
}

uint64_t chunk(const char* name, uint64_t def) {
  return std::max<uint64_t>(config::read_usize(name).value_or(def), 1);
}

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
      read_bool("ZORVANE_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF").value_or(true);
  c.repeat_chunk = chunk("ZORVANE_JSON_SCHEMA_REPEAT_CHUNK", 50);
  c.string_repeat_chunk = chunk("ZORVANE_JSON_SCHEMA_STRING_REPEAT_CHUNK", 64);
  c.terminalize_bounded_string_max =
      read_usize("ZORVANE_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX").value_or(50);
  c.preserve_pattern_max_length =
      read_bool("ZORVANE_JSON_SCHEMA_PRESERVE_PATTERN_MAX_LENGTH").value_or(true);
  c.pattern_max_length_complexity_limit =
      read_usize("ZORVANE_JSON_SCHEMA_PATTERN_MAX_LENGTH_COMPLEXITY_LIMIT").value_or(8000);
  c.pattern_max_length_hard_complexity_limit =
      read_usize("ZORVANE_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT").value_or(1000000);
  c.split_complex_patterns =
      read_bool("ZORVANE_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS").value_or(false);
  c.value_merge_open = read_bool("ZORVANE_JSON_SCHEMA_VALUE_MERGE_OPEN").value_or(false);
  c.value_merge_close = read_bool("ZORVANE_JSON_SCHEMA_VALUE_MERGE_CLOSE").value_or(true);
  c.literal_value_merge_open =
      read_bool("ZORVANE_JSON_SCHEMA_LITERAL_VALUE_MERGE_OPEN").value_or(true);
  c.literal_value_merge_close =
      read_bool("ZORVANE_JSON_SCHEMA_LITERAL_VALUE_MERGE_CLOSE").value_or(true);
  c.pattern_value_merge_open =
      read_bool("ZORVANE_JSON_SCHEMA_PATTERN_VALUE_MERGE_OPEN").value_or(true);
  c.pattern_value_merge_close =
      read_bool("ZORVANE_JSON_SCHEMA_PATTERN_VALUE_MERGE_CLOSE").value_or(false);
  c.key_merge_open = read_bool("ZORVANE_JSON_SCHEMA_KEY_MERGE_OPEN").value_or(false);
  c.key_merge_close = read_bool("ZORVANE_JSON_SCHEMA_KEY_MERGE_CLOSE").value_or(true);
  c.literal_key_merge_open = read_bool("ZORVANE_JSON_SCHEMA_LITERAL_KEY_MERGE_OPEN").value_or(true);
  c.literal_key_merge_close =
      read_bool("ZORVANE_JSON_SCHEMA_LITERAL_KEY_MERGE_CLOSE").value_or(true);
  c.pattern_key_merge_open =
      read_bool("ZORVANE_JSON_SCHEMA_PATTERN_KEY_MERGE_OPEN").value_or(false);
  c.pattern_key_merge_close =
      read_bool("ZORVANE_JSON_SCHEMA_PATTERN_KEY_MERGE_CLOSE").value_or(true);
  c.merge_closed_objects = read_bool("ZORVANE_JSON_SCHEMA_MERGE_CLOSED_OBJECTS").value_or(false);
  c.merge_open_objects = read_bool("ZORVANE_JSON_SCHEMA_MERGE_OPEN_OBJECTS").value_or(false);
  return c;
}

bool JsonSchemaConfig::bounded_string_single_terminal(uint64_t max_length) const {
  return runtime_dynamic || max_length <= std::max<uint64_t>(terminalize_bounded_string_max, 64) ||
         max_length <= string_repeat_chunk;
}

std::expected<bool, std::string> json_pattern_singletons_enabled() {
  auto v = trimmed_lowered("ZORVANE_JSON_PATTERN_SINGLETONS");
  if (!v) return true;
  if (is_true_word(*v)) return true;
  if (is_false_word(*v)) return false;
  return std::unexpected("invalid ZORVANE_JSON_PATTERN_SINGLETONS=" + json_quote(*v) +
                         "; expected one of 1/0, true/false, yes/no, or on/off");
}

bool lower_exact_subtractions_enabled() {
  return off_unless_set("ZORVANE_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS");
}

bool share_additional_addback_choices_enabled() {
  auto v = trimmed_lowered("ZORVANE_JSON_SCHEMA_SHARE_AP_ADDBACK");
  if (!v) return true;
  return !v->empty() && !is_false_word(*v);
}

bool split_literal_terminals_enabled() {
  static const bool value = off_unless_set("ZORVANE_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS");
  return value;
}

void set_split_literal_terminals_override(std::optional<bool> value) { t_split_override = value; }
std::optional<bool> split_literal_terminals_override() { return t_split_override; }
bool split_literal_terminals() {
  return t_split_override ? *t_split_override : split_literal_terminals_enabled();
}

JsonStringCompatMode initial_compat_mode() {
  if (auto v = util::env_get("ZORVANE_PELLARIN_COMPAT")) {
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
