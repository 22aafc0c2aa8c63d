// The parser state map: sorted keys, duplicate keys united by the
// persistent GSS union, and the rejected (empty) map.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zorvane/glr/parser/reference.hpp"
#include "zorvane/runtime/commit/commit_buffers.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {
namespace {

using Stacks = std::vector<std::vector<uint32_t>>;

ParserGss gss_of(const Stacks& stacks) {
  std::vector<ParserGss::Stack> pairs;
  for (const auto& s : stacks) pairs.emplace_back(s, glr::TerminalsDisallowed());
  return ParserGss::from_stacks(pairs);
}

Stacks stacks_of(const ParserGss& g) {
  Stacks out;
  const auto all = g.to_stacks(1000);
  for (const auto& [s, a] : *all) out.push_back(s);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<uint32_t> keys_of(const ParserStateMap& m) {
  std::vector<uint32_t> k;
  for (const auto& e : m) k.push_back(e.first);
  return k;
}

TEST(ParserStateMap, NormalizeUnitesDuplicateKeys) {
  ParserStateMap m;
  m.push(1, gss_of({{0, 1}}));
  m.push(1, gss_of({{0, 2}}));
  m.push(4, gss_of({{0, 3}}));
  m.normalize_duplicate_keys();
  ASSERT_EQ(keys_of(m), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(stacks_of(m[0].second), (Stacks{{0, 1}, {0, 2}}));
  EXPECT_EQ(stacks_of(m[1].second), (Stacks{{0, 3}}));

  // Unique keys: nothing changes, the values stay the very same graphs.
  const auto root = m[0].second.root();
  m.normalize_duplicate_keys();
  EXPECT_EQ(m[0].second.root(), root);
}

TEST(ParserStateMap, InsertReturnsTheUnionOfReplacedValues) {
  ParserStateMap m;
  EXPECT_FALSE(m.insert(5, gss_of({{0}})).has_value());
  EXPECT_FALSE(m.insert(2, gss_of({{0, 9}})).has_value());
  EXPECT_EQ(keys_of(m), (std::vector<uint32_t>{2, 5}));

  m.push(5, gss_of({{0, 1}}));
  m.push(5, gss_of({{0, 2}}));  // three entries under 5
  auto old = m.insert(5, gss_of({{0, 7}}));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(stacks_of(*old), (Stacks{{0}, {0, 1}, {0, 2}}));
  ASSERT_EQ(keys_of(m), (std::vector<uint32_t>{2, 5}));
  EXPECT_EQ(stacks_of(m[1].second), (Stacks{{0, 7}}));
}

TEST(ParserStateMap, MergeInsertUnitesAndSkipsEmptyOperands) {
  ParserStateMap m;
  m.push(3, gss_of({{0, 1}}));
  m.push(3, gss_of({{0, 2}}));
  m.merge_insert(3, gss_of({{0, 3}}));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(stacks_of(m[0].second), (Stacks{{0, 1}, {0, 2}, {0, 3}}));

  const auto root = m[0].second.root();
  m.merge_insert(3, ParserGss());
  EXPECT_EQ(m[0].second.root(), root);
}

TEST(ParserStateMap, RetainNonEmptyOnAllEmptyMapRejects) {
  ParserStateMap m;
  m.push(1, ParserGss());
  m.push(2, ParserGss());
  m.retain([](uint32_t, const ParserGss& g) { return !g.is_empty(); });
  EXPECT_TRUE(m.empty());
}

TEST(ParserStateMap, GrowsPastInlineRoomInOrder) {
  ParserStateMap m;
  for (uint32_t k = 100; k > 0; --k) m.insert(k, gss_of({{0, k}}));
  ASSERT_EQ(m.size(), 100u);
  for (uint32_t i = 0; i < 100; ++i) {
    EXPECT_EQ(m[i].first, i + 1);
    EXPECT_EQ(stacks_of(m[i].second), (Stacks{{0, i + 1}}));
  }
  ParserStateMap copy = m;
  EXPECT_EQ(copy[42].second.root(), m[42].second.root());  // values shared, not copied
  EXPECT_EQ(m.values_for_key(42).size(), 1u);
  EXPECT_TRUE(m.values_for_key(1000).empty());
}

TEST(CommitBuffers, ResetDropsCachesClearKeepsThem) {
  CommitBuffers b = CommitBuffers::with_flat_frontier_preallocation(256);
  b.admission_cache().push_back(ParserAdmissionCacheEntry{{}, gss_of({{0}}), {}, {}});
  for (uint32_t i = 0; i < 10; ++i) b.push_mask_eq_entry(ParserRelativeMaskEqCacheEntry{{}, i, i + 1});
  ASSERT_EQ(b.mask_eq_cache().size(), 8u);
  EXPECT_EQ(b.mask_eq_cache().front().lower_state, 2u);  // oldest two evicted
  b.clear_all();
  EXPECT_EQ(b.admission_cache().size(), 1u);
  b.reset_all();
  EXPECT_TRUE(b.admission_cache().empty());
  EXPECT_TRUE(b.mask_eq_cache().empty());
}

}  // namespace
}  // namespace zorvane::runtime
