// A liveness budget of N residuals admits exactly N: the search that visits
// U distinct residuals passes with a budget of U and fails with U - 1, naming
// the limit (the default, 262144, in the same text).
#include <gtest/gtest.h>

#include "fmt/format.h"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/runtime_residual/residual_arena.hpp"

namespace zorvane::lexer {
namespace {

// a{n} & a*: one new residual per byte, acceptance only after n bytes, so the
// search must visit every residual before it finds a future.
std::expected<bool, std::string> search(uint64_t n, ResidualLivenessBudget& budget) {
  const Expr a = Expr::u8seq("a");
  auto built = ResidualArena::from_expr(Expr::intersect(Expr::repeat(a, n, n), Expr::repeat(a, 0, std::nullopt)));
  if (!built) return std::unexpected(std::string("no arena"));
  auto& [arena, root] = *built;
  return arena.has_future_with_work_budget(root, budget);
}

TEST(ResidualArenaStateBudget, AdmitsExactlyItsLimit) {
  ResidualLivenessBudget ample{.max_states = 100000, .max_transitions = 100000};
  ASSERT_EQ(search(500, ample), true);
  const uint64_t used = ample.states_used;
  ASSERT_GE(used, 500u);

  ResidualLivenessBudget exact{.max_states = used, .max_transitions = 100000};
  EXPECT_EQ(search(500, exact), true);
  EXPECT_EQ(exact.states_used, used);

  ResidualLivenessBudget short_by_one{.max_states = used - 1, .max_transitions = 100000};
  auto r = search(500, short_by_one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("dynamic residual liveness exceeded state budget ({})", used - 1));
}

}  // namespace
}  // namespace zorvane::lexer
