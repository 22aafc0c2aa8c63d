// State-volume and minimum-length estimates of bounded terminal synthesis.
#include <gtest/gtest.h>

#include "zorvane/terminal_dwa/synthesis/synthesis_estimates.hpp"

namespace zorvane::terminal_dwa {
namespace {

using lexer::Expr;

TEST(SynthesisEstimates, VolumesAndMinimumBytes) {
  const Expr cls = Expr::u8class(lexer::U8Set::from_bytes({'a', 'b'}));
  auto shared = std::make_shared<const Expr>(Expr::seq({Expr::u8seq("xy"), cls}));  // 1 + 3 + 2
  struct Case {
    Expr e;
    uint64_t volume;
    uint64_t min_bytes;
  } cases[] = {
      {Expr::u8seq("abc"), 4, 3},
      {cls, 2, 1},
      {Expr::epsilon(), 1, 0},
      {Expr::repeat(cls, 2, 5000), 2 * 5001 + 1, 2},
      {Expr::repeat(cls, 3, std::nullopt), 5, 3},
      {Expr::choice({Expr::u8seq("ab"), cls}), 1 + 3 + 2, 1},
      {Expr::choice({}), 1, 0},
      {Expr::intersect(cls, Expr::u8seq("abcd")), 2 * 5, 4},
      {Expr::exclude(Expr::u8seq("ab"), cls), 3 * 2, 2},
      {Expr::seq({Expr::shared(shared), Expr::shared(shared)}), 1 + 6 + 6, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint64_t>(estimated_synthesis_state_volume(c.e)), c.volume) << c.e;
    EXPECT_EQ(minimum_consumed_bytes(c.e), c.min_bytes) << c.e;
  }
  // Volumes saturate instead of wrapping.
  Expr huge = Expr::repeat(cls, 0, UINT64_MAX);
  for (int i = 0; i < 3; ++i) huge = Expr::repeat(std::move(huge), 0, UINT64_MAX);
  EXPECT_EQ(estimated_synthesis_state_volume(huge), kMaxVolume);
  EXPECT_EQ(minimum_consumed_bytes(Expr::repeat(Expr::repeat(cls, UINT64_MAX, {}), 2, {})),
            UINT64_MAX);
}

}  // namespace
}  // namespace zorvane::terminal_dwa
