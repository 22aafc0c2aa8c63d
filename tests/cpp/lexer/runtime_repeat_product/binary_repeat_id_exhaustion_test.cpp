// A repeat-intersection runtime whose shared id space is used up: the step
// that needs a new state unwinds with the runtime's text (which the decode
// entry points turn into an Error) instead of aborting, records nothing, and
// the runtime keeps answering for the states it already has.
#include <gtest/gtest.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/lexer/runtime_repeat_product/binary_repeat_runtime.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kPhysical = 2;
constexpr uint32_t kRoot = 1;

TEST(BinaryRepeatIdExhaustion, UnwindsAndLeavesTheRuntimeUsable) {
  auto spec = virtual_bounded_repeat_spec_with_minimum(
      Expr::repeat(Expr::choice({Expr::u8seq("a"), Expr::u8seq("b")}), 0, 50), 0);
  ASSERT_TRUE(spec);
  auto owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot});
  auto allocator = std::make_shared<VirtualStateAllocator>(kPhysical);
  auto rt = *VirtualBinaryRepeatIntersectionRuntime::new_({*spec, *spec, U8Set::from_bytes({'a', 'b'})}, 0, 0, 1,
                                                          kPhysical, kRoot, allocator, owners);
  const uint32_t one = *rt->step(kRoot, 'a');
  allocator->next.store(kDynamicNfaStateTag);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      (void)rt->step(one, 'a');
      ADD_FAILURE() << "no unwinding, attempt " << attempt;
    } catch (const invariant::InternalInvariantViolation& v) {
      EXPECT_EQ(v.message, kRepeatStateIdsExhausted);
    }
  }
  // Known steps still answer; the failed step was not cached as dead.
  EXPECT_EQ(rt->step(kRoot, 'b'), one);
  EXPECT_EQ(rt->observation(one).accepting, 1);
  EXPECT_TRUE(rt->observation(one).has_future);
  allocator->next.store(kPhysical + 1);
  const auto two = rt->step(one, 'b');
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, kPhysical + 1);
  EXPECT_EQ(rt->step(one, 'a'), two);
}

}  // namespace
}  // namespace zorvane::lexer
