// Test helper: the language of a body regex as the grammar reads it (the
// full-match byte regex reader in UTF-8 mode, compiled to a tokenizer once).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"

namespace zorvane::json_schema {

class BodyLanguage {
 public:
  explicit BodyLanguage(std::string_view regex_text) {
    auto valid = lexer::validate_regular_regex(regex_text);
    EXPECT_TRUE(valid.has_value()) << regex_text << ": " << (valid ? "" : valid.error());
    std::vector<lexer::Expr> exprs{lexer::parse_regex(regex_text, true)};
    tok_ = std::make_unique<lexer::Tokenizer>(lexer::build_regex_monolithic(exprs).into_tokenizer(
        1, std::make_shared<const std::vector<lexer::Expr>>(exprs)));
  }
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
  std::unique_ptr<lexer::Tokenizer> tok_;
};

}  // namespace zorvane::json_schema
