// The binary repeat intersection runtime against the expanded automaton of
// the same intersection, its refusals, its requirement table and its store.
#include "zorvane/lexer/runtime_repeat_product/binary_repeat_runtime.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/invariant/check.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kPhysical = 2;
constexpr uint32_t kRoot = 1;

Expr body(const std::vector<std::string>& words) {
  std::vector<Expr> items;
  for (const auto& w : words) items.push_back(Expr::u8seq(w));
  return items.size() == 1 ? std::move(items[0]) : Expr::choice(std::move(items));
}

VirtualBoundedRepeatSpec spec(const Expr& b, uint32_t min, uint32_t max) {
  auto s = virtual_bounded_repeat_spec_with_minimum(Expr::repeat(b, min, max), 0);
  EXPECT_TRUE(s);
  return *s;
}

std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> runtime(const VirtualBinaryRepeatIntersectionDescriptor& d) {
  auto owners = VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot});
  auto r = VirtualBinaryRepeatIntersectionRuntime::new_(d, 0, 0, 1, kPhysical, kRoot,
                                                        std::make_shared<VirtualStateAllocator>(kPhysical), *owners);
  EXPECT_TRUE(r);
  return r ? *r : nullptr;
}

struct Case {
  const char* name;
  std::vector<std::string> left_words;
  uint32_t left_min, left_max;
  std::vector<std::string> right_words;  // empty: the left spec itself
  uint32_t right_min, right_max;
};

// At every step of random walks, acceptance, future and the viable bytes
// (a step that can still accept now or later) equal the expanded DFA's.
TEST(BinaryRepeatRuntime, EqualsTheExpandedAutomaton) {
  const Case cases[] = {
      {"lockstep", {"a", "bc"}, 2, 3, {}, 0, 0},
      {"same from zero", {"a", "b"}, 0, 6, {}, 0, 0},
      {"two bodies", {"a", "b", "c"}, 0, 5, {"a", "bc"}, 0, 3},
      {"misaligned words", {"ab", "c"}, 0, 4, {"a", "bc"}, 0, 4},
      {"one-sided limit", {"ab", "b"}, 0, 7, {"a", "b"}, 0, 3},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Expr lb = body(c.left_words);
      const VirtualBoundedRepeatSpec left = spec(lb, c.left_min, c.left_max);
      const bool same = c.right_words.empty();
      const Expr rb = same ? lb : body(c.right_words);
      const VirtualBoundedRepeatSpec right = same ? left : spec(rb, c.right_min, c.right_max);
      const Expr whole = same ? Expr::repeat(lb, c.left_min, c.left_max)
                              : Expr::intersect(Expr::repeat(lb, c.left_min, c.left_max),
                                                Expr::repeat(rb, c.right_min, c.right_max));
      const U8Set support = expr_u8set(whole);
      const DFA ref = compile_terminal_expr_dfa(whole.clone());
      auto rt = runtime({left, right, support});
      ASSERT_TRUE(rt);
      auto ref_viable = [&](std::optional<uint32_t> s) {
        return s && (ref.states()[*s].finalizers.contains(0) || ref.states()[*s].possible_future_group_ids.contains(0));
      };
      for (int walk = 0; walk < 60; ++walk) {
        uint32_t x = kRoot;
        uint32_t y = 0;
        std::string text;
        for (int i = 0; i < 14; ++i) {
          SCOPED_TRACE(text);
          const auto o = rt->observation(x);
          ASSERT_NE(o.accepting, 2);
          // The root never matches the empty word (the tokenizer drains it).
          EXPECT_EQ(o.accepting == 1, x != kRoot && ref.states()[y].finalizers.contains(0));
          EXPECT_EQ(o.has_future, ref.states()[y].possible_future_group_ids.contains(0));
          EXPECT_EQ(rt->futures(x)->is_empty(), !o.has_future);
          const auto listed = rt->transitions(x);
          ASSERT_TRUE(listed);
          for (auto [b, t] : *listed) EXPECT_EQ(rt->step(x, b), t);
          std::vector<uint8_t> viable;
          for (uint8_t b : support) {
            const auto t = rt->step(x, b);
            const bool v = t && (rt->observation(*t).accepting == 1 || rt->observation(*t).has_future);
            ASSERT_EQ(v, ref_viable(ref.step(y, b))) << "byte " << b;
            if (v) viable.push_back(b);
          }
          if (viable.empty()) break;
          const uint8_t b = viable[rng() % viable.size()];
          text.push_back(static_cast<char>(b));
          x = *rt->step(x, b);
          y = *ref.step(y, b);
        }
      }
    } catch (const invariant::InternalInvariantViolation& v) {
      ADD_FAILURE() << v.message;
    }
  }
}

