#include "zorvane/vocab/vocab_prefix_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::vocab {
namespace {

std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<PrefixTreeEntry> owned(std::initializer_list<std::pair<uint64_t, std::string_view>> in) {
  std::vector<PrefixTreeEntry> out;
  for (auto [id, s] : in) out.emplace_back(id, b(s));
  return out;
}

VocabPrefixTree presorted(std::initializer_list<std::pair<uint64_t, std::string_view>> in) {
  std::vector<PrefixTreeEntryView> views;
  for (auto [id, s] : in) {
    views.push_back({id, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())});
  }
  return VocabPrefixTree::build_presorted(views);
}

PrefixTreeByteSet byte_set(std::string_view bytes) {
  PrefixTreeByteSet set{};
  for (unsigned char c : bytes) set[c >> 6] |= uint64_t{1} << (c & 63);
  return set;
}

std::string str(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A structural dump that covers every field, for comparing whole trees.
void dump(const VocabPrefixTreeNode& node, std::string& out) {
  out += "(" + str(node.prefix) + (node.has_token ? "#" + std::to_string(node.token_id) : "");
  out += " ids=";
  for (auto r : node.reachable_token_ids.ranges()) out += std::to_string(r.lo) + "-" + std::to_string(r.hi) + ",";
  for (uint64_t w : node.subtree_bytes) out += " " + std::to_string(w);
  for (const auto& child : node.children) dump(child, out);
  out += ")";
}
std::string dump(const VocabPrefixTree& tree) {
  std::string out = std::to_string(tree.max_token_id) + (tree.has_empty_string_token ? "E" : "") + " ";
  dump(tree.root, out);
  return out;
}

TEST(VocabPrefixTree, EmptyAndEmptyStringToken) {
  VocabPrefixTree none = presorted({});
  EXPECT_EQ(none.max_token_id, 0u);
  EXPECT_FALSE(none.has_empty_string_token);
  EXPECT_TRUE(none.root.children.empty());
  EXPECT_TRUE(none.root.reachable_token_ids.empty());
  EXPECT_EQ(none.root.subtree_bytes, PrefixTreeByteSet{});

  VocabPrefixTree empty_token = presorted({{5, ""}});
  EXPECT_TRUE(empty_token.has_empty_string_token);
  EXPECT_TRUE(empty_token.root.has_token);
  EXPECT_EQ(empty_token.root.token_id, 5u);
  EXPECT_EQ(empty_token.max_token_id, 5u);
  EXPECT_TRUE(empty_token.root.children.empty());
}

TEST(VocabPrefixTree, TokenWithChildren) {
  VocabPrefixTree tree = presorted({{3, "a"}, {1, "ab"}, {2, "ac"}});
  ASSERT_EQ(tree.root.children.size(), 1u);
  const auto& a = tree.root.children[0];
  EXPECT_EQ(str(a.prefix), "a");
  EXPECT_TRUE(a.has_token);
  EXPECT_EQ(a.token_id, 3u);
  ASSERT_EQ(a.children.size(), 2u);
  EXPECT_EQ(str(a.children[0].prefix), "ab");
  EXPECT_EQ(a.children[0].token_id, 1u);
  EXPECT_EQ(str(a.children[1].prefix), "ac");
  EXPECT_EQ(a.children[1].token_id, 2u);
  EXPECT_EQ(tree.root.reachable_token_ids.to_vector(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(tree.root.subtree_bytes, byte_set("abc"));
  EXPECT_EQ(a.subtree_bytes, byte_set("bc"));
  EXPECT_EQ(a.children[0].subtree_bytes, PrefixTreeByteSet{});
  EXPECT_EQ(tree.max_token_id, 3u);
}

TEST(VocabPrefixTree, InnerNodeWithoutTokenAndDebugTexts) {
  VocabPrefixTree tree = presorted({{1, "abc"}, {2, "abd"}});
  ASSERT_EQ(tree.root.children.size(), 1u);
  const auto& ab = tree.root.children[0];
  EXPECT_FALSE(ab.has_token);
  EXPECT_EQ(ab.debug(),
            "VocabPrefixTreeNode { token_id: 0, has_token: false, prefix_length: 2, prefix: \"ab\", "
            "reachable_token_ids: \"2 items\", children: [\"c\", \"d\"] }");

  VocabPrefixTree two = presorted({{0, "a"}, {1, "bc"}});
  EXPECT_EQ(two.debug(),
            "VocabPrefixTree { root: VocabPrefixTreeNode { token_id: 0, has_token: false, "
            "prefix_length: 0, prefix: \"\", reachable_token_ids: \"2 items\", children: [\"a\", "
            "\"bc\"] }, max_token_id: 1, has_empty_string_token: false }");
}

TEST(VocabPrefixTree, ShortForm) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"abcdefghij", "abcdefghij"},
      {"abcdefghijk", "abcdefghij...(11 bytes)"},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF" "a", "\xEF\xBF\xBD" "a"},
      // A multi-byte character cut at the tenth byte.
      {"abcdefghi\xC3\xA9", "abcdefghi\xEF\xBF\xBD...(11 bytes)"},
      // A truncated three-byte sequence is one replacement; a bad lead byte two.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(prefix_short_form(b(c.bytes)), c.expected);
  }
}

