// Route selection of the full-walk router and the kernel that serves each
// route in this build.
#include <gtest/gtest.h>

#include "zorvane/runtime/dynamic_kernel/full_walk_router.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

TEST(FullWalkRouter, Routes) {
  struct Case {
    const char* name;
    FullWalkRouteShape shape;
    FullWalkRoute first;
    FullWalkRoute after_decline;  // table dispatch once the scalar dispatch declines
  };
  using R = FullWalkRoute;
  const Case cases[] = {
      {"no roots", {0, true, false, false, kLayoutFlat16, 10}, R::kNoRoots, R::kDenseFlat16},
      {"flat16 depth 254", {1, true, false, false, kLayoutFlat16, 254}, R::kDenseFlat16, R::kDenseFlat16},
      {"flat16 depth 255", {1, true, false, false, kLayoutFlat16, 255}, R::kFlatConfig16, R::kFlatConfig16},
      {"flat32 depth 254", {2, true, false, false, kLayoutFlat32, 254}, R::kDenseFlat32, R::kDenseFlat32},
      {"flat32 depth 255", {2, true, false, false, kLayoutFlat32, 255}, R::kFlatConfig32, R::kFlatConfig32},
      {"no flat layout", {1, true, false, false, 0, 3}, R::kConfiguration, R::kConfiguration},
      {"epsilon lexer with dispatch", {1, false, true, false, kLayoutFlat16, 254}, R::kScalarDispatch,
       R::kConfiguration},
      {"epsilon lexer, dispatch deep trie", {1, false, true, false, kLayoutFlat16, 255}, R::kConfiguration,
       R::kConfiguration},
      {"epsilon lexer, dispatch switched off", {1, false, true, true, kLayoutFlat16, 3}, R::kConfiguration,
       R::kConfiguration},
      {"epsilon lexer without dispatch", {1, false, false, false, kLayoutFlat32, 3}, R::kConfiguration,
       R::kConfiguration},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_full_walk_route(c.shape), c.first) << c.name;
    EXPECT_EQ(table_dispatch_route(c.shape), c.after_decline) << c.name;
    // The scalar dispatch is served by the dense kernel; the flat-table
    // kernels are not built, so every other walking route is served by the
    // configuration kernel.
    const R served = c.first == R::kNoRoots || c.first == R::kScalarDispatch ? c.first : R::kConfiguration;
    EXPECT_EQ(serving_route(c.first), served) << c.name;
  }
}

// The forcing switch's reading: exactly "configuration" or "dense".
TEST(FullWalkRouter, KernelChoiceReading) {
  using K = FullWalkKernelChoice;
  const std::pair<std::optional<std::string_view>, K> cases[] = {
      {std::nullopt, K::kByRoute},       {"configuration", K::kConfiguration}, {"dense", K::kDense},
      {"", K::kByRoute},                 {"Dense", K::kByRoute},               {" dense", K::kByRoute},
      {"flat", K::kByRoute},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(full_walk_kernel_choice_from(value), want) << (value ? *value : "unset");
  }
}

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel
