#include "zorvane/json_schema/string/literal_checks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zorvane/json_schema/string/pattern_body.hpp"
#include "zorvane/regex/engine.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::json_schema {
namespace {

uint64_t char_length(std::string_view s) {
  uint64_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += std::max<size_t>(util::utf8_char_len(s, i), 1);
  return n;
}

}  // namespace

std::expected<bool, std::string> string_value_satisfies_schema(const JsonValue& value,
                                                               const StringSchema& schema) {
  if (!value.is_string()) return true;
  const std::string& text = value.string_value();
  if (schema.pattern) {
    auto m = regex::Matcher::compile(*schema.pattern);
    if (!m) {
      return std::unexpected(
          fmt::format("invalid string pattern {}: {}", quoted_pattern_text(*schema.pattern), m.error()));
    }
    auto hit = (*m)->is_match(text);
    if (!hit) return std::unexpected(hit.error());
    if (!*hit) return false;
  }
  const uint64_t len = char_length(text);
  if (len < schema.min_length || (schema.max_length && len > *schema.max_length)) return false;
  if (auto format = recognized_string_format_body_regex(
          schema.format ? std::optional<std::string_view>(*schema.format) : std::nullopt)) {
    auto m = regex::Matcher::compile(fmt::format("^(?:{})$", *format));
    if (!m) {
      return std::unexpected(
          fmt::format("invalid recognized string format regex {}: {}", *schema.format, m.error()));
    }
    auto hit = (*m)->is_match(text);
    if (!hit) return std::unexpected(hit.error());
    if (!*hit) return false;
  }
  return true;
}

std::expected<bool, std::string> property_name_matches_pattern(std::string_view pattern,
                                                               std::string_view name) {
  auto m = regex::Matcher::compile(preprocess_ascii_shorthand(pattern));
  if (!m) {
    return std::unexpected(
        fmt::format("invalid patternProperties regex {}: {}", quoted_pattern_text(pattern), m.error()));
  }
  return (*m)->is_match(name);
}

std::expected<PatternKeyColonLowered, SchemaImportError> pattern_key_colon_lowered(
    std::string_view pattern, bool with_anchor_flags) {
  const std::string rewritten = preprocess_ascii_shorthand(pattern);
  const StringPatternContext context = rewritten.empty() ? StringPatternContext::EmptyPropertyName
                                                         : StringPatternContext::PropertyName;
  PatternKeyColonLowered out;
  out.context = context;
  std::string body;
  if (!with_anchor_flags) {
    auto b = string_pattern_as_body_regex(pattern, context);
    if (!b) return std::unexpected(std::move(b.error()));
    body = std::move(*b);
  } else {
    auto tree = parse_string_pattern(rewritten);
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto branches = lower_string_pattern_hir_branch_parts(*tree, context);
    if (!branches) return std::unexpected(std::move(branches.error()));
    body = join_lowered_string_pattern_branches(*branches, context);
    out.start_anchored = std::all_of(branches->begin(), branches->end(),
                                     [](const PatternBranchParts& b) { return b.start_anchored; });
    out.end_anchored = std::all_of(branches->begin(), branches->end(),
                                   [](const PatternBranchParts& b) { return b.end_anchored; });
  }
  out.regex = fmt::format("\"{}\":{}", body, " ");
  return out;
}

}  // namespace zorvane::json_schema
