// Construction of the dynamic-mask vocabulary: group tables, markers, word
// masks, the slice master's admitted words, and the checks on flat lists.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <numeric>

#include "runtime/dynamic_mask/vocab_fixture.hpp"

namespace zorvane::runtime {
namespace {

using testing::bytes_of;
using testing::table_of;
using WordMasks = std::vector<std::pair<uint32_t, uint32_t>>;

template <class T>
std::shared_ptr<const T> share(T v) {
  return std::make_shared<const T>(std::move(v));
}

DynamicMaskVocab built(Result<DynamicMaskVocab> r) {
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r.has_value() ? std::move(*r) : DynamicMaskVocab();
}

// Trie of canonical tokens 0, 1, 2, ... with bytes "a", "b", "c", ...
std::shared_ptr<const DynamicMaskTrie> letters_trie(size_t n) {
  testing::CanonicalGroups groups;
  for (size_t i = 0; i < n; ++i) {
    groups.bytes.push_back({static_cast<uint8_t>('a' + i)});
    groups.originals.push_back({});
  }
  return testing::canonical_trie(groups);
}

PackedAliases packed(std::vector<std::optional<PackedDynamicMaskTokenAliases>> entries) {
  return {share(std::move(entries))};
}

TEST(DynamicMaskVocab, DefaultRecord) {
  const DynamicMaskVocab v;
  EXPECT_EQ(v.trie->nodes.size(), 1u);
  EXPECT_EQ(*v.canonical_original_token_offsets, std::vector<uint32_t>{0});
  EXPECT_EQ(*v.canonical_original_word_offsets, std::vector<uint32_t>{0});
  EXPECT_EQ(*v.subtree_original_token_offsets, std::vector<uint32_t>{0});
  EXPECT_EQ(*v.node_token_markers, std::vector<uint64_t>{0});
  ASSERT_TRUE(std::holds_alternative<PackedAliases>(v.token_aliases));
  EXPECT_TRUE(std::get<PackedAliases>(v.token_aliases).entries->empty());
  EXPECT_FALSE(v.initialized);
  EXPECT_EQ(v.canonical_token_count(), 0u);
}

TEST(DynamicMaskVocab, NodeMarkersForOneWordSpanningAndEmptyGroups) {
  const DynamicMaskVocab v = built(DynamicMaskVocab::from_alias_store_with_slices(
      letters_trie(3),
      packed({std::vector<uint32_t>{3, 7, 31}, std::vector<uint32_t>{31, 32}, std::nullopt}),
      std::nullopt));
  // Nodes: root, "a", "b", "c".
  EXPECT_EQ(*v.node_token_markers,
            (std::vector<uint64_t>{0, 0x80000088ull, 0x8000000000000000ull | 2,
                                   0x8000000000000000ull | 3}));
  EXPECT_EQ(*v.full_walk_token_markers, (std::vector<uint64_t>(v.node_token_markers->begin() + 1,
                                                               v.node_token_markers->end())));
  EXPECT_EQ(*v.canonical_original_word_offsets, (std::vector<uint32_t>{0, 1, 3, 3}));
  EXPECT_EQ(*v.canonical_original_word_masks,
            (WordMasks{{0, 0x80000088u}, {0, 0x80000000u}, {1, 0x1u}}));
  EXPECT_EQ(*v.canonical_original_token_offsets, (std::vector<uint32_t>{0, 3, 5, 5}));
  EXPECT_EQ(*v.all_original_token_words, (std::vector<uint32_t>{0x80000088u, 0x1u}));
  EXPECT_EQ(*v.subtree_original_tokens, (std::vector<uint32_t>{3, 7, 31, 31, 32}));
  EXPECT_EQ(std::vector<uint32_t>(v.subtree_original_tokens_of(2).begin(),
                                  v.subtree_original_tokens_of(2).end()),
            (std::vector<uint32_t>{31, 32}));
  EXPECT_TRUE(v.subtree_original_tokens_of(3).empty());
  EXPECT_TRUE(v.initialized);
}

TEST(DynamicMaskVocab, WordMaskBuildersAgreeOnAscendingGroups) {
  const std::vector<uint32_t> offsets{0, 2, 3, 6};
  const std::vector<uint32_t> originals{40, 3, 9, 1, 33, 95};
  const auto general = DynamicMaskVocab::build_canonical_original_word_masks(offsets, originals);
  ASSERT_TRUE(general.has_value());
  // First-touch order: 40 (word 1) before 3 (word 0).
  EXPECT_EQ(*general->first, (std::vector<uint32_t>{0, 2, 3, 6}));
  EXPECT_EQ((WordMasks(general->second->begin(), general->second->begin() + 2)),
            (WordMasks{{1, 0x100u}, {0, 0x8u}}));
  const std::vector<uint32_t> ascending{3, 40, 9, 1, 33, 95};
  const auto a = DynamicMaskVocab::build_canonical_original_word_masks(offsets, ascending);
  const auto b = DynamicMaskVocab::build_canonical_original_word_masks_sorted(offsets, ascending);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a->first, *b->first);
  EXPECT_EQ(*a->second, *b->second);
  // Offsets that reach past the tokens are refused, not read.
  const auto bad = DynamicMaskVocab::build_canonical_original_word_masks({0, 9}, originals);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InternalInvariant);
}

