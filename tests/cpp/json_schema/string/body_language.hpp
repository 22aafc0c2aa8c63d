// Test helpers: the language of a body regex (or of a lexer expression) as
// the grammar reads it, compiled to a tokenizer once; and the JSON forms of
// short strings over a small alphabet, checked against the search engine.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/regex/engine.hpp"

namespace zorvane::json_schema {

class BodyLanguage {
 public:
  explicit BodyLanguage(std::string_view regex_text) {
    auto valid = lexer::validate_regular_regex(regex_text);
    EXPECT_TRUE(valid.has_value()) << regex_text << ": " << (valid ? "" : valid.error());
    build(lexer::parse_regex(regex_text, true));
  }
  explicit BodyLanguage(lexer::Expr expr) { build(std::move(expr)); }

  bool accepts(std::string_view text) const {
    uint32_t state = 0;
    for (char c : text) {
      auto next = tok_->step(state, static_cast<uint8_t>(c));
      if (!next) return false;
      state = *next;
    }
    return tok_->matched_terminal_bitset(state).contains(0);
  }

 private:
  void build(lexer::Expr expr) {
    std::vector<lexer::Expr> exprs{std::move(expr)};
    tok_ = std::make_unique<lexer::Tokenizer>(lexer::build_regex_monolithic(exprs).into_tokenizer(
        1, std::make_shared<const std::vector<lexer::Expr>>(exprs)));
  }
  std::unique_ptr<lexer::Tokenizer> tok_;
};

inline std::string utf8_of(uint32_t cp) {
  uint8_t buf[4];
  const int n = lexer::encode_utf8(cp, buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Every JSON form of one character, the canonical one first (no surrogate
// pairs: a character above U+FFFF is written raw only).
inline std::vector<std::string> json_forms(uint32_t cp) {
  std::vector<std::string> out;
  if (cp == '"') out.push_back("\\\"");
  else if (cp == '\\') out.push_back("\\\\");
  else if (cp == '\n') out.push_back("\\n");
  else if (cp == '\t') out.push_back("\\t");
  else out.push_back(utf8_of(cp));
  if (cp == '/') out.push_back("\\/");
  if (cp < 0x10000) {
    out.push_back(fmt::format("\\u{:04x}", cp));
    out.push_back(fmt::format("\\u{:04X}", cp));
  }
  return out;
}

// For every string of up to `max_len` characters of `alphabet` and each of
// its JSON forms: with `exact`, the language holds the form exactly when
// the engine matches the string; otherwise the canonical form is held
// exactly then, and any other form only then.
inline void check_against_engine(const std::function<bool(std::string_view)>& accepts,
                                 std::string_view engine_pattern, const std::vector<uint32_t>& alphabet,
                                 size_t max_len, bool exact) {
  auto engine = regex::Matcher::compile(engine_pattern);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  std::vector<std::vector<uint32_t>> strings = {{}};
  for (size_t begin = 0, len = 0; len < max_len; ++len) {
    const size_t end = strings.size();
    for (size_t i = begin; i < end; ++i) {
      for (uint32_t c : alphabet) {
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
    for (uint32_t c : s) decoded += utf8_of(c);
    const bool expected = *(*engine)->is_match(decoded);
    std::vector<std::string> encodings{""};
    for (uint32_t c : s) {
      std::vector<std::string> next;
      for (const auto& prefix : encodings) {
        for (const auto& f : json_forms(c)) next.push_back(prefix + f);
      }
      encodings = std::move(next);
    }
    for (size_t k = 0; k < encodings.size(); ++k) {
      const bool got = accepts(encodings[k]);
      const bool ok = (exact || k == 0) ? got == expected : (!got || expected);
      if (!ok && ++failures <= 5) {
        ADD_FAILURE() << "form " << encodings[k] << " accepted=" << got << " engine=" << expected;
      }
    }
  }
}

}  // namespace zorvane::json_schema
