// Key-colon terminals of JSON object members: literal keys
// (key_colon_literal.cpp), patternProperties keys (key_colon_pattern.cpp)
// and the keys of additional properties (key_colon_additional.cpp). The
// operations are `Lowerer` methods (lowerer.hpp); this header holds what
// they share.
//
// `KeyPatternCaches`: the compiled-pattern cache (pattern text as written to
// the compiled search expression or its error text) and the key-colon regex
// cache (pattern text to the lowered key-colon form or its error text).
// Failures are cached too, so a pattern that failed once fails again with
// the same text. A `Lowerer` and its fragment lowerers share one instance;
// each cache has its own mutex, held for a whole lookup-or-compute.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "zorvane/json_schema/string/literal_checks.hpp"
#include "zorvane/regex/engine.hpp"

namespace zorvane::json_schema {

struct KeyPatternCaches {
  std::mutex compiled_mutex;
  std::map<std::string, std::variant<std::shared_ptr<regex::Matcher>, std::string>> compiled;
  std::mutex key_colon_mutex;
  std::map<std::string, std::variant<PatternKeyColonLowered, std::string>> key_colon;
};

// The search engine's size-limit error names this; the overlap computations
// treat it as "no literal name overlaps".
inline constexpr std::string_view kRegexSizeLimitText = "Compiled regex exceeds size limit";

// `bytes` as a regex that matches exactly them: meta characters behind a
// backslash, bytes that are not UTF-8 read as U+FFFD.
[[nodiscard]] std::string escape_regex_literal_text(std::string_view bytes);

}  // namespace zorvane::json_schema
