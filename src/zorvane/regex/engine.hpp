// The regular-expression search engine: compiles a pattern as written
// (Unicode mode) and answers whether it matches anywhere in a text.
//
// Matching runs the derivative library's lazy DFA over the search form
// .*(pattern).* of the pattern: one cached transition per byte, each new
// transition one derivative, so time is linear in the text (no
// backtracking). It stops early once every continuation matches.
//
// Size: the compiled expression may hold at most `size_limit` builder nodes,
// and matching may grow it to eight times that; beyond either the error
// text contains "Compiled regex exceeds size limit". Word-boundary
// assertions (\b, \B) are refused at compile time.
//
// Threads: a Matcher may be shared; matches on it are serialised by an
// internal lock (the lazy DFA fills its cache as it goes).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zorvane/regex/derivative.hpp"

namespace zorvane::regex {

inline constexpr size_t kDefaultSizeLimit = 250000;

struct EngineOptions {
  size_t size_limit = kDefaultSizeLimit;
};

class Matcher {
 public:
  // Errors: the parser's located text, a refused construct, or the size limit.
  [[nodiscard]] static std::expected<std::shared_ptr<Matcher>, std::string> compile(
      std::string_view pattern, EngineOptions options = {});

  // Unanchored search. Errors: the size limit reached while matching.
  [[nodiscard]] std::expected<bool, std::string> is_match(std::string_view text) const;

 private:
  Matcher() = default;
  size_t size_limit_ = 0;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<LazyDfa> dfa_;
  std::shared_ptr<ExprBuilder> builder_;
};

}  // namespace zorvane::regex
