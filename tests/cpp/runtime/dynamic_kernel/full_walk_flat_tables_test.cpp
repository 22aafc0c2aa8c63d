// The configuration walk's flat tables: cells and terminal codes read from
// the rows, and unions of lexer states found only among the states the
// vocabulary's source subsets already name.
#include <gtest/gtest.h>

#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_flat_tables.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

using lexer::DFA;
using lexer::Tokenizer;

BitSet bits(std::initializer_list<uint32_t> members) {
  const std::vector<uint32_t> v(members);
  return BitSet::from_sparse_u32(2, v);
}

// 0 -a-> 1 (matches 0, can go on), 0 -b-> 2, 1 -a-> 1, 2 -c-> 3 (matches 0
// and 1), 3 -x-> 0; state 4 stands for the states {1, 2} of a source lexer.
Tokenizer small_tokenizer() {
  DFA dfa = DFA::new_(5);
  dfa.ensure_group_capacity(2);
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(0, 'b', 2);
  dfa.add_transition(1, 'a', 1);
  dfa.add_transition(2, 'c', 3);
  dfa.add_transition(3, 'x', 0);
  dfa.overwrite_state_metadata(0, bits({}), bits({0, 1}));
  dfa.overwrite_state_metadata(1, bits({0}), bits({0}));
  dfa.overwrite_state_metadata(2, bits({}), bits({1}));
  dfa.overwrite_state_metadata(3, bits({0, 1}), bits({}));
  dfa.overwrite_state_metadata(4, bits({}), bits({0, 1}));
  return Tokenizer::from_parts(std::move(dfa), 2, nullptr);
}

template <class Rows>
void expect_table_answers(const DynamicMaskVocab& vocab) {
  const Tokenizer& tok = *vocab.mask_tokenizer;
  const FastTokenizerTransitions record =
      sizeof(typename Rows::entry_type) == 2
          ? FastTokenizerTransitions(flat16_for(tok, full_walk_finalizer_metadata(tok)))
          : FastTokenizerTransitions(flat32_for(tok, full_walk_finalizer_metadata(tok)));
  const auto view = Rows::from_record(record);
  ASSERT_TRUE(view);
  FullWalkFlatConfigTable<Rows> table(view->first, view->second, tok, vocab, 0);
  EXPECT_EQ(table.cell(0, 'a'), (FullWalkCell{1, true}));
  EXPECT_EQ(table.cell(0, 'b'), (FullWalkCell{2, false}));
  EXPECT_EQ(table.cell(3, 'x'), (FullWalkCell{0, false}));  // state 0 is no dead entry
  EXPECT_EQ(table.cell(2, 'a').target, kNoCellTarget);
  EXPECT_EQ(table.finalizer_code(1), 0u);
  EXPECT_EQ(table.finalizer_code(3), kManyFinalizers);
  EXPECT_EQ(table.matched_terminals(3), (SmallTerminals{0, 1}));
  EXPECT_EQ(table.matched_terminals(1), (SmallTerminals{0}));
  EXPECT_TRUE(table.matched_terminals(0).empty());
  EXPECT_TRUE(table.single_finalizer_continues(1));
  EXPECT_FALSE(table.single_finalizer_continues(3));
  EXPECT_TRUE(table.future_contains(2, 1));
  EXPECT_FALSE(table.future_contains(2, 0));
  EXPECT_FALSE(table.future_contains(2, 99));
  EXPECT_FALSE(table.future_intersects(2, BitSet(2)));
  EXPECT_TRUE(table.future_intersects(0, bits({1})));
  // Unions: only where a state already stands for the united subsets.
  const struct {
    std::vector<uint32_t> states;
    std::optional<uint32_t> want;
  } unions[] = {
      {{1, 2}, 4}, {{2, 1}, 4}, {{1, 2, 2}, 4}, {{1, 3}, std::nullopt}, {{1, 9}, std::nullopt}, {{}, std::nullopt},
  };
  for (const auto& u : unions) EXPECT_EQ(table.merge_states(u.states), u.want) << u.states.size();
  EXPECT_FALSE(table.direct_prune_coordinates(1, 0).has_value());
  EXPECT_FALSE(table.small_future_terminals(1).has_value());
}

TEST(FullWalkFlatTables, AnswersFromRowsAndSourceSubsets) {
  DynamicMaskVocab vocab;
  vocab.set_mask_tokenizer_quotient(small_tokenizer(), {});
  // Source subsets of the five states: 4 = {1, 2} united.
  vocab.set_mask_tokenizer_source_subsets({{0}, {1}, {2}, {3}, {1, 2}});
  expect_table_answers<full_walk_dense::FullWalkFlat16>(vocab);
  expect_table_answers<full_walk_dense::FullWalkFlat32>(vocab);
  // Without source subsets no union exists.
  DynamicMaskVocab bare;
  bare.set_mask_tokenizer_quotient(small_tokenizer(), {});
  const Tokenizer& tok = *bare.mask_tokenizer;
  const FastTokenizerTransitions record(flat16_for(tok, full_walk_finalizer_metadata(tok)));
  const auto view = full_walk_dense::FullWalkFlat16::from_record(record);
  ASSERT_TRUE(view);
  FullWalkFlat16 table(view->first, view->second, tok, bare, 0);
  const uint32_t pair[] = {1, 2};
  EXPECT_FALSE(table.merge_states(pair).has_value());
}

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel
