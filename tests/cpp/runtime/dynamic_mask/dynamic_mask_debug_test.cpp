// Debug forms: type name, then fields in declared order; variants by name.
#include "zorvane/runtime/dynamic_mask/dynamic_mask_debug.hpp"

#include <gtest/gtest.h>

namespace zorvane::runtime {
namespace {

TEST(DynamicMaskDebug, KeysPayloadsAndStores) {
  EXPECT_EQ(debug(DynamicMaskLexerStateKey{ExactLexerKey{3}}), "Exact(3)");
  EXPECT_EQ(debug(DynamicMaskLexerStateKey{RecursiveExactLexerKey{4}}), "RecursiveExact(4)");
  EXPECT_EQ(debug(DynamicMaskLexerStateKey{MaskProjectionLexerKey{1, true}}),
            "MaskProjection { state: 1, initial: true }");
  EXPECT_EQ(debug(DynamicMaskLexerStateKey{TerminalObservationLexerKey{2, 5, false}}),
            "TerminalObservation { terminal: 2, class: 5, initial: false }");
  EXPECT_EQ(debug(DynamicMaskCachePayload{ProbationPayload{}}), "Probation");
  EXPECT_EQ(debug(DynamicMaskCachePayload{SparseZeroPayload{{{1, 5}}}}), "SparseZero([(1, 5)])");
  EXPECT_EQ(debug(DynamicMaskCachePayload{
                DensePayload{std::make_shared<const std::vector<uint32_t>>(2, 7)}}),
            "Dense([7, 7])");
  const std::vector<std::optional<PackedDynamicMaskTokenAliases>> packed = {
      uint32_t{3}, std::nullopt, std::vector<uint32_t>{1, 2}};
  EXPECT_EQ(debug(DynamicMaskAliasStore{PackedAliases{
                std::make_shared<const std::vector<std::optional<PackedDynamicMaskTokenAliases>>>(
                    packed)}}),
            "Packed([Some(Single(3)), None, Some(Many([1, 2]))])");
  DynamicMaskCacheEntry entry{9, {{ExactLexerKey{1}, {{{2}, {{3, {4}}}}}}}, nullptr};
  EXPECT_EQ(debug(entry), "DynamicMaskCacheEntry { hash: 9, state: [(Exact(1), [([2], [(3, [4])])])], mask: None }");
}

TEST(DynamicMaskDebug, DefaultRecordInDeclaredOrder) {
  const std::string text = debug(DynamicMaskVocab());
  EXPECT_EQ(text.rfind("DynamicMaskVocab { trie: DynamicMaskTrie { nodes: [DynamicMaskTrieNode { "
                       "token_id: None, first_child: 0",
                       0),
            0u);
  EXPECT_NE(text.find("token_aliases: Packed([]), canonical_original_token_offsets: [0], "),
            std::string::npos);
  EXPECT_NE(text.find("mask_cache: Mutex { data: DynamicMaskCache { entry_cap: None, entries: [], "
                      "by_hash: {}, next_slot: 0, values: MaskValueIndex { len: 0 } } }"),
            std::string::npos);
  EXPECT_NE(text.find("runtime_projected_terminal_quotients: OnceCell(<uninit>)"), std::string::npos);
  EXPECT_TRUE(text.ends_with("virtual_unit_repeat_projection: None, "
                             "virtual_repeat_intersection_projections: [], "
                             "virtual_residual_projections: [] }"));
}

}  // namespace
}  // namespace zorvane::runtime
