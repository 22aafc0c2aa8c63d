// The recognised values of the JSON Schema "format" keyword and their
// regexes over the decoded string (ASCII only, so each is also a JSON string
// body regex): uri, date, uuid, ipv4, ipv6, email, hostname, date-time. The
// lookup is exact and case-sensitive; anything else constrains nothing.
// The lowering variants replace the calendar-aware date and date-time texts
// by plainer ones (any day 01-31 of any month) that keep terminals small.
// Thread-safety: static texts.
#pragma once

#include <optional>
#include <string_view>

namespace zorvane::json_schema {

[[nodiscard]] std::optional<std::string_view> recognized_string_format_body_regex(
    std::optional<std::string_view> format);
[[nodiscard]] std::optional<std::string_view> recognized_string_format_body_regex_for_lowering(
    std::optional<std::string_view> format);

}  // namespace zorvane::json_schema
