// Test support: grammars for comparing a constraint whose template parser is
// installed with the same constraint keeping its LR table, each with a small
// vocabulary that reaches deep parses: JSON, and two ambiguous grammars
// (left-recursive items, nested groupings).
#pragma once

#include <string>
#include <vector>

#include "test_support/constraint_fixture.hpp"

namespace zorvane::testing {

struct TemplateGrammarCase {
  const char* name;
  std::string zorv;
  std::vector<std::string> tokens;
};

inline std::vector<TemplateGrammarCase> template_grammar_cases() {
  return {
      {"json", kZorvJsonGrammar,
       {"{", "}", "[", "]", ",", ":", "\"", "\"a", "b\"", "\"k\":", "1", "2.5", "-", "e3", "true", "null", " ",
        "\n", "[{", "}]", "],", "\"\"", "0", "fa", "lse"}},
      // Every item reads as an `a` or as a `b`; the items pile up.
      {"ambiguous items", R"(
start s;
nt s ::= a | b | s ',' a | s ',' b;
nt a ::= 'x' | a 'x';
nt b ::= 'x' | b 'x';
)",
       {"x", ",", "xx", "x,", ",x", "x,x"}},
      // Three items group as (i i) i or i (i i); lists nest in parentheses.
      {"ambiguous grouping", R"(
start s;
nt s ::= '(' l ')';
nt l ::= i | l i | l p;
nt p ::= i i;
nt i ::= 'a' | s;
)",
       {"(", ")", "a", "((", "))", "a)", "(a", "aa", ")("}},
  };
}

}  // namespace zorvane::testing