TEST(DynamicMaskVocab, TrieTokenWithoutGroupIsRefused) {
  const auto r = DynamicMaskVocab::from_alias_store_with_slices(
      letters_trie(3), packed({uint32_t{1}, uint32_t{2}}), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InternalInvariant);
}

TEST(DynamicMaskVocab, IdentitySubtreeTokensShareTheGroupLists) {
  auto offsets = share(std::vector<uint32_t>{0, 2, 3, 5});
  auto originals = share(std::vector<uint32_t>{4, 8, 1, 2, 70});
  const DynamicMaskVocab v =
      built(DynamicMaskVocab::from_materialized_flat_ordered(letters_trie(3), offsets, originals));
  EXPECT_EQ(v.subtree_original_token_offsets.get(), offsets.get());
  EXPECT_EQ(v.subtree_original_tokens.get(), originals.get());
  ASSERT_TRUE(std::holds_alternative<FlatAliases>(v.token_aliases));
  EXPECT_EQ(*v.all_original_token_words, (std::vector<uint32_t>{0x116u, 0, 0x40u}));
}

TEST(DynamicMaskVocab, FlatListsAreChecked) {
  struct Case {
    std::vector<uint32_t> offsets;
    size_t originals;
  };
  const Case cases[] = {{{0, 2, 1, 3}, 3}, {{0, 1, 2}, 3}, {{}, 0}, {{1, 3}, 3}};
  for (const Case& c : cases) {
    const auto r = DynamicMaskVocab::from_materialized_flat_ordered(
        letters_trie(0), share(c.offsets), share(std::vector<uint32_t>(c.originals, 0)));
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.offsets);
    EXPECT_EQ(r.error().kind(), ErrorKind::InternalInvariant);
  }
}

// A master slice trie whose root edges carry the given classes, one token
// per class, canonical token i under class classes[i].
Shared<DynamicMaskSliceTrie> master_slice(const std::vector<std::pair<uint32_t, uint16_t>>& tokens,
                                          uint32_t cache_id = kSliceMasterCacheId) {
  std::vector<PartitionedTokenRef> refs;
  std::vector<std::tuple<uint16_t, std::string, uint32_t>> sorted;
  for (const auto& [c, k] : tokens) sorted.emplace_back(k, std::string(1, char('a' + c)), c);
  std::sort(sorted.begin(), sorted.end());
  static std::vector<std::string> keep;  // bytes outlive the call
  keep.clear();
  keep.reserve(sorted.size());
  for (const auto& [k, text, c] : sorted) {
    keep.push_back(text);
    refs.push_back({c, k,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(keep.back().data()),
                                             keep.back().size())});
  }
  auto trie = DynamicMaskTrie::from_partitioned_token_refs(refs);
  EXPECT_TRUE(trie.has_value());
  auto slice = std::make_shared<DynamicMaskSliceTrie>();
  slice->cache_id = cache_id;
  slice->trie = share(std::move(*trie));
  return slice;
}

