// The mask projection of the binary repeat runtime: seeding, limits, the
// descriptor, and agreement with the exact runtime up to the horizon.
#include "zorvane/lexer/runtime_repeat_product/binary_repeat_mask_projection.hpp"

#include <gtest/gtest.h>

#include <random>

#include "zorvane/lexer/compiler/virtual_repeat.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kPhysical = 2;
constexpr uint32_t kRoot = 1;

VirtualBoundedRepeatSpec spec(std::vector<std::string> words, uint32_t min, uint32_t max) {
  std::vector<Expr> items;
  for (const auto& w : words) items.push_back(Expr::u8seq(w));
  Expr body = items.size() == 1 ? std::move(items[0]) : Expr::choice(std::move(items));
  auto s = virtual_bounded_repeat_spec_with_minimum(Expr::repeat(std::move(body), min, max), 0);
  if (!s) throw std::runtime_error("no spec");
  return *s;
}

std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> runtime(const VirtualBoundedRepeatSpec& l,
                                                                 const VirtualBoundedRepeatSpec& r, U8Set bytes) {
  auto owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot});
  return *VirtualBinaryRepeatIntersectionRuntime::new_({l, r, bytes}, 0, 0, 1, kPhysical, kRoot,
                                                       std::make_shared<VirtualStateAllocator>(kPhysical), owners);
}

TEST(BinaryRepeatMaskProjection, LockstepSeeds) {
  const auto s = spec({"xy"}, 2, 3);
  auto built = VirtualBinaryRepeatIntersectionMaskProjection::build(runtime(s, s, U8Set::from_bytes({'x', 'y'})), 1,
                                                                    DFA::new_(kPhysical), 1);
  ASSERT_TRUE(built);
  const auto& p = built->second;
  EXPECT_EQ(p.far(), 2u);
  EXPECT_EQ(p.lower_far(), 2u);
  // 0, 2, 3 and 1 completed words, in that order, from the first new state.
  const std::pair<uint32_t, uint32_t> seeds[] = {{2, 2}, {0, 1}, {0, 0}, {1, 2}};
  for (uint32_t i = 0; i < 4; ++i) {
    const MaskRepeatResidual side{seeds[i].first, seeds[i].second, 0};
    EXPECT_EQ(p.mask_states().at(MaskProductResidual{side, side}), kPhysical + i) << i;
  }
  // A key with nothing remaining has no transitions.
  EXPECT_TRUE(built->first.states()[kPhysical + 2].transitions.entries().empty());
  EXPECT_EQ(p.project(0), 0u);
  EXPECT_EQ(p.project(kRoot), kRoot);
  EXPECT_EQ(p.observation_descriptor().size(), 44 + 28 * p.mask_states().size());
}

TEST(BinaryRepeatMaskProjection, Limits) {
  const auto s = spec({"a", "b"}, 0, 5000);
  auto rt = runtime(s, s, U8Set::from_bytes({'a', 'b'}));
  for (uint64_t h : {uint64_t{0xFFFFFFFFu}, uint64_t{1} << 32}) {
    EXPECT_FALSE(VirtualBinaryRepeatIntersectionMaskProjection::build(rt, h, DFA::new_(kPhysical), 1)) << h;
  }
  EXPECT_FALSE(VirtualBinaryRepeatIntersectionMaskProjection::build(rt, 4, DFA::new_(1), 1));  // too few states
  EXPECT_FALSE(VirtualBinaryRepeatIntersectionMaskProjection::build(rt, 600, DFA::new_(kPhysical), 1));  // > 2^18
}

// From live states reached by long exact walks, every run of at most `horizon`
// bytes is accepted and stays alive alike on the runtime and on the mask
// DFA; two builds give the same descriptor. The two sides' words line up
// here (as in the strings this runtime serves): with words that straddle
// each other, a state near a bound can have a mask key no seed reaches.
TEST(BinaryRepeatMaskProjection, AgreesWithTheRuntimeUpToTheHorizon) {
  struct Case {
    const char* name;
    VirtualBoundedRepeatSpec left, right;
    bool same;
    uint64_t horizon;
  };
  const auto lock = spec({"a", "bc"}, 30, 40);
  const auto zero = spec({"a", "b"}, 0, 50);
  const Case cases[] = {
      {"lockstep", lock, lock, true, 4},
      {"same from zero", zero, zero, true, 3},
      {"two unit bodies", spec({"a", "b", "c"}, 0, 60), spec({"a", "b"}, 0, 45), false, 5},
      {"two word bounds", spec({"ab", "c"}, 0, 60), spec({"ab", "c"}, 0, 45), false, 4},
  };
  std::mt19937 rng(3);
  const U8Set abc = U8Set::from_range('a', 'c');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = runtime(c.left, c.same ? c.left : c.right, abc);
    auto built = VirtualBinaryRepeatIntersectionMaskProjection::build(rt, c.horizon, DFA::new_(kPhysical), 1);
    ASSERT_TRUE(built);
    const DFA& mask = built->first;
    const auto& p = built->second;
    auto again = VirtualBinaryRepeatIntersectionMaskProjection::build(rt, c.horizon, DFA::new_(kPhysical), 1);
    EXPECT_EQ(again->second.observation_descriptor(), p.observation_descriptor());
    auto exact_accepts = [&](uint32_t s) { return rt->observation(s).accepting == 1; };
    for (int walk = 0; walk < 30; ++walk) {
      uint32_t x = kRoot;
      for (int depth = 0; depth < 120; ++depth) {
        const auto m0 = p.project(x);
        ASSERT_TRUE(m0) << "depth " << depth;
        for (int probe = 0; probe < 6; ++probe) {
          uint32_t e = x;
          uint32_t m = *m0;
          for (uint64_t i = 0; i <= c.horizon; ++i) {
            if (e != kRoot) { EXPECT_EQ(exact_accepts(e), mask.states()[m].finalizers.contains(0)) << depth << "+" << i; }
            if (i == c.horizon) break;
            const auto b = static_cast<uint8_t>('a' + rng() % 3);
            const auto en = rt->step(e, b);
            const auto mn = mask.step(m, b);
            ASSERT_EQ(en.has_value(), mn.has_value()) << depth << "+" << i;
            if (!en) break;
            e = *en;
            m = *mn;
          }
        }
        // Walk on through states that can still complete the terminal: the
        // only ones a mask is asked for.
        std::vector<uint32_t> next;
        const auto listed = rt->transitions(x);
        for (auto [b, t] : *listed) {
          if (rt->observation(t).has_future) next.push_back(t);
        }
        if (next.empty()) break;
        x = next[rng() % next.size()];
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::lexer