TEST(BinaryRepeatRuntime, LockstepCounts) {
  const VirtualBoundedRepeatSpec s = spec(body({"xy"}), 2, 3);
  auto rt = runtime({s, s, U8Set::from_bytes({'x', 'y'})});
  ASSERT_TRUE(rt);
  EXPECT_TRUE(rt->lockstep());
  EXPECT_EQ(rt->observation(kRoot).accepting, 0);
  uint32_t st = kRoot;
  for (int words = 1; words <= 3; ++words) {
    st = *rt->step(*rt->step(st, 'x'), 'y');
    const auto o = rt->observation(st);
    EXPECT_EQ(o.accepting, words >= 2 ? 1 : 0) << words;
    EXPECT_EQ(o.has_future, words < 3) << words;
  }
  EXPECT_TRUE(rt->finalizers(st)->contains(0));
  EXPECT_TRUE(rt->futures(st)->is_empty());
  EXPECT_EQ(rt->step(st, 'x'), std::nullopt);
  // Same (state, byte): same id, nothing new; dead bytes stay dead.
  const uint32_t a = *rt->step(kRoot, 'x');
  EXPECT_EQ(rt->step(kRoot, 'x'), a);
  EXPECT_EQ(rt->step(kRoot, 'y'), std::nullopt);
  EXPECT_EQ(rt->step(kRoot, 'y'), std::nullopt);
  // Ids the runtime does not know.
  EXPECT_EQ(rt->observation(0).accepting, 2);
  EXPECT_EQ(rt->step(0, 'x'), std::nullopt);
  EXPECT_FALSE(rt->transitions(0));
  EXPECT_FALSE(rt->transitions(999));
  EXPECT_EQ(rt->finalizers(999), nullptr);
}

TEST(BinaryRepeatRuntime, Refusals) {
  const VirtualBoundedRepeatSpec s = spec(body({"a"}), 0, 5);
  const VirtualBoundedRepeatSpec t = spec(body({"b"}), 1, 5);
  const VirtualBoundedRepeatSpec crossing{s.base_dfa, 6, 5};
  const U8Set ab = U8Set::from_bytes({'a', 'b'});
  auto owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot});
  auto alloc = std::make_shared<VirtualStateAllocator>(kPhysical);
  struct Bad {
    const char* why;
    VirtualBinaryRepeatIntersectionDescriptor d;
    uint32_t index, root;
  };
  const Bad bads[] = {
      {"empty byte set", {s, s, U8Set()}, 0, kRoot},
      {"crossing bounds", {crossing, crossing, ab}, 0, kRoot},
      {"one minimum not zero, different specs", {s, t, ab}, 0, kRoot},
      {"root owned by another index", {s, s, ab}, 1, kRoot},
      {"root not physical", {s, s, ab}, 0, kPhysical},
  };
  for (const Bad& b : bads) {
    EXPECT_FALSE(VirtualBinaryRepeatIntersectionRuntime::new_(b.d, b.index, 0, 1, kPhysical, b.root, alloc, owners))
        << b.why;
  }
  // 300 x 300 base states exceed the requirement table's limit.
  const DFA big = DFA::new_(300);
  EXPECT_FALSE(VirtualBinaryRepeatIntersectionRuntime::compute_future_requirements(big, big));
}

TEST(BinaryRepeatRuntime, RequirementListsAreUndominated) {
  const VirtualBoundedRepeatSpec l = spec(body({"ab", "c", "bca"}), 0, 4);
  const VirtualBoundedRepeatSpec r = spec(body({"a", "bc", "bb"}), 0, 4);
  auto req = VirtualBinaryRepeatIntersectionRuntime::compute_future_requirements(*l.base_dfa, *r.base_dfa);
  ASSERT_TRUE(req);
  EXPECT_GT(req->cap, 0u);
  for (const auto& list : req->lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      for (size_t j = 0; j < list.size(); ++j) {
        if (i != j) { EXPECT_FALSE(list[i].first <= list[j].first && list[i].second <= list[j].second); }
      }
    }
  }
}

// Eight threads walking one runtime: every id is unique to its residual and
// owned by the runtime.
TEST(BinaryRepeatRuntime, ConcurrentWalksShareIds) {
  const VirtualBoundedRepeatSpec s = spec(body({"a", "b", "c"}), 0, 400);
  auto owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot});
  auto rt = *VirtualBinaryRepeatIntersectionRuntime::new_({s, s, U8Set::from_range('a', 'c')}, 0, 0, 1, kPhysical,
                                                          kRoot, std::make_shared<VirtualStateAllocator>(kPhysical),
                                                          owners);
  std::vector<std::vector<uint32_t>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      uint32_t st = kRoot;
      for (int i = 0; i < 300; ++i) {
        st = *rt->step(st, static_cast<uint8_t>('a' + rng() % 3));
        seen[t].push_back(st);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> ids;
  for (const auto& v : seen) ids.insert(v.begin(), v.end());
  std::set<std::pair<uint32_t, uint32_t>> residuals;
  for (uint32_t id : ids) {
    EXPECT_EQ(owners->owner_index(id), 0u);
    const auto r = rt->residual_for_state(id);
    ASSERT_TRUE(r);
    EXPECT_TRUE(residuals.insert({r->left.completed, r->left.body_state}).second);
  }
  // One state per count: 1 .. 300.
  EXPECT_EQ(ids.size(), 300u);
}

}  // namespace
}  // namespace zorvane::lexer
