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
  }
}

// The forcing switch's reading: exactly "configuration", "dense" or "flat".
TEST(FullWalkRouter, KernelChoiceReading) {
  using K = FullWalkKernelChoice;
  const std::pair<std::optional<std::string_view>, K> cases[] = {
      {std::nullopt, K::kByRoute}, {"configuration", K::kConfiguration}, {"dense", K::kDense},
      {"flat", K::kFlat},          {"", K::kByRoute},                    {"Dense", K::kByRoute},
      {" dense", K::kByRoute},     {"force", K::kByRoute},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(full_walk_kernel_choice_from(value), want) << (value ? *value : "unset");
  }
}

// The kernel that serves each route: the dense kernel the scalar dispatch,
// the flat configuration instances their own routes and, when forced, the
// dense flat routes (the dense kernel over flat tables is not built);
// everything else walks the configuration kernel. Forcing the dense kernel
// needs a trie shallower than 255.
TEST(FullWalkRouter, ServingRoutes) {
  using R = FullWalkRoute;
  using K = FullWalkKernelChoice;
  const struct {
    R route;
    R natural, flat, configuration, dense_shallow, dense_deep;
  } cases[] = {
      {R::kNoRoots, R::kNoRoots, R::kNoRoots, R::kNoRoots, R::kNoRoots, R::kNoRoots},
      {R::kScalarDispatch, R::kScalarDispatch, R::kScalarDispatch, R::kConfiguration, R::kScalarDispatch,
       R::kScalarDispatch},
      {R::kDenseFlat16, R::kConfiguration, R::kFlatConfig16, R::kConfiguration, R::kScalarDispatch,
       R::kConfiguration},
      {R::kDenseFlat32, R::kConfiguration, R::kFlatConfig32, R::kConfiguration, R::kScalarDispatch,
       R::kConfiguration},
      {R::kFlatConfig16, R::kFlatConfig16, R::kFlatConfig16, R::kConfiguration, R::kScalarDispatch,
       R::kFlatConfig16},
      {R::kFlatConfig32, R::kFlatConfig32, R::kFlatConfig32, R::kConfiguration, R::kScalarDispatch,
       R::kFlatConfig32},
      {R::kConfiguration, R::kConfiguration, R::kConfiguration, R::kConfiguration, R::kScalarDispatch,
       R::kConfiguration},
  };
  for (const auto& c : cases) {
    const char* name = full_walk_route_name(c.route);
    EXPECT_EQ(serving_route(c.route, K::kByRoute, 10), c.natural) << name;
    EXPECT_EQ(serving_route(c.route, K::kFlat, 10), c.flat) << name;
    EXPECT_EQ(serving_route(c.route, K::kConfiguration, 10), c.configuration) << name;
    EXPECT_EQ(serving_route(c.route, K::kDense, 10), c.dense_shallow) << name;
    EXPECT_EQ(serving_route(c.route, K::kDense, 255), c.dense_deep) << name;
  }
}

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel
