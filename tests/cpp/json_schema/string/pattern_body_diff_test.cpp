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
#include "zorvane/regex/engine.hpp"

namespace zorvane::json_schema {
namespace {

const std::vector<uint32_t> kAlphabet = {'a', 'b', '/', '"', '\\', '\n', 0xE9, 0x1F600};

std::string utf8(uint32_t cp) {
  uint8_t buf[4];
  const int n = lexer::encode_utf8(cp, buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Every JSON form of one character (no surrogate pairs: a character above
// U+FFFF is matched raw only).
std::vector<std::string> forms(uint32_t cp) {
  std::vector<std::string> out;
  if (cp == '"') out.push_back("\\\"");
  else if (cp == '\\') out.push_back("\\\\");
  else if (cp == '\n') out.push_back("\\n");
  else out.push_back(utf8(cp));
  if (cp == '/') out.push_back("\\/");
  if (cp < 0x10000) {
    out.push_back(fmt::format("\\u{:04x}", cp));
    out.push_back(fmt::format("\\u{:04X}", cp));
  }
  return out;  // the first form is the canonical one
}

void all_forms(const std::vector<uint32_t>& s, size_t i, std::string& cur,
               std::vector<std::string>& out) {
  if (i == s.size()) {
    out.push_back(cur);
    return;
  }
  for (const auto& f : forms(s[i])) {
    const size_t n = cur.size();
    cur += f;
    all_forms(s, i + 1, cur, out);
    cur.resize(n);
  }
}

void check_pattern(const std::string& pattern, bool compat) {
  SCOPED_TRACE(fmt::format("pattern {} compat {}", pattern, compat));
  CompatModeScope mode(compat ? JsonStringCompatMode::Compat : JsonStringCompatMode::Standard);
  auto b = string_pattern_as_body_regex(pattern, StringPatternContext::Value);
  ASSERT_TRUE(b.has_value()) << b.error().text;
  BodyLanguage lang(*b);
  auto engine = regex::Matcher::compile(preprocess_ascii_shorthand(pattern));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  std::vector<std::vector<uint32_t>> strings = {{}};
  for (size_t begin = 0, len = 0; len < 3; ++len) {
    const size_t end = strings.size();
    for (size_t i = begin; i < end; ++i) {
      for (uint32_t c : kAlphabet) {
        auto s = strings[i];
        s.push_back(c);
        strings.push_back(std::move(s));
      }
    }
    begin = end;
  }
  int failures = 0;
  for (const auto& s : strings) {
    std::string decoded;
    for (uint32_t c : s) decoded += utf8(c);
    const bool expected = *(*engine)->is_match(decoded);
    std::vector<std::string> encodings;
    std::string cur;
    all_forms(s, 0, cur, encodings);
    for (size_t k = 0; k < encodings.size(); ++k) {
      const bool got = lang.accepts(encodings[k]);
      const bool canonical = k == 0;
      const bool ok = compat ? (canonical ? got == expected : !got || expected) : got == expected;
      if (!ok && ++failures <= 5) {
        ADD_FAILURE() << "body " << encodings[k] << " accepted=" << got << " engine=" << expected;
      }
    }
  }
}

TEST(PatternBodyDifferential, BodyLanguageEqualsEngineOnJsonForms) {
  const std::vector<std::string> patterns = {
      "",          "abc",         "^a|^b",      "^a|b",          "a/b",         "^.$",
      "^..?$",     "[\"\\\\]",    "^[^a]$",     "^[^\\n]+$",     "^\\s$",       "\\S",
      "\\d|\\w",   "^(?:ab|a)b?$", "^a{2}$",    "b{0,2}$",       "^é",          "[é-😀]",
      "^[\\x{1}-/]$", "^\\D$",    "^$",         "^(a|/)*$",      "^a$|^b",      "😀$",
  };
  for (const auto& p : patterns) {
    check_pattern(p, false);
    check_pattern(p, true);
  }
}

}  // namespace
}  // namespace zorvane::json_schema
