// The body regex of a pattern against the search engine: on every string of
// up to three characters over a small alphabet (escapable characters, a
// control, two- and four-byte UTF-8), the body language holds exactly the
// JSON forms of the strings the engine matches (every form with the
// compatibility mode off; with it on the canonical form, and never a form
// of a string the engine rejects).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "json_schema/string/body_language.hpp"
#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"

namespace zorvane::json_schema {
namespace {

const std::vector<uint32_t> kAlphabet = {'a', 'b', '/', '"', '\\', '\n', 0xE9, 0x1F600};

void check_pattern(const std::string& pattern, bool compat) {
  SCOPED_TRACE(fmt::format("pattern {} compat {}", pattern, compat));
  CompatModeScope mode(compat ? JsonStringCompatMode::Compat : JsonStringCompatMode::Standard);
  auto b = string_pattern_as_body_regex(pattern, StringPatternContext::Value);
  ASSERT_TRUE(b.has_value()) << b.error().text;
  BodyLanguage lang(*b);
  check_against_engine([&](std::string_view t) { return lang.accepts(t); }, preprocess_ascii_shorthand(pattern),
                       kAlphabet, 3, !compat);
}

TEST(PatternBodyDifferential, BodyLanguageEqualsEngineOnJsonForms) {
  const std::vector<std::string> patterns = {
      "",          "abc",         "^a|^b",      "^a|b",          "a/b",         "^.$",
      "^..?$",     "[\"\\\\]",    "^[^a]$",     "^[^\\n]+$",     "^\\s$",       "\\S",
      "\\d|\\w",   "^(?:ab|a)b?$", "^a{2}$",    "b{0,2}$",       "^é",          "[é-😀]",
      "^[\\x{1}-/]$", "^\\D$",    "^$",         "^(a|/)*$",      "^a$|^b",      "😀$",         "(^a)$|(b$)",
  };
  for (const auto& p : patterns) {
    check_pattern(p, false);
    check_pattern(p, true);
  }
}

}  // namespace
}  // namespace zorvane::json_schema
