// The terminals of a JSON lexer as regular expressions, in a fixed order:
// string (with escapes), number, the three literals, whitespace and the six
// punctuation marks. Shared by the lexer tests and the lexer benchmarks.
#pragma once

#include <vector>

#include "zorvane/lexer/ast/regex.hpp"

namespace zorvane::test_support {

inline std::vector<lexer::Expr> json_terminals() {
  const char* patterns[] = {
      R"("([^"\\\x00-\x1f]|\\(["\\/bfnrt]|u[0-9a-fA-F]{4}))*")",
      R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)",
      "true", "false", "null", R"([ \t\n\r]+)", R"(\{)", R"(\})", R"(\[)", R"(\])", ":", ",",
  };
  std::vector<lexer::Expr> out;
  for (const char* p : patterns) out.push_back(lexer::parse_regex(p, false));
  return out;
}

}  // namespace zorvane::test_support