TEST(DynamicMaskVocab, MasterSliceGivesAdmittedWordsPerLevel) {
  auto store = packed({uint32_t{5}, uint32_t{40}, uint32_t{70}});
  const DynamicMaskVocab v = built(DynamicMaskVocab::from_alias_store_with_slices(
      letters_trie(3), store,
      std::vector<Shared<DynamicMaskSliceTrie>>{
          master_slice({{0, 0x0001}, {1, 0x8002}, {2, 0x0003}})}));
  EXPECT_EQ(v.qlp_master_max_safe_chars, 3u);
  const auto& admitted = *v.qlp_master_admitted_words;
  ASSERT_EQ(admitted.size(), 8u);
  const std::vector<uint32_t> none{0, 0, 0}, flagged{0, 0x100u, 0}, level1{0x20u, 0, 0},
      level12{0x20u, 0x100u, 0}, all{0x20u, 0x100u, 0x40u};
  EXPECT_EQ(admitted[0], none);
  EXPECT_EQ(admitted[1], flagged);
  EXPECT_EQ(admitted[2], level1);
  EXPECT_EQ(admitted[3], level12);
  EXPECT_EQ(admitted[4], level12);
  EXPECT_EQ(admitted[5], level12);
  EXPECT_EQ(admitted[6], all);
  EXPECT_EQ(admitted[7], all);

  // Without a master, or with a master that misses a token or gives one two
  // classes: no admitted words, the other tables unchanged.
  const DynamicMaskVocab plain =
      built(DynamicMaskVocab::from_alias_store_with_slices(letters_trie(3), store, std::nullopt));
  const std::vector<std::vector<Shared<DynamicMaskSliceTrie>>> fallbacks = {
      {master_slice({{0, 1}, {1, 2}, {2, 3}}, 7)},
      {master_slice({{0, 1}, {1, 2}})},
      {master_slice({{0, 1}, {1, 2}, {2, 3}, {2, 4}})},
  };
  for (const auto& slices : fallbacks) {
    const DynamicMaskVocab v2 =
        built(DynamicMaskVocab::from_alias_store_with_slices(letters_trie(3), store, slices));
    EXPECT_TRUE(v2.qlp_master_admitted_words->empty());
    EXPECT_EQ(v2.qlp_master_max_safe_chars, 0u);
    EXPECT_EQ(*v2.canonical_original_word_masks, *plain.canonical_original_word_masks);
    EXPECT_EQ(*v2.node_token_markers, *plain.node_token_markers);
    EXPECT_EQ(*v2.all_original_token_words, *plain.all_original_token_words);
  }
}

// The walk left by a master of radius r (index 2r, plus 1 with the
// whitespace flag): a covered root partition costs its entry op, any other
// its whole subtree (here an empty entry edge and one token edge: 2 ops).
// Partitions: level 1 ("a"), level 3 ("c"), level 2 flagged ("b").
TEST(DynamicMaskVocab, MasterResidualOpsPerRadiusAndWhitespace) {
  DynamicMaskVocab v = built(testing::vocab_from_table(table_of({{0, "a"}, {1, "b"}, {2, "c"}})));
  SliceLeftoverEntry entry;
  entry.cache_id = kSliceMasterCacheId;
  entry.trie = master_slice({{0, 0x0001}, {1, 0x8002}, {2, 0x0003}})->trie;
  ASSERT_TRUE(v.set_qlp_slice_leftovers({entry}).has_value());
  ASSERT_EQ(entry.trie->full_walk_ops.size(), 6u);
  EXPECT_EQ(*v.qlp_master_residual_ops, (std::vector<uint32_t>{6, 5, 5, 4, 4, 4, 3, 3}));

  // Without a master slice, or on a quotiented vocabulary: no table.
  entry.cache_id = 7;
  ASSERT_TRUE(v.set_qlp_slice_leftovers({entry}).has_value());
  EXPECT_TRUE(v.qlp_master_residual_ops->empty());
  entry.cache_id = kSliceMasterCacheId;
  v.grammar_quotiented = true;
  ASSERT_TRUE(v.set_qlp_slice_leftovers({entry}).has_value());
  EXPECT_TRUE(v.qlp_master_residual_ops->empty());
}

void expect_same_tables(const DynamicMaskVocab& a, const DynamicMaskVocab& b) {
  EXPECT_EQ(*a.canonical_original_token_offsets, *b.canonical_original_token_offsets);
  EXPECT_EQ(*a.canonical_original_tokens, *b.canonical_original_tokens);
  EXPECT_EQ(*a.canonical_original_word_offsets, *b.canonical_original_word_offsets);
  EXPECT_EQ(*a.canonical_original_word_masks, *b.canonical_original_word_masks);
  EXPECT_EQ(*a.node_token_markers, *b.node_token_markers);
  EXPECT_EQ(*a.full_walk_token_markers, *b.full_walk_token_markers);
  EXPECT_EQ(*a.subtree_original_token_offsets, *b.subtree_original_token_offsets);
  EXPECT_EQ(*a.subtree_original_tokens, *b.subtree_original_tokens);
  EXPECT_EQ(*a.all_original_token_words, *b.all_original_token_words);
}

