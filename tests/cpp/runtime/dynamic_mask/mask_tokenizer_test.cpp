// The mask tokenizer: flat transition tables, state projections, source
// subsets and the scoped virtual state interner.
#include <gtest/gtest.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/runtime/dynamic_mask/recursive_virtual_tokenizer_states.hpp"

namespace zorvane::runtime {
namespace {

using lexer::BitSet;
using lexer::DFA;
using lexer::Tokenizer;

BitSet bits(std::initializer_list<uint32_t> members) {
  const std::vector<uint32_t> v(members);
  return BitSet::from_sparse_u32(2, v);
}

// 0 -a-> 1 (matches 0, can go on), 0 -b-> 2, 1 -a-> 1, 2 -c-> 3 (matches 0 and 1).
Tokenizer small_tokenizer(bool with_epsilon = false) {
  DFA dfa = DFA::new_(4);
  dfa.ensure_group_capacity(2);
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(0, 'b', 2);
  dfa.add_transition(1, 'a', 1);
  dfa.add_transition(2, 'c', 3);
  dfa.overwrite_state_metadata(0, bits({}), bits({0, 1}));
  dfa.overwrite_state_metadata(1, bits({0}), bits({0}));
  dfa.overwrite_state_metadata(2, bits({}), bits({1}));
  dfa.overwrite_state_metadata(3, bits({0, 1}), bits({}));
  if (with_epsilon) dfa.add_epsilon_transition(0, 2);
  return Tokenizer::from_parts(std::move(dfa), 2, nullptr);
}

TEST(MaskTokenizer, FlatTableMarksFinalizingTargets) {
  const Tokenizer t = small_tokenizer();
  const auto table = DynamicMaskVocab::build_full_walk_fast_transitions(t);
  ASSERT_TRUE(table.has_value());
  ASSERT_TRUE(table->is_flat16());
  const auto& flat = std::get<Flat16Transitions>(table->repr());
  const auto& rows = *flat.transitions;
  EXPECT_EQ(rows.size(), 4u * 256);
  EXPECT_EQ(rows[0 * 256 + 'a'], 0x8001u);
  EXPECT_EQ(rows[0 * 256 + 'b'], 2u);
  EXPECT_EQ(rows[2 * 256 + 'c'], 0x8003u);
  EXPECT_EQ(rows[2 * 256 + 'a'], 0xFFFFu);
  EXPECT_EQ(*flat.finalizer_code, (std::vector<uint32_t>{kNoFinalizer, 0, kNoFinalizer, kManyFinalizers}));
  EXPECT_EQ(*flat.single_finalizer_continues, (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(table->transition(t, 0, 'a'), 1u);
  EXPECT_EQ(table->transition(t, 2, 'a'), 0xFFFFFFFFu);
  EXPECT_EQ(table->transition(t, 9, 'a'), 0xFFFFFFFFu);  // past the table: the tokenizer
  EXPECT_EQ(table->state_count(), 4u);

  EXPECT_FALSE(DynamicMaskVocab::build_full_walk_fast_transitions(small_tokenizer(true)).has_value());
  EXPECT_EQ(full_walk_table_kind(32767), FullWalkTableKind::Flat16);
  EXPECT_EQ(full_walk_table_kind(32768), FullWalkTableKind::Flat32);
  EXPECT_EQ(full_walk_table_kind(65536), FullWalkTableKind::Flat32);
  EXPECT_EQ(full_walk_table_kind(65537), FullWalkTableKind::None);

  const auto wide = flat32_for(t, full_walk_finalizer_metadata(t));
  EXPECT_EQ((*wide.transitions)[0 * 256 + 'a'], 0x80000001u);
  EXPECT_EQ((*wide.transitions)[1 * 256 + 'b'], 0xFFFFFFFFu);
}

TEST(MaskTokenizer, QuotientInstallAndIdentityProjection) {
  DynamicMaskVocab v;
  EXPECT_EQ(v.mask_projection_state(12345), 12345u);
  EXPECT_FALSE(v.mask_tokenizer_quotient_for_transfer().has_value());
  v.set_mask_tokenizer_quotient(small_tokenizer(), {0, 1, 1, 2, 3, 3, 0, 1, 2, 3});
  EXPECT_EQ(v.mask_projection_state(3), 2u);
  EXPECT_EQ(v.mask_projection_state(9), 3u);
  EXPECT_EQ(v.mask_projection_state(10), 10u);
  EXPECT_EQ(v.mask_runtime_state(3), 2u);
  ASSERT_TRUE(v.mask_tokenizer_fast_transitions.has_value());
  const auto transfer = v.mask_tokenizer_quotient_for_transfer();
  ASSERT_TRUE(transfer.has_value());
  EXPECT_EQ(transfer->second.size(), 10u);
  EXPECT_EQ(transfer->first.num_states(), 4u);

  // A copy duplicates the table wrapper and shares its rows.
  const DynamicMaskVocab copy = v;
  EXPECT_EQ(std::get<Flat16Transitions>(copy.mask_tokenizer_fast_transitions->repr()).transitions.get(),
            std::get<Flat16Transitions>(v.mask_tokenizer_fast_transitions->repr()).transitions.get());

  v.virtual_unit_repeat_projection = VirtualZeroMinUnitRepeatMaskProjection{};
  EXPECT_FALSE(v.mask_tokenizer_quotient_for_transfer().has_value());
}

TEST(MaskTokenizer, UnitRepeatProjectionArithmetic) {
  DynamicMaskVocab v;
  VirtualZeroMinUnitRepeatMaskProjection p;
  p.full_physical_state_count = 100;
  p.full_min = 3;
  p.full_max = 10;
  p.lower_start = 2;
  p.deep_lower_state = 7;
  p.lower_offset = 20;
  p.upper_start = 5;
  p.interior_state = 9;
  p.upper_offset = 30;
  v.virtual_unit_repeat_projection = p;
  const std::pair<uint32_t, uint32_t> cases[] = {{99, 99}, {100, 7}, {101, 20}, {102, 9},
                                                 {104, 30}, {109, 35}};
  for (const auto& [state, mask] : cases) EXPECT_EQ(v.mask_projection_state(state), mask) << state;
  try {
    (void)v.mask_projection_state(110);
    ADD_FAILURE() << "state 110 projected";
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "exact arithmetic tokenizer state 110 has no owning finite-mask projection");
  }
}

TEST(MaskTokenizer, SourceSubsetsAndUnions) {
  DynamicMaskVocab v;
  v.set_mask_tokenizer_quotient(small_tokenizer(), {});
  v.set_mask_tokenizer_source_subsets({{0}, {1, 4}, {2}, {1, 2, 4}});
  const std::vector<uint32_t> pair{1, 2};
  EXPECT_EQ(v.mask_projection_state_for_projection_states(pair), 3u);
  const std::vector<uint32_t> single{2};
  EXPECT_EQ(v.mask_projection_state_for_projection_states(single), 2u);
  const std::vector<uint32_t> unknown_union{0, 2};
  EXPECT_EQ(v.mask_projection_state_for_projection_states(unknown_union), std::nullopt);
  const std::vector<uint32_t> past_end{4};
  EXPECT_EQ(v.mask_projection_state_for_projection_states(past_end), std::nullopt);
  EXPECT_EQ(v.mask_projection_state_for_projection_states({}), std::nullopt);

  // Source states close under epsilon in the given tokenizer.
  const Tokenizer eps = small_tokenizer(true);
  v.set_mask_tokenizer_source_subsets({{0, 2}, {1}, {2}, {3}});
  const std::vector<uint32_t> start{0};
  EXPECT_EQ(v.mask_runtime_state_for_source_states(eps, start), 0u);
  const std::vector<uint32_t> two{1, 3};
  EXPECT_EQ(v.mask_runtime_state_for_source_states(eps, two), std::nullopt);

  // One entry too few empties both fields.
  v.set_mask_tokenizer_source_subsets({{0}, {1}, {2}});
  EXPECT_TRUE(v.mask_state_source_subsets->empty());
  EXPECT_TRUE(v.mask_source_subset_to_state->empty());
  EXPECT_EQ(v.mask_runtime_state_for_source_states(eps, start), std::nullopt);
}

TEST(MaskTokenizer, PrepareForWalking) {
  DynamicMaskVocab plain;
  plain.prepare_mask_execution(small_tokenizer(), 8);
  ASSERT_TRUE(plain.mask_tokenizer_fast_transitions.has_value());
  EXPECT_EQ(plain.mask_tokenizer_fast_transitions->state_count(), 4u);
  EXPECT_FALSE(plain.mask_determinized_tokenizer);

  // An epsilon tokenizer needs the horizon determinisation, which answers
  // nothing yet: the vocabulary stays as it was.
  DynamicMaskVocab eps;
  eps.prepare_mask_execution(small_tokenizer(true), 8);
  EXPECT_FALSE(eps.mask_tokenizer_fast_transitions.has_value());
  EXPECT_FALSE(eps.mask_tokenizer);
}

TEST(MaskTokenizer, ObservationClassesSortedOnePerTerminal) {
  DynamicMaskVocab v;
  auto list = [](uint32_t x) { return std::make_shared<const std::vector<uint32_t>>(1, x); };
  v.set_terminal_observation_classes({{5, list(1)}, {2, list(2)}, {5, list(3)}, {0, list(4)}});
  std::vector<uint32_t> terminals;
  for (const auto& [t, classes] : *v.terminal_observation_classes) terminals.push_back(t);
  EXPECT_EQ(terminals, (std::vector<uint32_t>{0, 2, 5}));
}

TEST(MaskTokenizer, InheritedLexerDataSharesTheQuotientCache) {
  DynamicMaskVocab source;
  source.set_mask_tokenizer_quotient(small_tokenizer(), {0, 1, 2, 3});
  source.virtual_unit_repeat_projection = VirtualZeroMinUnitRepeatMaskProjection{};
  DynamicMaskVocab target;
  const auto own_cache = target.mask_cache;
  target.inherit_dynamic_lexer_metadata_from(source);
  EXPECT_EQ(target.mask_tokenizer.get(), source.mask_tokenizer.get());
  EXPECT_EQ(target.full_to_mask_state.get(), source.full_to_mask_state.get());
  EXPECT_EQ(target.runtime_projected_terminal_quotient_cache.get(),
            source.runtime_projected_terminal_quotient_cache.get());
  EXPECT_TRUE(target.mask_tokenizer_fast_transitions.has_value());
  EXPECT_TRUE(target.virtual_unit_repeat_projection.has_value());
  EXPECT_EQ(target.mask_cache.get(), own_cache.get());  // other fields stay its own
}

TEST(RecursiveVirtualTokenizerStates, InternsPairsAboveTheBase) {
  RecursiveVirtualTokenizerStates states;
  EXPECT_EQ(states.scoped_state(1000, 2, 5), 1000u);
  EXPECT_EQ(states.scoped_state(0, 2, 6), 1001u);
  EXPECT_EQ(states.scoped_state(0, 2, 5), 1000u);
  EXPECT_EQ(states.local_state(1001), (std::pair<uint32_t, uint32_t>(2, 6)));
  EXPECT_EQ(states.local_state(999), std::nullopt);
  EXPECT_EQ(states.scoped_state(0, size_t{1} << 32, 1), std::nullopt);
  EXPECT_EQ(states.scoped_state(0x80000000u, 3, 3), std::nullopt);  // 2^31 ids used up
  EXPECT_EQ(states.scoped_state(0, 3, 3), std::nullopt);            // and stays so
  EXPECT_EQ(states.scoped_state(0, 2, 6), 1001u);                   // known pairs still answer
}

}  // namespace
}  // namespace zorvane::runtime
