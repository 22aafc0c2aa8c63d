#include "zorvane/glr/gss/stack_vec.hpp"

#include <gtest/gtest.h>

namespace zorvane::glr {
namespace {

constexpr auto kArc = StackVecVariant::kArcArray;
constexpr auto kPlain = StackVecVariant::kPlain;

TEST(StackVec, VariantFromEnvironmentValue) {
  struct Case {
    const char* value;
    StackVecVariant want;
  } cases[] = {{"arc", kArc},        {"arc_array", kArc}, {"ARC", kPlain}, {" arc", kPlain},
               {"arc_arrays", kPlain}, {"", kPlain},       {nullptr, kPlain}};
  for (const auto& c : cases) {
    EXPECT_EQ(variant_from_env_value(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(StackVec, SharedArrayPushRules) {
  DynStackVec a = DynStackVec::from_vec({1, 2, 3, 4}, kArc);
  DynStackVec b = a.take(2);
  EXPECT_TRUE(a.same_array(b));
  EXPECT_FALSE(b.try_push(9));  // another holder reads the array
  EXPECT_EQ(b.size(), 2u);
  a = DynStackVec(kArc);  // release the first view
  EXPECT_TRUE(b.try_push(9));
  EXPECT_EQ(std::vector<uint32_t>(b.begin(), b.end()), (std::vector<uint32_t>{1, 2, 9}));

  DynStackVec c = DynStackVec::from_vec({1, 2, 3}, kArc);
  DynStackVec d = c;
  EXPECT_TRUE(d.try_harder_push(4));
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(d.capacity(), 6u);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.top(), 3u);
}

TEST(StackVec, TakeAppendAndEquality) {
  for (auto kind : {kArc, kPlain}) {
    DynStackVec a = DynStackVec::from_vec({5, 6, 7}, kind);
    EXPECT_EQ(a.take(10).size(), 3u);
    DynStackVec joined = a.try_append(DynStackVec::unit(8, kind));
    EXPECT_EQ(std::vector<uint32_t>(joined.begin(), joined.end()),
              (std::vector<uint32_t>{5, 6, 7, 8}));
    EXPECT_TRUE(a == DynStackVec::from_vec({5, 6, 7}, kind));
    EXPECT_FALSE(a == a.take(2));
  }
  DynStackVec a = DynStackVec::from_vec({5, 6}, kArc);
  EXPECT_TRUE(a.try_append(DynStackVec(kArc)).same_array(a));
  EXPECT_FALSE(DynStackVec::from_vec({1}, kArc) == DynStackVec::from_vec({1}, kPlain));
}

}  // namespace
}  // namespace zorvane::glr
