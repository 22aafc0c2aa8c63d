// Lexers built from terminal regexes and small synthetic vocabularies, shared
// by the state-equivalence and token-class tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"

namespace zorvane::terminal_dwa::testing {

inline lexer::Tokenizer tokenizer_of(const std::vector<std::string>& patterns) {
  std::vector<lexer::Expr> exprs;
  for (const auto& p : patterns) exprs.push_back(lexer::parse_regex(p, false));
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  return lexer::build_regex_monolithic(*shared).into_tokenizer(static_cast<uint32_t>(patterns.size()), shared);
}

struct GrammarCase {
  const char* name;
  std::vector<std::string> terminals;
  std::vector<std::string> vocab;
};

inline const std::vector<GrammarCase>& grammar_cases() {
  static const std::vector<GrammarCase> cases = {
      {"json",
       {"\\{", "\\}", "\\[", "\\]", ",", ":", "\"([^\"\\\\]|\\\\[\"\\\\/bfnrt])*\"", "-?[0-9]+(\\.[0-9]+)?([eE][+-]?[0-9]+)?",
        "true", "false", "null", "[ \\t\\n]+"},
       {"{", "}", "[", "]", ",", ":", "\"", "\"a", "a\"", "\":", "\",", "ab", "\\", "\\\"", "\\n", "1", "12", "-",
        "-1", ".", ".5", "e", "e+", "E-3", "0.", "t", "tr", "true", "rue", "fal", "se", "false", "null", "nu", "ll",
        " ", "  ", "\n", " {", "{\"", "\"}", "1,", "],", "[1", " \"", "x", "", "1e", "u"}},
      {"arithmetic",
       {"[0-9]+(\\.[0-9]+)?", "\\+", "-", "\\*", "/", "\\(", "\\)"},
       {"1", "12", "1.", ".5", "1.5", "+", "-", "*", "/", "(", ")", "1+", "+1", "(1", "1)", "2*", "*(", ")/",
        "--", "1.2.3", "9", "", "0)", "+-"}},
      {"keywords",
       {"if", "else", "while", "[a-z]+", "[0-9]+", "[ ]+", "==", "="},
       {"i", "if", "if ", "ifx", "el", "else", "elsewhere", "whi", "while", "w", "x", "xy", " ", "  ", " i", "1",
        "12", "a1", "=", "==", "===", "= ", "if(", "e", "lse", "hile", " while", "z9"}},
  };
  return cases;
}

}  // namespace zorvane::terminal_dwa::testing
