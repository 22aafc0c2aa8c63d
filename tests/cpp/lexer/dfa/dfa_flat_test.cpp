#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "zorvane/error/catch.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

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

TEST(DfaFlat, SparseMetadata) {
  const std::vector<U8Set> groups = {U8Set::from_bytes({1}), U8Set::from_bytes({2})};
  for (const std::vector<uint32_t>& no_states : {std::vector<uint32_t>{}, std::vector<uint32_t>{0}}) {
    DFA d = DFA::new_from_sparse_metadata(groups, no_states, {}, {}, {}, {}, {});
    EXPECT_EQ(d.num_states(), 0u);
    EXPECT_EQ(d.group_id_to_u8set(), groups);
  }
  // State 0: finalizers {1} (2 = G ignored, 1 twice), futures {0}, epsilon 2, 0, 2.
  // State 1: everything empty. State 2: futures {0, 1}.
  const uint32_t eps_off[] = {0, 3, 3, 3};
  const uint32_t eps[] = {2, 0, 2};
  const uint32_t fin_off[] = {0, 3, 3, 3};
  const uint32_t fin[] = {1, 2, 1};
  const uint32_t fut_off[] = {0, 1, 1, 3};
  const uint32_t fut[] = {0, 1, 0};
  DFA d = DFA::new_from_sparse_metadata(groups, eps_off, eps, fin_off, fin, fut_off, fut);
  ASSERT_EQ(d.num_states(), 3u);
  EXPECT_EQ(d.states()[0].finalizers, bits(2, {1}));
  EXPECT_EQ(d.states()[0].possible_future_group_ids, bits(2, {0}));
  EXPECT_EQ(d.states()[0].epsilon_targets, (std::vector<uint32_t>{2, 0, 2}));
  EXPECT_EQ(d.states()[1], (DFAState{{}, BitSet(2), BitSet(2), {}}));
  EXPECT_EQ(d.states()[2].possible_future_group_ids, bits(2, {0, 1}));
  EXPECT_TRUE(d.states()[2].transitions.empty());
  // A broken offset array is a programming error.
  const uint32_t bad_off[] = {0, 9};
  EXPECT_NE(invariant_message([&] {
              (void)DFA::new_from_sparse_metadata(groups, bad_off, eps, bad_off, fin, bad_off, fut);
            }),
            "");
}

TEST(DfaFlat, SparseSequentialAndParallelAgree) {
  for (size_t n : {16383u, 16384u}) {
    std::vector<uint32_t> off(n + 1), eps, fin, fut;
    for (size_t i = 0; i < n; ++i) {
      off[i] = static_cast<uint32_t>(i);
      eps.push_back(static_cast<uint32_t>((i * 31) % n));
      fin.push_back(static_cast<uint32_t>(i % 5));
      fut.push_back(static_cast<uint32_t>(i % 3));
    }
    off[n] = static_cast<uint32_t>(n);
    const std::vector<U8Set> groups(4);
    DFA one, many;
    tbb::task_arena(1).execute(
        [&] { one = DFA::new_from_sparse_metadata(groups, off, eps, off, fin, off, fut); });
    tbb::task_arena(4).execute(
        [&] { many = DFA::new_from_sparse_metadata(groups, off, eps, off, fin, off, fut); });
    EXPECT_EQ(one, many) << n;
    EXPECT_EQ(one.states()[n - 1].finalizers, BitSet::from_sparse_u32(4, std::vector<uint32_t>{fin[n - 1]}));
  }
}

TEST(DfaFlat, SingleGroupMetadata) {
  DFA empty = DFA::new_with_single_group_metadata(std::vector<bool>{}, std::vector<bool>{}, U8Set());
  EXPECT_EQ(empty.num_states(), 0u);
  EXPECT_EQ(empty.num_groups(), 1u);
  DFA d = DFA::new_with_single_group_metadata(std::vector<bool>{true, false},
                                              std::vector<bool>{false, true},
                                              U8Set::from_bytes({'a'}));
  EXPECT_EQ(d.states()[0].finalizers, bits(1, {0}));
  EXPECT_EQ(d.states()[0].possible_future_group_ids, BitSet(1));
  EXPECT_EQ(d.states()[1].possible_future_group_ids, bits(1, {0}));
  EXPECT_EQ(d.group_id_to_u8set(), std::vector<U8Set>{U8Set::from_bytes({'a'})});
  EXPECT_EQ(invariant_message([] {
              (void)DFA::new_with_single_group_metadata(std::vector<bool>{true},
                                                        std::vector<bool>{}, U8Set());
            }),
            "assertion `left == right` failed\n  left: 1\n right: 0");
  // The parallel path gives the same states.
  std::vector<bool> flags(20000);
  for (size_t i = 0; i < flags.size(); i += 3) flags[i] = true;
  DFA big = DFA::new_with_single_group_metadata(flags, flags, U8Set());
  for (size_t i = 0; i < flags.size(); i += 997) {
    EXPECT_EQ(big.states()[i].finalizers.contains(0), flags[i]);
  }
}

TEST(DfaFlat, CompactSingleGroup) {
  struct Input {
    size_t n = 2;
    std::vector<uint32_t> offsets = {0, 2, 2};
    std::vector<uint8_t> bytes = {0x41, 0x42};
    std::vector<uint16_t> targets = {1, 0};
    std::vector<uint64_t> finals = {0b10};
    std::vector<uint64_t> futures = {0b01 | (uint64_t{1} << 63)};  // bit past n ignored
  };
  auto run = [](const Input& in) {
    return DFA::new_from_compact_single_group(in.n, in.offsets, in.bytes, in.targets, in.finals,
                                              in.futures, U8Set::from_bytes({'A'}));
  };
  auto ok = run(Input{});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->step(0, 0x41), 1u);
  EXPECT_EQ(ok->step(0, 0x42), 0u);
  EXPECT_TRUE(ok->states()[1].transitions.empty());
  EXPECT_EQ(ok->states()[1].finalizers, bits(1, {0}));
  EXPECT_EQ(ok->states()[0].possible_future_group_ids, bits(1, {0}));
  EXPECT_EQ(ok->states()[1].possible_future_group_ids, BitSet(1));

  struct Case {
    const char* name;
    std::function<void(Input&)> edit;
  };
  const Case absent[] = {
      {"n = 0", [](Input& in) { in.n = 0; in.offsets = {0}; in.bytes = {}; in.targets = {}; in.finals = {}; in.futures = {}; }},
      {"repeated byte", [](Input& in) { in.bytes = {0x41, 0x41}; }},
      {"descending bytes", [](Input& in) { in.bytes = {0x42, 0x41}; }},
      {"target equal to n", [](Input& in) { in.targets = {2, 0}; }},
      {"extra final word", [](Input& in) { in.finals = {0, 0}; in.futures = {0, 0}; }},
      {"future words differ", [](Input& in) { in.futures = {0, 0}; }},
      {"offsets run backwards", [](Input& in) { in.offsets = {0, 3, 2}; in.bytes = {1, 2}; }},
      {"first offset not 0", [](Input& in) { in.offsets = {1, 2, 2}; }},
      {"last offset not edge count", [](Input& in) { in.offsets = {0, 1, 1}; }},
      {"edge arrays differ", [](Input& in) { in.targets = {1}; }},
      {"offset count", [](Input& in) { in.offsets = {0, 2}; }},
      {"empty offsets", [](Input& in) { in.offsets = {}; }},
  };
  for (const Case& c : absent) {
    Input in;
    c.edit(in);
    EXPECT_EQ(run(in), std::nullopt) << c.name;
  }
  // n = 65535 accepted, 65536 refused.
  for (size_t n : {65535u, 65536u}) {
    Input in;
    in.n = n;
    in.offsets.assign(n + 1, 0);
    in.bytes = {};
    in.targets = {};
    in.finals.assign((n + 63) / 64, 0);
    in.futures = in.finals;
    EXPECT_EQ(run(in).has_value(), n == 65535) << n;
  }
}

}  // namespace
}  // namespace zorvane::lexer
