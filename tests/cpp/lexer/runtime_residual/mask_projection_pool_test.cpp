// Mask projections of one runtime built from many pool tasks at once. The
// build holds the runtime's store lock while the finite mask DFA expands its
// states on the pool; a worker waiting there must not pick up another build
// of the same runtime (it would wait on the lock it holds). Every build
// finishes and all give the same automaton, whatever the schedule. (The
// scheduler seldom offers such a task, so a lost isolation shows here only
// now and then, as a hang.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "test_support/finite_mask_component.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/runtime_residual/mask_projection.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kPhysical = 5;
constexpr uint32_t kRoot = 2;
constexpr uint64_t kHorizon = 8;

// '"' (a|bc){0,12} '"' within strings of at most 30 bytes: every code moves
// the length-counting pattern on, so no pattern state is a fixed point of one
// code, and the unfolded count (mask_max = max) takes the parallel expansion.
Expr bounded_string() {
  return Expr::intersect(
      Expr::seq({Expr::u8seq("\""), Expr::repeat(Expr::choice({Expr::u8seq("a"), Expr::u8seq("bc")}), 0, 12),
                 Expr::u8seq("\"")}),
      parse_regex("[\"abc]{0,30}", false));
}

std::shared_ptr<VirtualResidualRuntime> preserving(const Expr& e) {
  return test_support::preserving_residual_runtime(e, kPhysical, kRoot);
}

TEST(MaskProjectionPool, ConcurrentBuildsOfOneRuntimeFinishAlike) {
  auto rt = preserving(bounded_string());
  ASSERT_NE(rt, nullptr);
  std::optional<FiniteMaskProjectionBuild> reference;
  {
    // The parallel expansion keeps no body rows.
    test_support::ScopedEnv env("ZORVANE_PROFILE_TOKENIZER_TIMING", "");
    ::testing::internal::CaptureStderr();
    reference = build_finite_mask_projection(rt, kHorizon, 0);
    const std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reference);
    EXPECT_NE(out.find("cached_body_pairs=0 "), std::string::npos) << out;
    EXPECT_EQ(reference->projection.mask_max, 12u) << out;
  }
  constexpr size_t kBuilds = 24;
  std::vector<std::optional<FiniteMaskProjectionBuild>> builds(kBuilds);
  tbb::task_arena arena(4);
  arena.execute([&] {
    tbb::parallel_for(size_t{0}, kBuilds, [&](size_t i) { builds[i] = build_finite_mask_projection(rt, kHorizon, 0); });
  });
  for (size_t i = 0; i < kBuilds; ++i) {
    ASSERT_TRUE(builds[i]) << i;
    EXPECT_EQ(builds[i]->dfa, reference->dfa) << i;
    EXPECT_EQ(builds[i]->segment.entries, reference->segment.entries) << i;
    EXPECT_EQ(*builds[i]->projection.local_to_mask_state, *reference->projection.local_to_mask_state) << i;
  }
}

}  // namespace
}  // namespace zorvane::lexer
