// Walk branches: duplicate-free lists, the canonical triple, slots and the
// many-branch transition cache.
#include <gtest/gtest.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_branches.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

FullWalkBranch br(uint32_t s, uint32_t p) { return {s, p, std::nullopt}; }
FullWalkBranch br_mem(uint32_t s, uint32_t p, FullWalkPruneMemoryList m) { return {s, p, std::move(m)}; }
FullWalkBranchList list_of(std::initializer_list<FullWalkBranch> bs) {
  FullWalkBranchList l;
  for (const auto& b : bs) l.push_back(b);
  return l;
}

TEST(FullWalkBranches, PushUniqueTreatsAbsentAndEmptyMemoriesAsDifferent) {
  FullWalkBranchList l;
  full_walk_push_unique(l, br(1, 0));
  full_walk_push_unique(l, br(1, 0));
  EXPECT_EQ(l.size(), 1u);
  full_walk_push_unique(l, br_mem(1, 0, {}));
  EXPECT_EQ(l.size(), 2u);
  full_walk_push_unique(l, br_mem(1, 0, {}));
  EXPECT_EQ(l.size(), 2u);
  EXPECT_NE(br(1, 0).hash(), br_mem(1, 0, {}).hash());
}

TEST(FullWalkBranches, TripleCanonicalForm) {
  struct Case {
    const char* name;
    FullWalkBranchList list;
    bool triple;
  };
  const FullWalkPruneMemoryList one_memory{FullWalkLexerMemory{4, 2}};
  const Case cases[] = {
      {"three memory-free on one node", list_of({br(1, 7), br(2, 7), br(3, 7)}), true},
      {"one carries an empty list", list_of({br(1, 7), br_mem(2, 7, {}), br(3, 7)}), false},
      {"one carries a memory", list_of({br(1, 7), br_mem(2, 7, one_memory), br(3, 7)}), false},
      {"two parser nodes", list_of({br(1, 7), br(2, 8), br(3, 7)}), false},
      {"four branches", list_of({br(1, 7), br(2, 7), br(3, 7), br(4, 7)}), false},
      {"two branches", list_of({br(1, 7), br(2, 7)}), false},
  };
  for (const Case& c : cases) {
    const FullWalkManyState s = full_walk_many_state_from_branches(c.list);
    EXPECT_EQ(std::holds_alternative<FullWalkSameParserTriple>(s), c.triple) << c.name;
    EXPECT_EQ(full_walk_many_state_branches(s), c.list) << c.name;
  }
  const auto t = std::get<FullWalkSameParserTriple>(
      full_walk_many_state_from_branches(list_of({br(3, 7), br(1, 7), br(2, 7)})));
  EXPECT_EQ(t.lexer_states, (std::array<uint32_t, 3>{3, 1, 2}));  // list order kept
}

TEST(FullWalkBranches, PushIntoSlots) {
  std::optional<FullWalkManyState> slot;
  full_walk_many_state_push_branch(slot, br(1, 7));
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, FullWalkManyState(FullWalkBranches{list_of({br(1, 7)})}));
  full_walk_many_state_push_branch(slot, br(2, 7));
  full_walk_many_state_push_branch(slot, br(3, 7));
  EXPECT_EQ(*slot, FullWalkManyState(FullWalkSameParserTriple{{1, 2, 3}, 7}));
  full_walk_many_state_push_branch(slot, br(2, 7));  // a duplicate keeps the triple
  EXPECT_EQ(*slot, FullWalkManyState(FullWalkSameParserTriple{{1, 2, 3}, 7}));
  full_walk_many_state_push_branch(slot, br(4, 9));
  EXPECT_EQ(*slot, FullWalkManyState(FullWalkBranches{list_of({br(1, 7), br(2, 7), br(3, 7), br(4, 9)})}));
}

TEST(FullWalkBranches, PermutationsAreDifferentStates) {
  const FullWalkManyState a = FullWalkBranches{list_of({br(1, 7), br(2, 8)})};
  const FullWalkManyState b = FullWalkBranches{list_of({br(2, 8), br(1, 7)})};
  EXPECT_NE(a, b);
  FullWalkManyTransitionCache cache(256, false, false);
  EXPECT_NE(cache.intern(a).second, cache.intern(b).second);
}

TEST(FullWalkBranches, OwnedSlotBound) {
  FullWalkOwnedManyStack stack;
  full_walk_owned_many_slot(stack, 19, 20) = FullWalkSameParserTriple{{1, 2, 3}, 0};
  EXPECT_EQ(stack.size(), 20u);
  EXPECT_FALSE(stack[5].has_value());
  EXPECT_THROW(full_walk_owned_many_slot(stack, 20, 20), invariant::InternalInvariantViolation);
}

TEST(FullWalkBranches, StaysMany) {
  const FullWalkPruneMemoryList mem{FullWalkLexerMemory{4, 2}};
  struct Case {
    const char* name;
    FullWalkManyState state;
    bool pairs, singles, stays;
  };
  const Case cases[] = {
      {"triple", FullWalkSameParserTriple{{1, 2, 3}, 0}, true, true, false},
      {"pair", FullWalkBranches{list_of({br(1, 0), br(2, 1)})}, false, false, false},
      {"pair, pairs stay", FullWalkBranches{list_of({br(1, 0), br(2, 1)})}, true, false, true},
      {"single", FullWalkBranches{list_of({br(1, 0)})}, false, false, false},
      {"single, singles stay", FullWalkBranches{list_of({br(1, 0)})}, false, true, true},
      {"empty", FullWalkBranches{}, true, true, false},
      {"memory", FullWalkBranches{list_of({br_mem(1, 0, mem)})}, false, false, true},
      {"four on two nodes", FullWalkBranches{list_of({br(1, 0), br(2, 0), br(3, 1), br(4, 0)})}, false, false,
       true},
      {"four on one node", FullWalkBranches{list_of({br(1, 0), br(2, 0), br(3, 0), br(4, 0)})}, false, false,
       false},
  };
  for (const Case& c : cases) {
    FullWalkManyTransitionCache cache(256, c.pairs, c.singles);
    const auto [ok, h] = cache.intern(c.state);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cache.stays_many(h), c.stays) << c.name;
  }
}

TEST(FullWalkBranches, TransitionCacheInterningAndRows) {
  FullWalkManyTransitionCache cache(2, false, false);
  const FullWalkManyState a = FullWalkSameParserTriple{{1, 2, 3}, 0};
  const FullWalkManyState b = FullWalkBranches{list_of({br(5, 1)})};
  EXPECT_EQ(cache.intern(a), std::make_pair(true, 0u));
  EXPECT_EQ(cache.intern(a), std::make_pair(true, 0u));
  EXPECT_EQ(cache.intern(b), std::make_pair(true, 1u));
  EXPECT_EQ(cache.intern(FullWalkBranches{}), std::make_pair(false, 2u));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.row_entry(0, 'x'), kManyRowUnknown);
  cache.store_transition(0, 'x', 0);
  cache.store_transition(0, 'y', kManyRowDead);
  EXPECT_TRUE(cache.has_self_loop(0));
  EXPECT_TRUE(cache.self_loop_bytes(0).contains('x'));
  EXPECT_FALSE(cache.exit_bytes(0).contains('x'));
  EXPECT_TRUE(cache.exit_bytes(0).contains('y'));
  EXPECT_EQ(cache.row_entry(0, 'y'), kManyRowDead);
}

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel
