// Fixed-width pieces of the native terminal NWA builder: its weights, the
// borrowed observation view and the compact event buffer.
#include <gtest/gtest.h>

#include <numeric>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "zorvane/terminal_dwa/l2p/native/builder_parts.hpp"

namespace zorvane::terminal_dwa::l2p {
namespace {

using native_builder::CompactBuffer;
using native_builder::Weight;

Weight weight(std::vector<uint32_t> tokens, uint32_t num_tsids) {
  return Weight::from_tokens(tokens, num_tsids);
}

TEST(NativeBuilderWeight, BuildAndUnion) {
  const Weight dropped = weight({3, 600}, 5);
  EXPECT_EQ(dropped.bits, weight({3}, 5).bits);
  EXPECT_EQ(dropped.last_tsid, 4u);
  EXPECT_FALSE(dropped.exact);
  const Weight none = weight({7}, 0);
  EXPECT_TRUE(none.is_empty() && none.exact && none.last_tsid == 0);

  const Weight w = weight({1, 511}, 3);
  EXPECT_EQ(Weight::union_(Weight{}, w), w);
  EXPECT_EQ(Weight::union_(w, Weight{}), w);
  const Weight both = Weight::union_(w, weight({2}, 3));
  EXPECT_EQ(both, weight({1, 2, 511}, 3));
  const Weight mixed = Weight::union_(w, weight({2}, 9));
  EXPECT_FALSE(mixed.exact);
  EXPECT_EQ(mixed.last_tsid, 2u);
  EXPECT_EQ(mixed.bits, both.bits);
}

TEST(NativeBuilderObservation, ValidatesTheDomain) {
  const lexer::Tokenizer dfa = testing::tokenizer_of({"ab", "a+"});
  const uint32_t n = dfa.num_states();
  std::vector<uint32_t> identity(n);
  std::iota(identity.begin(), identity.end(), 0u);
  auto full = BorrowedObservation::new_(dfa, identity, identity);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->local_count(), n);
  EXPECT_FALSE(full->has_epsilon());

  struct Case {
    const char* name;
    std::vector<uint32_t> raw_to_local;
    std::vector<uint32_t> local_to_raw;
  };
  std::vector<uint32_t> repeated = identity;
  repeated.push_back(identity.back());
  std::vector<uint32_t> wrong_back = identity;
  std::swap(wrong_back[0], wrong_back[1]);
  const Case bad[] = {
      {"empty domain", std::vector<uint32_t>(n, UINT32_MAX), {}},
      {"short raw map", std::vector<uint32_t>(identity.begin(), identity.end() - 1), identity},
      {"repeated raw state", identity, repeated},
      {"raw maps back elsewhere", wrong_back, identity},
  };
  for (const Case& c : bad) {
    EXPECT_FALSE(BorrowedObservation::new_(dfa, c.raw_to_local, c.local_to_raw)) << c.name;
  }
  const std::vector<uint32_t> too_many(0x4000, 0);
  EXPECT_FALSE(BorrowedObservation::new_(dfa, identity, too_many));

  // With epsilon edges the domain must hold every singleton epsilon closure.
  const lexer::Tokenizer nfa = testing::nfa_tokenizer_of({"ab", "c"});
  const uint32_t m = nfa.num_states();
  std::vector<uint32_t> all(m);
  std::iota(all.begin(), all.end(), 0u);
  auto whole = BorrowedObservation::new_(nfa, all, all);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->has_epsilon());
  const std::vector<uint32_t> closure0 = nfa.singleton_epsilon_closure(0);
  ASSERT_GT(closure0.size(), 1u);
  const uint32_t missing = closure0.back() == 0 ? closure0.front() : closure0.back();
  std::vector<uint32_t> raw_to_local(m, UINT32_MAX);
  std::vector<uint32_t> local_to_raw;
  for (uint32_t r = 0; r < m; ++r) {
    if (r == missing) continue;
    raw_to_local[r] = static_cast<uint32_t>(local_to_raw.size());
    local_to_raw.push_back(r);
  }
  EXPECT_FALSE(BorrowedObservation::new_(nfa, raw_to_local, local_to_raw));
}

TEST(NativeBuilderCompactBuffer, JoinsPerKeyAndFlushesInKeyOrder) {
  auto sink = native_pipeline::NativeSink::from_ordered_singleton_seeds(1, 7, std::vector<uint32_t>{0});
  ASSERT_TRUE(sink);
  while (sink->row_count() < 10) sink->add_row();
  CompactBuffer buffer;
  buffer.push(2, 1, 7, weight({1}, 1));
  buffer.push(1, 5, 0, weight({2}, 1));
  buffer.push(1, 3, 9, weight({3}, 1));
  buffer.push(2, 1, 7, weight({4}, 1));
  EXPECT_EQ(buffer.size(), 3u);
  buffer.flush(*sink);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_FALSE(sink->failed());
  auto raw = sink->export_raw();
  ASSERT_TRUE(raw);
  const auto& states = raw->states();
  ASSERT_EQ(states[1].transitions.size(), 2u);
  EXPECT_EQ(states[1].transitions.begin()->first, 3);
  EXPECT_EQ(states[1].transitions.at(3).front().target, 9u);
  EXPECT_EQ(states[1].transitions.at(5).front().target, 0u);
  const auto& joined = states[2].transitions.at(1);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined.front().weight,
            weight::Weight::from_uniform(0, 0, weight::RangeSet::from_values({1, 4})));
}

TEST(NativeBuilderCompactBuffer, OverflowDropsEverything) {
  CompactBuffer buffer;
  for (uint32_t k = 0; k < CompactBuffer::kMaxKeys; ++k) buffer.push(k, 0, 0, weight({1}, 1));
  EXPECT_FALSE(buffer.overflowed());
  buffer.push(CompactBuffer::kMaxKeys, 0, 0, weight({1}, 1));
  EXPECT_TRUE(buffer.overflowed());
  buffer.push(0, 0, 0, weight({2}, 1));  // an already buffered key is dropped too
  auto sink = native_pipeline::NativeSink::from_ordered_singleton_seeds(1, 7, std::vector<uint32_t>{0});
  ASSERT_TRUE(sink);
  buffer.flush(*sink);
  EXPECT_EQ(sink->edge_count(), 1u);  // only the seed edge
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l2p