TEST(VocabPrefixTree, BuildOwnedMatchesPresortedAndMergesDeterministically) {
  VocabPrefixTree shuffled = VocabPrefixTree::build_owned(owned({{2, "ac"}, {3, "a"}, {1, "ab"}, {9, "b"}}));
  VocabPrefixTree sorted = presorted({{3, "a"}, {1, "ab"}, {2, "ac"}, {9, "b"}});
  EXPECT_EQ(dump(shuffled), dump(sorted));

  // Repeated bytes keep the smallest id, whatever the input order; the dropped
  // id does not count for max_token_id.
  for (auto in : {owned({{7, "x"}, {4, "x"}}), owned({{4, "x"}, {7, "x"}})}) {
    VocabPrefixTree tree = VocabPrefixTree::build_owned(in);
    ASSERT_EQ(tree.root.children.size(), 1u);
    EXPECT_EQ(tree.root.children[0].token_id, 4u);
    EXPECT_EQ(tree.max_token_id, 4u);
    EXPECT_EQ(tree.root.reachable_token_ids.to_vector(), std::vector<uint64_t>{4});
  }
  // The merge step on its own: sorted by unsigned bytes, a proper prefix
  // first, one entry per byte string.
  auto merged = VocabPrefixTree::sort_and_dedup_tokens(
      owned({{5, "\xFF"}, {8, "ab"}, {2, "a"}, {6, "ab"}, {1, ""}, {3, "abcdefghij"}, {0, "abcdefghi"}}));
  EXPECT_EQ(merged, owned({{1, ""}, {2, "a"}, {6, "ab"}, {0, "abcdefghi"}, {3, "abcdefghij"},
                           {5, "\xFF"}}));
}

TEST(VocabPrefixTree, RandomInputMatchesInvariantsAndOrderIndependence) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 30; ++round) {
    std::vector<PrefixTreeEntry> entries;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> bytes(rng() % 5);
      for (auto& c : bytes) c = static_cast<uint8_t>('a' + rng() % 3);
      entries.emplace_back(rng() % 40, bytes);
    }
    auto shuffled = entries;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    VocabPrefixTree t1 = VocabPrefixTree::build_owned(entries);
    VocabPrefixTree t2 = VocabPrefixTree::build_owned(shuffled);
    ASSERT_EQ(dump(t1), dump(t2));

    // Every distinct byte string is a node holding the smallest id given for it.
    std::map<std::vector<uint8_t>, uint64_t> expected;
    for (auto& [id, bytes] : entries) {
      auto [it, fresh] = expected.emplace(bytes, id);
      if (!fresh) it->second = std::min(it->second, id);
    }
    std::map<std::vector<uint8_t>, uint64_t> found;
    std::vector<const VocabPrefixTreeNode*> stack{&t1.root};
    while (!stack.empty()) {
      const VocabPrefixTreeNode* node = stack.back();
      stack.pop_back();
      if (node->has_token) found.emplace(node->prefix, node->token_id);
      if (node != &t1.root && !node->has_token) {
        EXPECT_GE(node->children.size(), 2u);
      }
      auto it = node->child_iter();
      int prev_first = -1;
      while (auto next = it.next()) {
        ASSERT_FALSE(next->first.empty());
        EXPECT_GT(next->first[0], prev_first);
        prev_first = next->first[0];
        EXPECT_TRUE(std::equal(node->prefix.begin(), node->prefix.end(), next->second->prefix.begin()));
        stack.push_back(next->second);
      }
    }
    EXPECT_EQ(found, expected);
  }
}

TEST(VocabPrefixTree, RepeatedBytesInPresortedInputFailsCleanly) {
  std::string_view ab = "ab";
  std::vector<PrefixTreeEntryView> views = {
      {1, std::span(reinterpret_cast<const uint8_t*>(ab.data()), 2)},
      {2, std::span(reinterpret_cast<const uint8_t*>(ab.data()), 2)}};
  EXPECT_THROW(VocabPrefixTree::build_presorted(views), invariant::InternalInvariantViolation);
}

