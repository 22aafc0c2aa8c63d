#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "zorvane/error/catch.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::lexer {
namespace {

BitSet bits(uint64_t len, std::initializer_list<uint32_t> members) {
  std::vector<uint32_t> m(members);
  return BitSet::from_sparse_u32(len, m);
}

std::string invariant_message(const std::function<void()>& f) {
  auto r = error::catch_internal_invariant(f);
  return r ? "" : r.error().message();
}

// 0 -a-> 1 -b-> 2, 1 -eps-> 0; state 2 accepts local group 0.
DFA three_state_component(uint64_t groups = 1) {
  DFA c = DFA::new_(3);
  c.ensure_group_capacity(groups);
  c.set_group_u8set(0, U8Set::from_bytes({'a', 'b'}));
  c.add_transition(0, 'a', 1);
  c.add_transition(1, 'b', 2);
  c.add_transition(0, 'c', 2);
  c.add_epsilon_transition(1, 0);
  c.overwrite_state_metadata(2, bits(groups, {0}), BitSet(groups));
  c.overwrite_state_metadata(0, BitSet(groups), bits(groups, {0}));
  return c;
}

TEST(DfaCompose, AppendIntoEmptyHostWithIdentityIds) {
  const DFA c = three_state_component();
  DFA host = DFA::new_(0);
  host.ensure_group_capacity(1);
  const uint64_t ids[] = {0};
  EXPECT_EQ(host.append_rebased_component_ref(c, ids), 0u);
  EXPECT_EQ(host, c);
}

TEST(DfaCompose, AppendShiftsIdsAndMapsGroups) {
  for (bool owned : {false, true}) {
    DFA host = DFA::new_(5);
    host.ensure_group_capacity(8);
    for (uint32_t s = 0; s < 5; ++s) host.overwrite_state_metadata(s, BitSet(8), BitSet(8));
    const uint64_t ids[] = {7};
    (void)host.structural_hash();
    const uint32_t offset = owned ? host.append_rebased_component(three_state_component(), ids)
                                  : host.append_rebased_component_ref(three_state_component(), ids);
    EXPECT_EQ(offset, 5u);
    EXPECT_FALSE(host.structural_hash_cached_for_testing());
    ASSERT_EQ(host.num_states(), 8u);
    EXPECT_EQ(host.step(5, 'a'), 6u);
    EXPECT_EQ(host.step(5, 'c'), 7u);
    EXPECT_EQ(host.states()[6].epsilon_targets, (std::vector<uint32_t>{5}));
    EXPECT_EQ(host.states()[7].finalizers, bits(8, {7}));
    EXPECT_EQ(host.states()[5].possible_future_group_ids, bits(8, {7}));
    EXPECT_EQ(host.group_id_to_u8set()[7], U8Set::from_bytes({'a', 'b'}));
  }
}

TEST(DfaCompose, LastComponentOnAGroupKeepsItsByteSet) {
  DFA host = DFA::new_(1);
  host.ensure_group_capacity(2);
  DFA other = three_state_component();
  other.set_group_u8set(0, U8Set::from_bytes({'z'}));
  const uint64_t ids[] = {1};
  host.append_rebased_component_ref(three_state_component(), ids);
  host.append_rebased_component_ref(other, ids);
  EXPECT_EQ(host.group_id_to_u8set()[1], U8Set::from_bytes({'z'}));
  // A component without states appends nothing and returns the offset.
  DFA empty = DFA::new_(0);
  empty.ensure_group_capacity(1);
  EXPECT_EQ(host.append_rebased_component_ref(empty, ids), 7u);
  EXPECT_EQ(host.num_states(), 7u);
}

TEST(DfaCompose, AppendPreconditionFailures) {
  DFA host = DFA::new_(2);
  host.ensure_group_capacity(2);
  (void)host.derived_stats();
  const DFA before = host;
  const uint64_t two_ids[] = {0, 1};
  EXPECT_EQ(invariant_message([&] { host.append_rebased_component_ref(three_state_component(), two_ids); }),
            "assertion `left == right` failed: one global group ID is required per component "
            "group\n  left: 1\n right: 2");
  EXPECT_EQ(host, before);
  EXPECT_FALSE(host.derived_stats_cached_for_testing());
  const uint64_t out_of_range[] = {2};
  EXPECT_EQ(invariant_message([&] { host.append_rebased_component_ref(three_state_component(), out_of_range); }),
            "global lexer group ID is out of range");
  // A target shifted past u32 overflows.
  DFA big = DFA::new_(1);
  big.add_transition(0, 'a', 0xFFFFFFF0u);
  DFA host2 = DFA::new_(100);
  EXPECT_EQ(invariant_message([&] { host2.append_rebased_component_ref(big, {}); }),
            "lexer DFA transition target overflow");
  DFA big_eps = DFA::new_(1);
  big_eps.add_epsilon_transition(0, 0xFFFFFFF0u);
  EXPECT_EQ(invariant_message([&] { host2.append_rebased_component(big_eps, {}); }),
            "lexer DFA epsilon target overflow");
}

// A large random component, so that rebasing may go to the pool.
DFA random_component(size_t n, uint64_t groups, uint32_t seed) {
  std::mt19937 rng(seed);
  DFA c = DFA::new_(n);
  c.ensure_group_capacity(groups);
  for (uint64_t g = 0; g < groups; ++g) c.set_group_u8set(g, U8Set::from_range(g, g + 10));
  for (uint32_t s = 0; s < n; ++s) {
    for (int k = 0; k < 3; ++k) c.add_transition(s, static_cast<uint8_t>(rng() % 256), rng() % n);
    if (rng() % 7 == 0) c.add_epsilon_transition(s, rng() % n);
    BitSet fin(groups), fut(groups);
    fin.set(rng() % (groups + 3));
    fut.set(rng() % groups);
    c.overwrite_state_metadata(s, std::move(fin), std::move(fut));
  }
  return c;
}

using test_support::ScopedEnv;

TEST(DfaCompose, SerialAndParallelRebaseAgree) {
  const DFA component = random_component(5000, 3, 11);
  const uint64_t ids[] = {4, 0, 4};
  auto append = [&](bool owned) {
    DFA host = random_component(17, 5, 3);
    if (owned) {
      host.append_rebased_component(component, ids);
    } else {
      host.append_rebased_component_ref(component, ids);
    }
    return host;
  };
  tbb::task_arena arena(4);
  DFA parallel_ref, parallel_owned;
  arena.execute([&] {
    parallel_ref = append(false);
    parallel_owned = append(true);
  });
  DFA serial_ref, serial_owned;
  {
    ScopedEnv env("ZORVANE_SERIAL_APPEND_REBASE", "");
    arena.execute([&] {
      serial_ref = append(false);
      serial_owned = append(true);
    });
  }
  EXPECT_EQ(parallel_ref, serial_ref);
  EXPECT_EQ(parallel_owned, serial_owned);
  EXPECT_EQ(parallel_ref, parallel_owned);
  // Identity ids leave the group sets as they are.
  DFA host = DFA::new_(0);
  host.ensure_group_capacity(3);
  const uint64_t identity[] = {0, 1, 2};
  arena.execute([&] { host.append_rebased_component_ref(component, identity); });
  EXPECT_EQ(host, component);
}

TEST(DfaCompose, SingleGroupBatch) {
  DFA host = DFA::new_(1);
  host.ensure_group_capacity(3);
  EXPECT_EQ(host.append_rebased_single_group_component_refs_batch({}), std::vector<uint32_t>{});

  DFA a = three_state_component();
  // Finalizers of length 0 are not final in the host.
  a.overwrite_state_metadata(1, BitSet(0), BitSet(0));
  DFA b = DFA::new_(2);
  b.ensure_group_capacity(1);
  b.set_group_u8set(0, U8Set::from_bytes({'q'}));
  b.add_transition(0, 'q', 1);
  b.overwrite_state_metadata(1, bits(1, {0}), BitSet(1));
  const SingleGroupComponentRef batch[] = {{&a, 2}, {&b, 1}};
  auto offsets = host.append_rebased_single_group_component_refs_batch(batch);
  ASSERT_TRUE(offsets.has_value());
  EXPECT_EQ(*offsets, (std::vector<uint32_t>{1, 4}));
  ASSERT_EQ(host.num_states(), 6u);
  EXPECT_EQ(host.states()[2].finalizers, BitSet(3));
  EXPECT_EQ(host.states()[3].finalizers, bits(3, {2}));
  EXPECT_EQ(host.states()[1].possible_future_group_ids, bits(3, {2}));
  EXPECT_EQ(host.states()[2].epsilon_targets, (std::vector<uint32_t>{1}));
  EXPECT_EQ(host.step(4, 'q'), 5u);
  EXPECT_EQ(host.states()[5].finalizers, bits(3, {1}));
  EXPECT_EQ(host.group_id_to_u8set()[1], U8Set::from_bytes({'q'}));

  // Refusals: nothing appended, but earlier byte sets already written.
  DFA two_groups = three_state_component(2);
  DFA c = b;
  c.set_group_u8set(0, U8Set::from_bytes({'!'}));
  const SingleGroupComponentRef bad[] = {{&c, 0}, {&two_groups, 1}};
  EXPECT_EQ(host.append_rebased_single_group_component_refs_batch(bad), std::nullopt);
  EXPECT_EQ(host.num_states(), 6u);
  EXPECT_EQ(host.group_id_to_u8set()[0], U8Set::from_bytes({'!'}));
  const SingleGroupComponentRef out_of_range[] = {{&b, 3}};
  EXPECT_EQ(host.append_rebased_single_group_component_refs_batch(out_of_range), std::nullopt);
}

TEST(DfaCompose, GroupExclusionsAndIntersections) {
  struct Case {
    const char* name;
    bool intersect;
    GroupRelationTable table;
    std::vector<std::vector<uint32_t>> before;  // finalizers per state
    std::vector<std::vector<uint32_t>> after;
  };
  const Case cases[] = {
      {"exclude 1 by 2", false, {{1, {2}}}, {{1, 2}, {1}}, {{2}, {1}}},
      {"mutual exclusion drops both", false, {{1, {2}}, {2, {1}}}, {{1, 2}}, {{}}},
      {"exclusion partner past length", false, {{1, {9}}}, {{1, 2}}, {{1, 2}}},
      {"intersect 1 needs 2 and 3", true, {{1, {2, 3}}}, {{1, 2}, {1, 2, 3}}, {{2}, {1, 2, 3}}},
      {"intersect with empty partners keeps", true, {{1, {}}}, {{1}}, {{1}}},
      {"intersect single finalizer not skipped", true, {{1, {2}}}, {{1}}, {{}}},
  };
  for (const Case& c : cases) {
    DFA d = DFA::new_(c.before.size());
    d.ensure_group_capacity(4);
    for (size_t s = 0; s < c.before.size(); ++s) {
      d.overwrite_state_metadata(static_cast<uint32_t>(s), BitSet::from_sparse_u32(4, c.before[s]),
                                 bits(4, {3}));
    }
    (void)d.min_match_byte_len();
    const bool removed =
        c.intersect ? d.apply_group_intersections(c.table) : d.apply_group_exclusions(c.table);
    bool expect_removed = false;
    for (size_t s = 0; s < c.after.size(); ++s) {
      EXPECT_EQ(d.states()[s].finalizers, BitSet::from_sparse_u32(4, c.after[s])) << c.name;
      EXPECT_EQ(d.states()[s].possible_future_group_ids, bits(4, {3})) << c.name;
      expect_removed |= c.after[s] != c.before[s];
    }
    EXPECT_EQ(removed, expect_removed) << c.name;
    EXPECT_EQ(d.min_match_cached_for_testing(), !expect_removed) << c.name;
  }
}

TEST(DfaCompose, Projection) {
  DFA d = three_state_component(3);
  d.overwrite_state_metadata(1, bits(3, {0, 2}), bits(3, {1, 2}));
  DFA p = d.project_groups(0);
  EXPECT_EQ(p.num_groups(), 0u);
  EXPECT_EQ(p.num_states(), 3u);
  EXPECT_EQ(p.states()[1].epsilon_targets, d.states()[1].epsilon_targets);
  EXPECT_EQ(p.states()[0].transitions, d.states()[0].transitions);
  EXPECT_EQ(p.states()[1].finalizers, BitSet(0));
  DFA p2 = d.project_groups(2);
  EXPECT_EQ(p2.states()[1].finalizers, bits(2, {0}));
  EXPECT_EQ(p2.group_id_to_u8set()[0], d.group_id_to_u8set()[0]);

  DFA in_place = d;
  in_place.project_groups_in_place(2);
  EXPECT_EQ(in_place, p2);
  (void)d.derived_stats();
  const DFA before = d;
  d.project_groups_in_place(3);
  EXPECT_EQ(d, before);
  EXPECT_FALSE(d.derived_stats_cached_for_testing());
  EXPECT_EQ(invariant_message([&] { d.project_groups_in_place(4); }),
            "assertion failed: num_groups <= self.num_groups()");
  EXPECT_NE(invariant_message([&] { (void)d.project_groups(4); }), "");
  d.overwrite_state_metadata(0, BitSet(1), BitSet(3));
  EXPECT_EQ(invariant_message([&] { d.project_groups_in_place(2); }),
            "BitSet::truncate cannot grow the domain");
}

TEST(DfaCompose, CloneAndClearFinalizers) {
  DFA d = three_state_component(2);
  EXPECT_EQ(d.clone_state(1), 3u);
  EXPECT_EQ(d.states()[3], d.states()[1]);
  EXPECT_NE(invariant_message([&] { d.clone_state(9); }), "");
  EXPECT_EQ(d.clear_finalizers_for_state(9), BitSet(0));
  EXPECT_EQ(d.clear_finalizers_for_state(2), bits(2, {0}));
  EXPECT_EQ(d.states()[2].finalizers, BitSet(2));
}

}  // namespace
}  // namespace zorvane::lexer
