// Randomly drawn repeat intersections (random word sets over a three-letter
// alphabet, random bounds): at every step of random walks the runtime's
// acceptance, future and viable bytes equal the expanded automaton's, and
// every viable byte is listed by `transitions`; every state a walk reaches
// has a mask state when a mask projection is built, and the two agree on
// every string up to the horizon.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/lexer/runtime_repeat_product/binary_repeat_mask_projection.hpp"
#include "zorvane/lexer/runtime_repeat_product/binary_repeat_runtime.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kPhysical = 2;
constexpr uint32_t kRoot = 1;

Expr words(std::mt19937& rng, std::string& text) {
  std::set<std::string> set;
  const size_t n = 1 + rng() % 3;
  while (set.size() < n) {
    std::string w;
    const size_t len = 1 + rng() % 3;
    for (size_t i = 0; i < len; ++i) w.push_back("abc"[rng() % 3]);
    set.insert(w);
  }
  std::vector<Expr> items;
  text += "(";
  for (const auto& w : set) {
    items.push_back(Expr::u8seq(w));
    text += w + "|";
  }
  text.back() = ')';
  return items.size() == 1 ? std::move(items[0]) : Expr::choice(std::move(items));
}

std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> runtime(const Expr& left_repeat, const Expr& right_repeat,
                                                                 bool same) {
  auto left = virtual_bounded_repeat_spec_with_minimum(left_repeat, 0);
  auto right = same ? left : virtual_bounded_repeat_spec_with_minimum(right_repeat, 0);
  if (!left || !right) return nullptr;
  const U8Set support =
      expr_u8set(same ? left_repeat : Expr::intersect(left_repeat.clone(), right_repeat.clone()));
  if (support.is_empty()) return nullptr;
  auto owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot});
  auto rt = VirtualBinaryRepeatIntersectionRuntime::new_({*left, *right, support}, 0, 0, 1, kPhysical, kRoot,
                                                         std::make_shared<VirtualStateAllocator>(kPhysical), owners);
  return rt ? *rt : nullptr;
}

TEST(BinaryRepeatRuntimeRandom, EqualsTheExpandedAutomaton) {
  std::mt19937 rng(41);
  int tested = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const Expr lb = words(rng, text);
    const uint32_t lmin = rng() % 3, lmax = lmin + rng() % 6;
    text += "{" + std::to_string(lmin) + "," + std::to_string(lmax) + "} & ";
    const bool same = rng() % 3 == 0;
    const Expr rb = same ? lb.clone() : words(rng, text);
    // Different specs need both minimums 0.
    const uint32_t rmin = same ? lmin : 0, rmax = same ? lmax : rng() % 6;
    const uint32_t lmin_used = same ? lmin : 0;
    text += "{" + std::to_string(rmin) + "," + std::to_string(rmax) + "}";
    SCOPED_TRACE(text);
    const Expr left_repeat = Expr::repeat(lb.clone(), lmin_used, lmax);
    const Expr right_repeat = Expr::repeat(rb.clone(), rmin, rmax);
    auto rt = runtime(left_repeat, right_repeat, same);
    if (!rt) continue;
    ++tested;
    const Expr whole = same ? left_repeat.clone() : Expr::intersect(left_repeat.clone(), right_repeat.clone());
    const U8Set support = expr_u8set(whole);
    try {
      const DFA ref = compile_terminal_expr_dfa(whole.clone());
      auto ref_viable = [&](std::optional<uint32_t> s) {
        return s && (ref.states()[*s].finalizers.contains(0) || ref.states()[*s].possible_future_group_ids.contains(0));
      };
      for (int walk = 0; walk < 20; ++walk) {
        uint32_t x = kRoot, y = 0;
        std::string read;
        for (int i = 0; i < 20; ++i) {
          SCOPED_TRACE(read);
          const auto o = rt->observation(x);
          ASSERT_NE(o.accepting, 2);
          ASSERT_EQ(o.accepting == 1, x != kRoot && ref.states()[y].finalizers.contains(0));
          ASSERT_EQ(o.has_future, ref.states()[y].possible_future_group_ids.contains(0));
          std::set<uint8_t> listed;
          const auto list = rt->transitions(x);
          ASSERT_TRUE(list);
          for (auto [b, t] : *list) {
            listed.insert(b);
            ASSERT_EQ(rt->step(x, b), t);
          }
          std::vector<uint8_t> viable;
          for (uint8_t b : support) {
            const auto t = rt->step(x, b);
            const bool v = t && (rt->observation(*t).accepting == 1 || rt->observation(*t).has_future);
            ASSERT_EQ(v, ref_viable(ref.step(y, b))) << "byte " << b;
            if (v) {
              viable.push_back(b);
              ASSERT_TRUE(listed.count(b)) << "byte " << b;
            }
          }
          if (viable.empty()) break;
          const uint8_t b = viable[rng() % viable.size()];
          read.push_back(static_cast<char>(b));
          x = *rt->step(x, b);
          y = *ref.step(y, b);
        }
      }
    } catch (const invariant::InternalInvariantViolation& v) {
      ADD_FAILURE() << v.message;
    }
  }
  EXPECT_GT(tested, 100);
}

// Random walks through states that can still complete the terminal (the
// states a mask is asked for); from each, probes of up to the horizon.
void expect_projection_agrees(const std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>& rt,
                              const std::pair<DFA, VirtualBinaryRepeatIntersectionMaskProjection>& built,
                              uint64_t horizon, std::mt19937& rng) {
  const DFA& mask = built.first;
  const auto& p = built.second;
  for (int walk = 0; walk < 12; ++walk) {
    uint32_t x = kRoot;
    std::string read;
    const int depth = static_cast<int>(rng() % 160);
    for (int d = 0; d < depth; ++d) {
      std::vector<std::pair<uint8_t, uint32_t>> next;
      const auto list = rt->transitions(x);
      ASSERT_TRUE(list);
      for (auto [b, t] : *list) {
        if (rt->observation(t).has_future) next.emplace_back(b, t);
      }
      if (next.empty()) break;
      const auto [b, t] = next[rng() % next.size()];
      read.push_back(static_cast<char>(b));
      x = t;
    }
    SCOPED_TRACE(read);
    const auto m0 = p.project(x);
    ASSERT_TRUE(m0);
    for (int probe = 0; probe < 8; ++probe) {
      uint32_t e = x, m = *m0;
      std::string more;
      for (uint64_t i = 0; i <= horizon; ++i) {
        if (e != kRoot) { ASSERT_EQ(rt->observation(e).accepting == 1, mask.states()[m].finalizers.contains(0)) << more; }
        if (i == horizon) break;
        const auto b = static_cast<uint8_t>("abc"[rng() % 3]);
        more.push_back(static_cast<char>(b));
        const auto en = rt->step(e, b);
        const auto mn = mask.step(m, b);
        ASSERT_EQ(en.has_value(), mn.has_value()) << more;
        if (!en) break;
        e = *en;
        m = *mn;
      }
    }
  }
}

TEST(BinaryRepeatMaskProjectionRandom, ReachedStatesProjectAndAgreeUpToTheHorizon) {
  std::mt19937 rng(43);
  int built_count = 0;
  for (int round = 0; round < 150; ++round) {
    std::string text;
    const Expr lb = words(rng, text);
    const bool same = rng() % 2 == 0;
    const bool lock = same && rng() % 2 == 0;
    // Maxima below and well above the cap of the remaining counts.
    const bool small = rng() % 2 == 0;
    const uint32_t lmin = lock ? 1 + rng() % 20 : 0;
    const uint32_t lmax = lmin + (small ? rng() % 8 : 30 + rng() % 40);
    const Expr rb = same ? lb.clone() : words(rng, text);
    const uint32_t rmax = lock ? lmax : (small ? rng() % 8 : 30 + rng() % 40);
    text += " " + std::to_string(lmin) + " " + std::to_string(lmax) + " " + std::to_string(rmax);
    SCOPED_TRACE(text);
    auto rt = runtime(Expr::repeat(lb.clone(), lmin, lmax), Expr::repeat(rb.clone(), lock ? lmin : 0, rmax), lock);
    if (!rt) continue;
    const uint64_t horizon = 1 + rng() % 5;
    auto built = VirtualBinaryRepeatIntersectionMaskProjection::build(rt, horizon, DFA::new_(kPhysical), 1);
    if (!built) continue;
    ++built_count;
    expect_projection_agrees(rt, *built, horizon, rng);
  }
  EXPECT_GT(built_count, 80);
}

// Words that straddle ("a"/"b" against "aa"/"bab": the left side finishes
// words inside a right word): with a maximum past the cap of the remaining
// counts there is no projection (masks then walk the runtime); below the cap
// every reached state has its mask state.
TEST(BinaryRepeatMaskProjection, StraddlingWordsAndTheCountCap) {
  const Expr left_body = Expr::choice({Expr::u8seq("a"), Expr::u8seq("b")});
  const Expr right_body = Expr::choice({Expr::u8seq("aa"), Expr::u8seq("bab")});
  std::mt19937 rng(47);
  struct Case {
    uint32_t left_max, right_max;
    uint64_t horizon;
    bool builds;
  };
  const Case cases[] = {{59, 42, 1, false}, {3, 42, 4, false}, {3, 2, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left_max << " " << c.right_max);
    auto rt = runtime(Expr::repeat(left_body.clone(), 0, c.left_max), Expr::repeat(right_body.clone(), 0, c.right_max),
                      false);
    ASSERT_TRUE(rt);
    auto built = VirtualBinaryRepeatIntersectionMaskProjection::build(rt, c.horizon, DFA::new_(kPhysical), 1);
    ASSERT_EQ(built.has_value(), c.builds);
    if (built) {
      ASSERT_GT(built->second.far(), std::max(c.left_max, c.right_max));
      expect_projection_agrees(rt, *built, c.horizon, rng);
    }
  }
}

}  // namespace
}  // namespace zorvane::lexer