TEST(DynamicMaskVocab, OrderedConstructorIsTheSameInParallel) {
  for (const size_t n : {size_t{4095}, size_t{4096}}) {
    auto lists = std::make_shared<std::vector<std::vector<uint32_t>>>(3);
    for (uint32_t t = 0; t < n; ++t) (*lists)[t % 3].push_back(t);
    auto build = [&] {
      auto copy = std::make_shared<std::vector<std::vector<uint32_t>>>(*lists);
      return built(DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
          letters_trie(3), copy, nullptr));
    };
    const DynamicMaskVocab parallel = tbb::task_arena(4).execute(build);
    const DynamicMaskVocab serial = tbb::task_arena(1).execute(build);
    expect_same_tables(parallel, serial);
    // The main constructor over the same groups gives the same tables.
    const DynamicMaskVocab main = built(DynamicMaskVocab::from_alias_store_with_slices(
        letters_trie(3), OrderedAliases{lists}, std::nullopt));
    expect_same_tables(parallel, main);
  }
}

TEST(DynamicMaskVocab, InPlaceConcatenationOfLargeFirstGroup) {
  auto lists = std::make_shared<std::vector<std::vector<uint32_t>>>(2);
  (*lists)[0].reserve(5000);
  for (uint32_t t = 0; t < 4096; ++t) (*lists)[0].push_back(t);
  (*lists)[1] = {5000, 5001};
  const DynamicMaskVocab v = built(DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
      letters_trie(2), std::move(lists), nullptr));
  ASSERT_TRUE(std::holds_alternative<FlatAliases>(v.token_aliases));
  EXPECT_EQ(*v.canonical_original_token_offsets, (std::vector<uint32_t>{0, 4096, 4098}));
  EXPECT_EQ(v.canonical_original_tokens->back(), 5001u);
}

TEST(DynamicMaskVocab, PendingSourceIsBuiltOnceOnFirstUse) {
  const auto table = table_of({{0, "ab"}, {1, "a"}, {2, "b"}, {3, "a"}});
  const auto groups = testing::canonical_groups(table);
  std::vector<vocab::PrefixTreeEntryView> entries;
  for (size_t c = 0; c < groups.bytes.size(); ++c) entries.push_back({c, groups.bytes[c]});
  auto tree = std::make_shared<const vocab::VocabPrefixTree>(
      vocab::VocabPrefixTree::build_presorted(entries));
  DynamicMaskVocab v = DynamicMaskVocab::from_pending_source(
      {tree, share(std::vector<std::vector<uint32_t>>(groups.originals))});
  EXPECT_FALSE(v.initialized);
  auto first = v.materialize_pending_source();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  EXPECT_TRUE(v.initialized);
  EXPECT_FALSE(v.pending_source.has_value());
  auto second = v.materialize_pending_source();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  const DynamicMaskVocab direct = built(testing::vocab_from_table(table));
  expect_same_tables(v, direct);
  EXPECT_EQ(*v.trie, *direct.trie);
  EXPECT_TRUE(v.matches_token_bytes_exact(table));
}

TEST(DynamicMaskVocab, SliceLeftoversAndInheritance) {
  DynamicMaskVocab v = built(testing::vocab_from_table(table_of({{0, "a"}, {1, "b"}, {2, "c"}})));
  SliceLeftoverEntry entry;
  entry.cache_id = 3;
  auto dfa = std::make_shared<VocabPartitionDfa>();
  dfa->class_count = 2;
  dfa->byte_to_class['b'] = 1;
  dfa->transitions = {1, 2, 1, 1, 2, 2};  // state 0: class 0 -> 1, class 1 -> 2
  dfa->accepting = {false, true, false};
  dfa->can_reach_accepting = {true, true, false};
  entry.dfa = dfa;
  entry.trie = letters_trie(2);  // tokens "a", "b": canonical 0 and 1
  entry.slice_original_token_words = share(std::vector<uint32_t>{0x3});
  ASSERT_TRUE(v.set_qlp_slice_leftovers({entry}).has_value());
  ASSERT_EQ(v.qlp_slice_leftovers->size(), 1u);
  const DynamicMaskSliceTrie& slice = *(*v.qlp_slice_leftovers)[0];
  EXPECT_EQ(*slice.full_walk_token_markers, (std::vector<uint64_t>{0x1, 0x2}));
  EXPECT_EQ(*slice.subtree_original_tokens, (std::vector<uint32_t>{0, 1}));
  U8Set expected = U8Set::full();
  expected.remove('b');
  EXPECT_EQ(slice.first_bytes(), expected);

  DynamicMaskVocab other = built(testing::vocab_from_table(table_of({{0, "a"}})));
  other.qlp_master_residual_ops = share(std::vector<uint32_t>{1, 2, 3});
  other.qlp_master_max_safe_chars = 4;
  v.inherit_qlp_vocab_acceleration_without_master_from(other);
  EXPECT_TRUE(v.qlp_master_residual_ops->empty());
  EXPECT_EQ(v.qlp_master_max_safe_chars, 4u);
  EXPECT_TRUE(v.qlp_slice_leftovers->empty());
}

