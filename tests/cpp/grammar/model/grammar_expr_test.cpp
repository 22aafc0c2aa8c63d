#include "zorvane/grammar/model/grammar_expr.hpp"

#include <gtest/gtest.h>

#include "zorvane/grammar/model/expr_nfa.hpp"

namespace zorvane::grammar {
namespace {

TEST(GrammarExpr, Placeholder) { EXPECT_EQ(GrammarExpr::epsilon(), GrammarExpr()); }

}  // namespace
}  // namespace zorvane::grammar