TEST(VocabPrefixTree, UnsortedPresortedInputStaysInBounds) {
  // Breaks the precondition: the tree is meaningless but building it and
  // walking it must not read out of bounds.
  VocabPrefixTree tree = presorted({{1, "ba"}, {2, "ab"}, {3, "bb"}, {4, "a"}, {5, "abc"}});
  auto ids = tree.token_ids_with_proper_prefix_byte(byte_set("ab"), 1000);
  EXPECT_TRUE(ids.has_value());
}

// A chain a, aa, aaa, ... is as deep as its longest token; the build, the
// walk and the destructor use explicit stacks.
TEST(VocabPrefixTree, DeepChain) {
  std::vector<PrefixTreeEntry> entries;
  std::vector<uint8_t> bytes;
  for (uint64_t i = 0; i < 3000; ++i) {
    bytes.push_back('a');
    entries.emplace_back(i, bytes);
  }
  VocabPrefixTree tree = VocabPrefixTree::build_owned(std::move(entries));
  EXPECT_EQ(tree.root.reachable_token_ids.count(), 3000u);
  EXPECT_EQ(tree.root.reachable_token_ids.ranges().size(), 1u);
  auto ids = tree.token_ids_with_proper_prefix_byte(byte_set("a"), UINT64_MAX);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->size(), 2999u);  // every token but "a" itself
}

TEST(VocabPrefixTree, ProperPrefixByteQueries) {
  VocabPrefixTree t1 = presorted({{1, "ab"}, {2, "b"}, {3, "ba"}});
  EXPECT_EQ(t1.token_ids_with_proper_prefix_byte(byte_set("b"), 100), std::vector<uint64_t>{3});

  VocabPrefixTree t2 = presorted({{3, "a"}, {1, "ab"}, {2, "ac"}});
  EXPECT_EQ(t2.token_ids_with_proper_prefix_byte(byte_set("a"), 100), (std::vector<uint64_t>{1, 2}));

  EXPECT_EQ(t2.token_ids_with_proper_prefix_byte(byte_set(""), 0), std::vector<uint64_t>{});
  EXPECT_EQ(t2.token_ids_with_proper_prefix_byte(byte_set("a"), 0), std::nullopt);
  // The empty-string token never holds a byte.
  VocabPrefixTree t3 = presorted({{0, ""}, {4, "xy"}});
  EXPECT_EQ(t3.token_ids_with_proper_prefix_byte(byte_set("x"), 100), std::vector<uint64_t>{4});
}

TEST(VocabPrefixTree, LimitIsExact) {
  // Root taken (1), its child "a" looked at (1) and chosen: 2 ids ("a" itself
  // dropped) => 4 units.
  VocabPrefixTree tree = presorted({{3, "a"}, {1, "ab"}, {2, "ac"}});
  EXPECT_EQ(tree.token_ids_with_proper_prefix_byte(byte_set("a"), 4), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(tree.token_ids_with_proper_prefix_byte(byte_set("a"), 3), std::nullopt);
  // Set {b}: root (1), child "a" (1, descended), node "a" (1), "ab" (1, not
  // chosen: b is its last byte), "ac" (1, skipped) => 5 units, empty result.
  EXPECT_EQ(tree.token_ids_with_proper_prefix_byte(byte_set("b"), 5), std::vector<uint64_t>{});
  EXPECT_EQ(tree.token_ids_with_proper_prefix_byte(byte_set("b"), 4), std::nullopt);
}

TEST(TokenIdRangeSet, AddUniteAndCount) {
  TokenIdRangeSet set;
  for (uint64_t id : std::vector<uint64_t>{5, 3, 4, 10, 4, UINT64_MAX, UINT64_MAX - 1}) set.add(id);
  EXPECT_EQ(set.ranges(), (std::vector<TokenIdRangeSet::Range>{{3, 5}, {10, 10}, {UINT64_MAX - 1, UINT64_MAX}}));
  EXPECT_EQ(set.count(), 6u);
  TokenIdRangeSet other;
  other.add(6);
  other.add(0);
  set.unite(other);
  EXPECT_EQ(set.ranges(), (std::vector<TokenIdRangeSet::Range>{{0, 0}, {3, 6}, {10, 10}, {UINT64_MAX - 1, UINT64_MAX}}));
  EXPECT_EQ(set.count(), 8u);

  TokenIdRangeSet all = TokenIdRangeSet::from_ranges({{0, UINT64_MAX}, {7, 9}});
  EXPECT_EQ(all.count(), static_cast<u128>(UINT64_MAX) + 1);
}

}  // namespace
}  // namespace zorvane::vocab