TEST(DynamicMaskVocab, ExactMatchInByteAliasMode) {
  const auto table = table_of({{5, "x"}, {9, "x"}, {2, "y"}, {7, "xy"}});
  const DynamicMaskVocab v = built(testing::vocab_from_table(table));
  EXPECT_EQ(v.canonical_token_count(), 3u);
  EXPECT_EQ(*v.canonical_original_tokens, (std::vector<uint32_t>{5, 9, 7, 2}));
  EXPECT_TRUE(v.matches_token_bytes_exact(table));
  auto changed = table;
  changed[9] = bytes_of("z");
  EXPECT_FALSE(v.matches_token_bytes_exact(changed));
  auto extra = table;
  extra[11] = bytes_of("q");
  EXPECT_FALSE(v.matches_token_bytes_exact(extra));
  auto missing = table;
  missing.erase(2);
  missing[3] = bytes_of("y");
  EXPECT_FALSE(v.matches_token_bytes_exact(missing));
  // A group listing 9 before 5 does not match.
  const DynamicMaskVocab swapped = built(DynamicMaskVocab::from_alias_store_with_slices(
      v.trie, packed({std::vector<uint32_t>{9, 5}, uint32_t{7}, uint32_t{2}}), std::nullopt));
  EXPECT_FALSE(swapped.matches_token_bytes_exact(table));
}

TEST(DynamicMaskVocab, ExactMatchInQuotientMode) {
  // Canonical 0 stands for tokens 4 and 6 (bytes differ), canonical 1 for 5.
  DynamicMaskVocab v = built(DynamicMaskVocab::from_alias_store_with_slices(
      letters_trie(2), packed({std::vector<uint32_t>{4, 6}, uint32_t{5}}), std::nullopt));
  v.grammar_quotiented = true;
  EXPECT_TRUE(v.matches_token_bytes_exact(table_of({{4, "a"}, {6, "zz"}, {5, "b"}})));
  EXPECT_FALSE(v.matches_token_bytes_exact(table_of({{4, "zz"}, {6, "a"}, {5, "b"}})));
  EXPECT_FALSE(v.matches_token_bytes_exact(table_of({{4, "a"}, {7, "zz"}, {5, "b"}})));
}

TEST(DynamicMaskVocab, RestoreRootLayoutNeedsOneClassPerRootSubtree) {
  auto classify = [](std::span<const uint8_t> b) -> uint8_t { return b[0] < 'm' ? 1 : 2; };
  const auto uniform = table_of({{0, "ab"}, {1, "ac"}, {2, "x\xff"}});
  DynamicMaskVocab v = built(testing::vocab_from_table(uniform));
  const auto before = v.trie;
  v.restore_root_layout_metadata_from_token_bytes(uniform, classify);
  EXPECT_EQ(v.trie->root_layout_classes, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(v.trie->root_layout_all_valid_utf8, (std::vector<bool>{true, false}));
  EXPECT_TRUE(before->root_layout_classes.empty());  // copy on write

  auto mixed_classify = [](std::span<const uint8_t> b) -> uint8_t { return b.back() == 'b' ? 1 : 2; };
  DynamicMaskVocab w = built(testing::vocab_from_table(uniform));
  w.restore_root_layout_metadata_from_token_bytes(uniform, mixed_classify);
  EXPECT_TRUE(w.trie->root_layout_classes.empty());
}

}  // namespace
}  // namespace zorvane::runtime
