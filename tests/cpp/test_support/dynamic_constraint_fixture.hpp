// A constraint as the dynamic compile road shapes it, for runtime
// preparation tests and benchmarks: the constraint of
// `testing::constraint_from_grammar_def` (constraint_fixture.hpp) with the
// tokenizer of the dynamic tokenizer lane (partitioned components behind
// dispatch roots) in place of the ordinary one.
// Link with constraint_fixture.cpp and its libraries.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "zorvane/compiler/tokenizer_plan/dynamic_tokenizer_lane.hpp"
#include "zorvane/compiler/tokenizer_plan/shared_factoring.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"

namespace zorvane::testing {

[[nodiscard]] inline Result<runtime::Constraint> dynamic_lane_constraint_from_zorv(std::string_view zorv,
                                                                                   const vocab::Vocab& vocab) {
  auto def = grammar_def_from_zorv(zorv);
  if (!def) return std::unexpected(def.error());
  auto c = constraint_from_grammar_def(*def, vocab);
  if (!c) return c;
  const std::vector<lexer::Expr> exprs = compiler::prepare_factored_terminal_expressions(*def);
  bool large = false;
  for (const lexer::Expr& e : exprs) large |= lexer::expression_contains_large_bounded_repeat(e);
  auto lane = compiler::build_dynamic_tokenizer_lane(*def, exprs, large, vocab, true, false);
  if (!lane) return std::unexpected(lane.error());
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(lane->tokenizer));
  c->tokenizer_has_epsilon_transitions = c->tokenizer->has_epsilon_transitions();
  c->tokenizer_fast_transitions = c->compute_tokenizer_fast_transitions();
  return c;
}

}  // namespace zorvane::testing
