// Grammars for template tests over real GLR tables: the textbook grammars of
// the table tests and a JSON grammar, in the rule text of
// glr/analysis/grammar_text.hpp (terminals a, b, c, ... are 0, 1, 2, ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvane::parser_dwa::templates::testing {

struct GrammarCase {
  std::string name;
  std::string text;
  uint32_t terminals;
};

inline std::vector<GrammarCase> textbook_and_json() {
  return {
      {"expression", "S -> S a A | A; A -> A b B | B; B -> c S d | e", 5},
      {"dangling else", "S -> a S | a S b S | c", 3},
      {"ambiguous", "S -> S a S | b", 2},
      {"nullable", "S -> A b; A -> a |", 2},
      {"not LALR", "S -> a A d | b B d | a B e | b A e; A -> c; B -> c", 5},
      // JSON: S value, A object, B members, C pair, D array, E elements;
      // { } [ ] , : string number literal = a b c d e f g h i.
      {"json", "S -> A | D | g | h | i; A -> a b | a B b; B -> C | B e C; C -> g f S; D -> c d | c E d; E -> S | E e S",
       9},
  };
}

}  // namespace zorvane::parser_dwa::templates::testing
