#include "zorvane/json_schema/string/pattern_switches.hpp"

#include <string>

#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<bool> parse_env_bool(std::string_view text) {
  const std::string t = lowered(util::trim_ascii(text));
  if (t.empty()) return false;
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

std::optional<UnanchoredPatternSplitMode> parse_unanchored_pattern_split_mode(
    std::string_view text) {
  const std::string t = lowered(util::trim_ascii(text));
  if (t == "chunk" || t == "chunked" || t == "chunked_prefix_middle" ||
      t == "chunked-prefix-middle") {
    return UnanchoredPatternSplitMode::ChunkedPrefixMiddle;
  }
  if (t == "legacy" || t == "openmiddle" || t == "open_middle" || t == "open-middle") {
    return UnanchoredPatternSplitMode::OpenMiddle;
  }
  return std::nullopt;
}

namespace detail {

UnanchoredPatternSplitMode read_unanchored_pattern_split_mode() {
  if (auto v = util::switches::json_schema_unanchored_pattern_split_mode()) {
    if (auto mode = parse_unanchored_pattern_split_mode(*v)) return *mode;
  }
  if (auto v = util::switches::json_schema_unanchored_pattern_chunk_prefix_middle()) {
    return parse_env_bool(*v) == std::optional<bool>(true)
               ? UnanchoredPatternSplitMode::ChunkedPrefixMiddle
               : UnanchoredPatternSplitMode::OpenMiddle;
  }
  return UnanchoredPatternSplitMode::OpenMiddle;
}

uint64_t read_unanchored_pattern_prefix_chunk_size() {
  auto v = util::switches::json_schema_unanchored_pattern_prefix_chunk_size();
  return (v && *v != 0) ? *v : 8;
}

}  // namespace detail

UnanchoredPatternSplitMode unanchored_pattern_split_mode() {
  static const UnanchoredPatternSplitMode mode = detail::read_unanchored_pattern_split_mode();
  return mode;
}

uint64_t unanchored_pattern_prefix_chunk_size() {
  static const uint64_t size = detail::read_unanchored_pattern_prefix_chunk_size();
  return size;
}

}  // namespace zorvane::json_schema
