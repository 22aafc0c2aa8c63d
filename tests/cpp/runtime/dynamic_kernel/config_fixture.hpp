// Small hand-built lexers and a constraint around them for the tests of the
// lexer-configuration cache, the configuration transition table, the walk
// parser cache and prune memories.
#pragma once

#include <memory>
#include <vector>

#include "glr/parser/parser_test_support.hpp"
#include "lexer/tokenizer/tokenizer_test_support.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::runtime::dynamic_kernel::testing {

using lexer::testing::StateSpec;

// Terminals: 0 = "a"+ (through states 1, 2), 1 = [ab] (through 3, 4).
// State 0 fans out by epsilon edges to 1 and 3; state 5 has an epsilon edge
// to 3 only; state 6 is unreachable, matches nothing, loops on 'c' and
// could still produce either terminal.
inline std::vector<StateSpec> two_terminal_lexer() {
  return {
      {{}, {1, 3}, {}, {0, 1}},          // 0
      {{{'a', 2}}, {}, {}, {0}},         // 1
      {{{'a', 2}}, {}, {0}, {0}},        // 2
      {{{'a', 4}, {'b', 4}}, {}, {}, {1}},  // 3
      {{}, {}, {1}, {}},                 // 4
      {{}, {3}, {}, {1}},                // 5
      {{{'c', 6}}, {}, {}, {0, 1}},      // 6
  };
}

// A constraint holding only a tokenizer (and, when given, an LR table).
inline std::shared_ptr<Constraint> constraint_with(lexer::Tokenizer tokenizer,
                                                   std::shared_ptr<const glr::GLRTable> table = nullptr) {
  auto c = std::make_shared<Constraint>();
  c->tokenizer_has_epsilon_transitions = tokenizer.has_epsilon_transitions();
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(tokenizer));
  c->table.table = std::move(table);
  return c;
}

inline std::shared_ptr<Constraint> two_terminal_constraint() {
  return constraint_with(lexer::testing::make_tokenizer(2, two_terminal_lexer()));
}

}  // namespace zorvane::runtime::dynamic_kernel::testing
