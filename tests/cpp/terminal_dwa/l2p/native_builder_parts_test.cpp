// Fixed-width pieces of the native terminal NWA builder: its weights, the
// borrowed observation view and the compact event buffer.
#include <gtest/gtest.h>

#include <numeric>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "zorvane/terminal_dwa/l2p/native/builder_buffers.hpp"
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

// ---- event buffers and flush ----

using native_builder::EventBuffers;
using native_builder::FlushCounters;
using weighted_automata::NWA;

constexpr uint32_t kIgnore = 9;
constexpr uint32_t kFinal = 0;

// A sink over one tsid with rows 0 (final), 1 (start), 2 (seed) and rows up
// to 7; rows 2 and 3 are root rows.
struct BufferFixture {
  native_pipeline::NativeSink sink =
      *native_pipeline::NativeSink::from_ordered_singleton_seeds(1, 20, std::vector<uint32_t>{0});
  std::map<uint32_t, std::vector<uint32_t>> futures;

  BufferFixture() {
    while (sink.row_count() < 8) sink.add_row();
  }
  EventBuffers buffers(bool compact) {
    return EventBuffers({0, 0, 1, 1}, kFinal, kIgnore, 1, compact);
  }
  bool flush(EventBuffers& b, bool factored) {
    FlushCounters counters;
    const auto fut = [this](uint32_t state) -> const std::vector<uint32_t>* {
      auto it = futures.find(state);
      return it == futures.end() ? nullptr : &it->second;
    };
    const auto colours = [this](uint32_t state, uint32_t) { return futures.at(state); };
    return b.flush(sink, factored, false, fut, colours, counters);
  }
  NWA raw() { return *sink.export_raw(); }
};

weight::Weight tokens_weight(std::vector<uint32_t> tokens) {
  return weight::Weight::from_uniform(0, 0, weight::RangeSet::from_values(tokens));
}

TEST(NativeBuilderBuffers, JoinsMatchesAndRoutesTheIgnoreTerminal) {
  for (bool compact : {true, false}) {
    BufferFixture f;
    EventBuffers b = f.buffers(compact);
    const std::vector<uint32_t> rows{4};
    const std::vector<uint32_t> root{2};
    b.add_match_from_sources(rows, 1, 5, weight({3}, 1));
    b.add_match_from_sources(rows, 1, 5, weight({4}, 1));
    b.add_match_from_sources(root, kIgnore, 6, weight({2}, 1));
    b.add_match_from_sources(rows, kIgnore, 6, weight({2}, 1));
    b.add_leaf_token_from_sources(rows, kIgnore, 7);
    ASSERT_TRUE(f.flush(b, true));
    const NWA nwa = f.raw();
    const auto& four = nwa.states()[4];
    ASSERT_EQ(four.transitions.at(1).size(), 1u) << compact;
    EXPECT_EQ(four.transitions.at(1).front().weight, tokens_weight({3, 4})) << compact;
    // The ignore terminal from a root row stays labelled; from another row
    // it becomes an epsilon edge, for matches and for leaves alike.
    EXPECT_EQ(nwa.states()[2].transitions.at(kIgnore).front().target, 6u);
    EXPECT_FALSE(four.transitions.contains(kIgnore));
    ASSERT_EQ(four.epsilons.size(), 2u);
    EXPECT_EQ(four.epsilons[0].target, kFinal);
    EXPECT_EQ(four.epsilons[0].weight, tokens_weight({7}));
    EXPECT_EQ(four.epsilons[1].target, 6u);
  }
}

TEST(NativeBuilderBuffers, LeavesAndDeferredGroupsUniteInBothFlushForms) {
  for (bool factored : {true, false}) {
    BufferFixture f;
    f.futures[11] = {2};
    f.futures[12] = {2, kIgnore};
    EventBuffers b = f.buffers(true);
    const std::vector<uint32_t> rows{4};
    b.add_leaf_token_from_sources(rows, 2, 3);
    b.defer_future_leaf(4, 11, 5);
    b.defer_future_leaf(5, 12, 6);
    ASSERT_TRUE(f.flush(b, factored));
    const NWA nwa = f.raw();
    ASSERT_EQ(nwa.states()[4].transitions.at(2).size(), 1u);
    EXPECT_EQ(nwa.states()[4].transitions.at(2).front().weight, tokens_weight({3, 5})) << factored;
    // The ignore terminal among a deferred state's futures gets nothing.
    EXPECT_EQ(nwa.states()[5].transitions.size(), 1u) << factored;
    EXPECT_TRUE(nwa.states()[5].epsilons.empty()) << factored;
  }
}

TEST(NativeBuilderBuffers, FactoredFlushGivesUpPastItsLimit) {
  BufferFixture f;
  EventBuffers b = f.buffers(true);
  for (uint32_t k = 0; k <= EventBuffers::kMaxFactored; ++k) {
    const std::vector<uint32_t> rows{k};
    b.add_leaf_token_from_sources(rows, 1, 3);
  }
  EXPECT_NE(b.buffers_line().find("sparse_leaf_slots=100001 nonempty_leaf_slots=100001 "
                                  "estimated_entry_bytes=4800048 transitions=0 epsilons=0"),
            std::string::npos);
  EXPECT_FALSE(f.flush(b, true));
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l2p
