#include "zorvane/lexer/virtual_ids/virtual_state_ids.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::lexer {
namespace {

std::shared_ptr<VirtualRuntimeStateOwners> make_table(uint32_t physical,
                                                      std::vector<uint32_t> roots) {
  auto t = VirtualRuntimeStateOwners::new_(physical, roots);
  EXPECT_TRUE(t.has_value());
  return t.value_or(nullptr);
}

TEST(VirtualRuntimeStateOwners, RootsAndRefusals) {
  auto t = make_table(10, {3, 7});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->owner_index(3), 0u);
  EXPECT_EQ(t->owner_index(7), 1u);
  for (uint32_t s : {0u, 5u, 9u, 10u, 1000u}) EXPECT_EQ(t->owner_index(s), std::nullopt) << s;

  const std::vector<std::vector<uint32_t>> refused = {{3, 3}, {10}, {0, 11}};
  for (const auto& roots : refused) {
    EXPECT_FALSE(VirtualRuntimeStateOwners::new_(10, roots).has_value()) << roots.size();
  }
  auto empty = make_table(4, {});
  for (uint32_t s = 0; s < 12; ++s) EXPECT_EQ(empty->owner_index(s), std::nullopt) << s;
}

TEST(VirtualRuntimeStateOwners, RegisterVirtual) {
  auto t = make_table(10, {});
  EXPECT_TRUE(t->register_virtual(15, 2));
  EXPECT_EQ(t->owner_index(15), 2u);
  for (uint32_t s = 10; s < 15; ++s) EXPECT_EQ(t->owner_index(s), std::nullopt) << s;
  EXPECT_TRUE(t->register_virtual(15, 2));   // same owner again
  EXPECT_FALSE(t->register_virtual(15, 1));  // another owner: refused
  EXPECT_EQ(t->owner_index(15), 2u);
  EXPECT_FALSE(t->register_virtual(9, 0));  // physical id
  EXPECT_EQ(t->owner_index(9), std::nullopt);
}

TEST(VirtualStateAllocator, InterleavesOwnersAndStopsBelowTagBit) {
  auto t = make_table(4, {0, 1});
  VirtualStateAllocator alloc(4);
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t owner = i % 2;
    uint32_t id = allocate_virtual_state(alloc, *t, owner, kResidualStateIdsExhausted,
                                         kResidualStateOwnerRefused);
    EXPECT_EQ(id, 4 + i);
    EXPECT_EQ(t->owner_index(id), owner);
  }

  // Each runtime aborts with its own texts, exactly as written.
  struct Texts {
    std::string_view exhausted;
    std::string_view refused;
    const char* expected_exhausted;
    const char* expected_refused;
  };
  const Texts texts[] = {
      {kRepeatStateIdsExhausted, kRepeatStateOwnerRefused,
       "exact virtual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag",
       "virtual repeat state owner index must follow shared allocator"},
      {kResidualStateIdsExhausted, kResidualStateOwnerRefused,
       "exact residual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag",
       "residual virtual state owner index must follow shared allocator"},
  };
  for (const Texts& x : texts) {
    SCOPED_TRACE(x.expected_exhausted);
    auto high = make_table(0x7FFFFFFFu, {});
    VirtualStateAllocator last(0x7FFFFFFFu);
    EXPECT_EQ(allocate_virtual_state(last, *high, 0, x.exhausted, x.refused), 0x7FFFFFFFu);
    try {
      allocate_virtual_state(last, *high, 0, x.exhausted, x.refused);
      FAIL() << "expected exhaustion";
    } catch (const invariant::InternalInvariantViolation& v) {
      EXPECT_EQ(v.message, x.expected_exhausted);
    }

    // An allocator that starts below the table's physical count is refused.
    auto t2 = make_table(8, {});
    VirtualStateAllocator wrong(2);
    try {
      allocate_virtual_state(wrong, *t2, 0, x.exhausted, x.refused);
      FAIL() << "expected registration failure";
    } catch (const invariant::InternalInvariantViolation& v) {
      EXPECT_EQ(v.message, x.expected_refused);
    }
  }
}

TEST(VirtualStateAllocator, ConcurrentIdsAreUniqueAndOwned) {
  auto t = make_table(100, {});
  VirtualStateAllocator alloc(100);
  constexpr int kThreads = 4;
  constexpr int kPer = 500;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kPer; ++i) {
        ids[k].push_back(allocate_virtual_state(alloc, *t, static_cast<uint32_t>(k), "x", "y"));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<bool> seen(kThreads * kPer, false);
  for (int k = 0; k < kThreads; ++k) {
    for (uint32_t id : ids[k]) {
      ASSERT_GE(id, 100u);
      ASSERT_LT(id, 100u + kThreads * kPer);
      EXPECT_FALSE(seen[id - 100]);
      seen[id - 100] = true;
      EXPECT_EQ(t->owner_index(id), static_cast<uint32_t>(k));
    }
  }
}

}  // namespace
}  // namespace zorvane::lexer
