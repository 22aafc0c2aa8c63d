// Configuration of the JSON Schema front end and lowering, read from the
// environment. `JsonSchemaConfig::from_env` reads every field afresh at each
// call (one import reads it once at its start and keeps the copy); a few
// separate switches are functions that read their variable when asked.
//
// The JSON string compatibility mode is per thread: a thread's cell starts
// from `initial_compat_mode` (ZORVANE_PELLARIN_COMPAT; unset, it is off when
// the running program's file name contains "test" or "integration") and may
// be set for that thread alone. Work handed to other threads must carry the
// caller's mode over with `CompatModeScope`, or the workers would lower with
// their own default and build rules that conflict with the caller's.
//
// Readers (all treat an unset variable or one that is not valid UTF-8 as
// unset; "trimmed" removes white space at both ends, "lowered" lower-cases
// ASCII letters; true words 1/true/yes/on, false words 0/false/no/off):
//   read_bool   trimmed, lowered true or false word; anything else: no value
//   read_usize  trimmed, optional "+", decimal digits, fits 64 bits
// Cost: a handful of getenv calls. Thread-safety: the process-wide cells are
// once-initialised; the per-thread cells need no locking.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zorvane::json_schema {

// Standard mode is 0; any other value is the compatibility mode.
enum class JsonStringCompatMode : uint8_t { Standard = 0, Compat = 1 };

struct JsonSchemaConfig {
  JsonStringCompatMode compat_mode = JsonStringCompatMode::Standard;
  bool coerce_one_of_to_any_of = true;
  uint64_t repeat_chunk = 50;
  uint64_t string_repeat_chunk = 64;
  uint64_t terminalize_bounded_string_max = 50;
  bool preserve_pattern_max_length = true;
  uint64_t pattern_max_length_complexity_limit = 8000;
  uint64_t pattern_max_length_hard_complexity_limit = 1000000;
  bool split_complex_patterns = false;
  bool value_merge_open = false;
  bool value_merge_close = true;
  bool literal_value_merge_open = true;
  bool literal_value_merge_close = true;
  bool pattern_value_merge_open = true;
  bool pattern_value_merge_close = false;
  bool key_merge_open = false;
  bool key_merge_close = true;
  bool literal_key_merge_open = true;
  bool literal_key_merge_close = true;
  bool pattern_key_merge_open = false;
  bool pattern_key_merge_close = true;
  bool merge_closed_objects = false;
  bool merge_open_objects = false;
  bool runtime_dynamic = false;
  bool runtime_dynamic_pattern_values = false;
  bool runtime_dynamic_large_objects = false;

  [[nodiscard]] static JsonSchemaConfig from_env();

  bool is_compat() const { return compat_mode != JsonStringCompatMode::Standard; }
  // Whether a bounded string of this maximum length is lowered as one terminal.
  bool bounded_string_single_terminal(uint64_t max_length) const;
};

namespace config {
[[nodiscard]] std::optional<bool> read_bool(const char* name);
[[nodiscard]] std::optional<uint64_t> read_usize(const char* name);
}  // namespace config

// ZORVANE_JSON_PATTERN_SINGLETONS, strict: unset is on; a value that is not
// a true or false word is a configuration error (the message text).
[[nodiscard]] std::expected<bool, std::string> json_pattern_singletons_enabled();
// ZORVANE_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS: off unless set to a value
// other than empty or a false word.
[[nodiscard]] bool lower_exact_subtractions_enabled();
// ZORVANE_JSON_SCHEMA_SHARE_AP_ADDBACK: on unless empty or a false word.
[[nodiscard]] bool share_additional_addback_choices_enabled();
// ZORVANE_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS: read once per process.
[[nodiscard]] bool split_literal_terminals_enabled();

// The thread's override of the literal-splitting switch (absent by default),
// and the answer the lowering uses: the override when present, else the
// process-wide switch.
void set_split_literal_terminals_override(std::optional<bool> value);
[[nodiscard]] std::optional<bool> split_literal_terminals_override();
[[nodiscard]] bool split_literal_terminals();

// The mode a thread starts in.
[[nodiscard]] JsonStringCompatMode initial_compat_mode();
// The calling thread's mode (filled from `initial_compat_mode` on first use).
[[nodiscard]] JsonStringCompatMode thread_compat_mode();
[[nodiscard]] bool json_string_compat_mode();
void set_thread_compat_mode(JsonStringCompatMode mode);

// Sets the calling thread's mode for a scope and restores the previous one;
// a worker thread opens one with its caller's mode.
class CompatModeScope {
 public:
  explicit CompatModeScope(JsonStringCompatMode mode);
  ~CompatModeScope();
  CompatModeScope(const CompatModeScope&) = delete;
  CompatModeScope& operator=(const CompatModeScope&) = delete;

 private:
  JsonStringCompatMode saved_;
};

}  // namespace zorvane::json_schema
