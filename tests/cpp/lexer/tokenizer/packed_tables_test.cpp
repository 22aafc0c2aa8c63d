// Packed integer arrays, packed transition rows and metadata, and a
// tokenizer whose states live in them.
#include <gtest/gtest.h>

#include "tokenizer_test_support.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/packed_tables.hpp"

namespace zorvane::lexer {
namespace {

using testing::build_dfa;
using testing::StateSpec;

ArtifactBacking buffer(std::vector<uint8_t> b) { return std::make_shared<const std::vector<uint8_t>>(std::move(b)); }

TEST(PackedArrays, BackedViewsReadOnlyInsideTheirBuffer) {
  // start 3, two 16-bit elements: element 1 is bytes 5 and 6.
  const std::vector<uint8_t> bytes{9, 9, 9, 0x34, 0x12, 0x78, 0x56};
  auto full = PackedUints::backed(2, {buffer(bytes), 3, 2});
  EXPECT_EQ(full.get(0), 0x1234u);
  EXPECT_EQ(full.get(1), 0x5678u);
  EXPECT_TRUE(full.all_lt(0x5679));
  EXPECT_FALSE(full.all_lt(0x5678));
  auto short_buf = PackedUints::backed(2, {buffer({9, 9, 9, 0x34, 0x12, 0x78}), 3, 2});
  EXPECT_EQ(short_buf.get(0), 0x1234u);
  EXPECT_EQ(short_buf.get(1), std::nullopt);
  // The extent runs one byte past the buffer: false whatever the elements.
  EXPECT_FALSE(short_buf.all_lt(0xFFFFFFFF));
  EXPECT_EQ(short_buf.le_bytes(), std::nullopt);
  // An offset that overflows is absent, never a wild read.
  auto huge = PackedUints::backed(4, {buffer(bytes), SIZE_MAX - 1, 2});
  EXPECT_EQ(huge.get(0), std::nullopt);
  EXPECT_FALSE(huge.all_lt(1));
}

TEST(PackedArrays, EveryVariantStopsAtItsLength) {
  auto buf = buffer({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4});
  const std::vector<PackedUints> arrays = {
      PackedUints::owned_u8({1, 2}),          PackedUints::owned_u16({1, 2}),
      PackedUints::owned_u32({1, 2}),         PackedUints::backed(1, {buf, 0, 2}),
      PackedUints::backed(2, {buf, 0, 2}),    PackedUints::backed(4, {buf, 0, 2}),
  };
  for (const auto& a : arrays) {
    SCOPED_TRACE(a.debug());
    EXPECT_EQ(a.size(), 2u);
    EXPECT_TRUE(a.get(1).has_value());
    EXPECT_EQ(a.get(2), std::nullopt);  // the buffer holds more bytes
    EXPECT_FALSE(a.all_lt(0));
  }
  EXPECT_TRUE(PackedUints::owned_u16({}).all_lt(0));
  EXPECT_TRUE(PackedUints::backed(4, {buf, 13, 0}).all_lt(0));
  EXPECT_EQ(PackedUints::owned_u16({7, 8}).debug(), "U16([7, 8])");
  EXPECT_EQ(PackedUints::backed(2, {buf, 3, 2}).debug(), "BackedU16 { backing: [13 bytes], start: 3, len: 2 }");
}

TEST(PackedArrays, RowIdWidthFollowsTheRowCount) {
  const std::pair<size_t, PackedUints::Kind> cases[] = {
      {256, PackedUints::Kind::U8},
      {257, PackedUints::Kind::U16},
      {65536, PackedUints::Kind::U16},
      {65537, PackedUints::Kind::U32},
  };
  for (auto [rows, kind] : cases) {
    auto ids = packed_row_ids_from_u32({0, static_cast<uint32_t>(rows - 1)}, rows);
    EXPECT_EQ(ids.kind(), kind) << rows;
    EXPECT_EQ(ids.get(1), rows - 1) << rows;
  }
}

TEST(PackedArrays, I16ValuesAndSharedStorage) {
  auto v = PackedI16Values::backed({buffer({0x00, 0x80, 0xFF, 0x7F}), 0, 2});
  EXPECT_EQ(v.get(0), -32768);
  EXPECT_EQ(v.get(1), 32767);
  EXPECT_EQ(v.get(2), std::nullopt);
  ASSERT_TRUE(v.backed_le_bytes());
  EXPECT_EQ(v.backed_le_bytes()->size(), 4u);
  EXPECT_EQ(PackedI16Values::owned({1}).backed_le_bytes(), std::nullopt);
  auto empty = PackedI16Values::backed({buffer({}), 0, 0}).backed_le_bytes();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A copy keeps the storage alive after the first value goes.
  std::optional<PackedUints> first = PackedUints::backed(1, {buffer({5, 6}), 1, 1});
  PackedUints copy = *first;
  first.reset();
  EXPECT_EQ(copy.get(0), 6u);
}

PackedRuntimeTransitions rows_of(std::vector<uint32_t> offsets, std::vector<uint8_t> bytes, std::vector<uint32_t> targets) {
  PackedRuntimeTransitions p;
  p.byte_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(offsets));
  p.bytes = PackedRuntimeBytes::owned(std::move(bytes));
  p.targets = PackedUints::owned_u32(std::move(targets));
  return p;
}

TEST(PackedTransitions, ContiguousRunsIndexAndOtherRowsBisect) {
  // Row 0 empty, row 1 three bytes.
  auto small = rows_of({0, 0, 3}, {'a', 'c', 'e'}, {1, 2, 3});
  EXPECT_EQ(small.row_count(), 2u);
  EXPECT_EQ(small.lookup(0, 'a'), std::nullopt);
  EXPECT_EQ(small.lookup(1, 'c'), 2u);
  EXPECT_EQ(small.lookup(1, 'd'), std::nullopt);
  EXPECT_EQ(small.lookup(2, 'a'), std::nullopt);
  // 32 contiguous bytes (indexed), 31 contiguous and 32 with a gap
  // (searched): every byte answers its own position.
  auto run = [](uint8_t first, int n, int gap_at) {
    std::vector<uint8_t> b;
    std::vector<uint32_t> t;
    for (int i = 0, v = first; i < n; ++i, ++v) {
      if (i == gap_at) ++v;
      b.push_back(static_cast<uint8_t>(v));
      t.push_back(static_cast<uint32_t>(v) * 10);
    }
    return rows_of({0, static_cast<uint32_t>(n)}, b, t);
  };
  for (auto [n, gap] : {std::pair{32, -1}, {31, -1}, {32, 5}}) {
    auto p = run(65, n, gap);
    for (int b = 0; b < 256; ++b) {
      const auto bytes = p.bytes.slice();
      const bool present = std::find(bytes.begin(), bytes.end(), b) != bytes.end();
      EXPECT_EQ(p.lookup(0, static_cast<uint8_t>(b)), present ? std::optional<uint32_t>(b * 10) : std::nullopt)
          << n << " " << gap << " " << b;
    }
  }
  EXPECT_EQ(run(65, 32, -1).lookup(0, 80), 800u);
  // A row running past its targets answers nothing.
  auto broken = rows_of({0, 3}, {'a', 'b', 'c'}, {1, 2});
  EXPECT_EQ(broken.lookup(0, 'a'), std::nullopt);
}

std::shared_ptr<PackedTokenizerMetadata> metadata_of(uint32_t g, std::vector<std::vector<uint32_t>> fin_rows,
                                                     std::vector<uint32_t> fin_ids,
                                                     std::vector<std::vector<uint32_t>> fut_rows,
                                                     std::vector<uint32_t> fut_ids, std::vector<uint32_t> eps_states,
                                                     std::vector<uint32_t> eps_offsets, std::vector<uint32_t> eps_targets) {
  auto m = std::make_shared<PackedTokenizerMetadata>();
  m->state_count = static_cast<uint32_t>(fin_ids.size());
  auto fr = std::make_shared<std::vector<BitSet>>();
  for (const auto& r : fin_rows) fr->push_back(BitSet::from_sparse_u32(g, r));
  auto ur = std::make_shared<std::vector<BitSet>>();
  for (const auto& r : fut_rows) ur->push_back(BitSet::from_sparse_u32(g, r));
  m->finalizer_rows = fr;
  m->finalizer_lists = std::make_shared<const std::vector<std::vector<uint32_t>>>(fin_rows);
  m->future_rows = ur;
  m->finalizer_row_ids = packed_row_ids_from_u32(std::move(fin_ids), fin_rows.size());
  m->future_row_ids = packed_row_ids_from_u32(std::move(fut_ids), fut_rows.size());
  m->epsilon_states = std::make_shared<const std::vector<uint32_t>>(std::move(eps_states));
  m->epsilon_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(eps_offsets));
  m->epsilon_target_values = std::make_shared<const std::vector<uint32_t>>(std::move(eps_targets));
  return m;
}

TEST(PackedMetadata, LookupsAndRebasing) {
  // States 0..2; state 0 -> eps {1, 2}; state 1 listed with an empty range.
  auto m = metadata_of(10, {{}, {0, 6}}, {0, 1, 1}, {{0, 6}}, {0, 0, 0}, {0, 1}, {0, 2, 2}, {1, 2});
  EXPECT_EQ(std::vector<uint32_t>(m->epsilon_targets(0).begin(), m->epsilon_targets(0).end()),
            (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(m->epsilon_targets(1).empty());
  EXPECT_TRUE(m->epsilon_targets(2).empty());
  EXPECT_EQ(*m->finalizer_list(2), (std::vector<uint32_t>{0, 6}));
  // A row id equal to the number of lists is absent.
  auto bad = metadata_of(10, {{}}, {0}, {{}}, {0}, {}, {0}, {});
  bad->finalizer_row_ids = PackedUints::owned_u8({1});
  EXPECT_EQ(bad->finalizer_list(0), nullptr);
  EXPECT_EQ(bad->finalizer_set(0), nullptr);

  auto rebased = m->rebased_terminals(3, 10);
  EXPECT_EQ(rebased->finalizer_rows->at(1), BitSet::from_sparse_u32(10, std::vector<uint32_t>{3, 9}));
  EXPECT_EQ(rebased->finalizer_lists->at(1), (std::vector<uint32_t>{3, 9}));
  EXPECT_EQ(rebased->epsilon_target_values, m->epsilon_target_values);  // shared, not copied
  EXPECT_EQ(m->finalizer_lists->at(1), (std::vector<uint32_t>{0, 6}));   // source unchanged
  auto seven = metadata_of(10, {{7}}, {0}, {{}}, {0}, {}, {0}, {});
  EXPECT_THROW((void)seven->rebased_terminals(3, 10), invariant::InternalInvariantViolation);
}

TEST(PackedTokenizer, MetadataBeyondTheAutomatonMaterialises) {
  // The owned automaton has 3 states, the packed metadata 5; packed rows
  // cover states 0 and 1 (state 1 reads 'x' to 4).
  DFA dfa = build_dfa(2, {{{{'a', 1}}, {}, {}, {}}, {}, {}});
  auto meta = metadata_of(2, {{}, {1}}, {0, 0, 0, 0, 1}, {{}, {1}}, {1, 1, 0, 1, 0}, {0}, {0, 1}, {3});
  auto rows = std::make_shared<PackedRuntimeTransitions>(rows_of({0, 1, 2}, {'a', 'x'}, {1, 4}));
  Tokenizer t = Tokenizer::from_packed_parts(dfa, 2, rows, meta, {});
  EXPECT_EQ(t.num_states(), 5u);
  EXPECT_EQ(t.step(1, 'x'), 4u);
  EXPECT_EQ(t.step(0, 'a'), 1u);
  uint32_t zero[1] = {0};
  EXPECT_EQ(testing::vec(t.epsilon_closure_states(zero)), (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(std::vector<uint32_t>(t.matched_terminals_slice(4).begin(), t.matched_terminals_slice(4).end()),
            (std::vector<uint32_t>{1}));
  EXPECT_EQ(t.transition_count(), 2u);
  DFA m = t.materialized_dfa();
  ASSERT_EQ(m.num_states(), 5u);
  EXPECT_EQ(m.step(1, 'x'), 4u);
  EXPECT_EQ(m.states()[0].epsilon_targets, (std::vector<uint32_t>{3}));
  EXPECT_TRUE(m.states()[4].finalizers.contains(1));
  EXPECT_TRUE(m.states()[3].transitions.entries().empty());
  // Moving the metadata into the automaton keeps every answer.
  Tokenizer moved = t;
  moved.materialize_runtime_metadata_for_structural_mutation();
  moved.invalidate_derived_caches();
  EXPECT_EQ(moved.packed_runtime_metadata(), nullptr);
  EXPECT_EQ(moved.dfa().num_states(), 5u);
  for (uint32_t s = 0; s < 5; ++s) {
    EXPECT_EQ(moved.state_finalizers(s), t.state_finalizers(s)) << s;
    EXPECT_EQ(moved.state_futures(s), t.state_futures(s)) << s;
    EXPECT_EQ(moved.singleton_epsilon_closure(s), t.singleton_epsilon_closure(s)) << s;
    EXPECT_EQ(moved.transition_row(s), t.transition_row(s)) << s;
  }
  // A tokenizer of only an automaton materialises to that automaton.
  Tokenizer plain = Tokenizer::from_parts(dfa, 2, nullptr);
  EXPECT_EQ(plain.materialized_dfa(), dfa);
  EXPECT_EQ(plain.materialized_noncompressed_dfa(), dfa);
}

// A working segment from per-state rows of (class, local target); class c
// holds the bytes 'a' + c, every other byte the last class.
CompressedTransitionSegment segment_of(uint32_t offset, size_t classes,
                                       const std::vector<std::vector<std::pair<uint8_t, uint32_t>>>& rows) {
  std::array<uint8_t, 256> map{};
  std::vector<std::vector<uint8_t>> members(classes);
  for (int b = 0; b < 256; ++b) {
    const size_t c = b >= 'a' && static_cast<size_t>(b - 'a') < classes - 1 ? static_cast<size_t>(b - 'a') : classes - 1;
    map[b] = static_cast<uint8_t>(c);
    members[c].push_back(static_cast<uint8_t>(b));
  }
  std::vector<SharedByteList> shared;
  for (auto& m : members) shared.push_back(std::make_shared<const std::vector<uint8_t>>(m));
  std::vector<uint32_t> offsets{0};
  std::vector<uint8_t> cls;
  std::vector<uint32_t> targets;
  for (const auto& row : rows) {
    for (auto [c, t] : row) {
      cls.push_back(c);
      targets.push_back(t);
    }
    offsets.push_back(static_cast<uint32_t>(cls.size()));
  }
  return CompressedTransitionSegment::from_rows(offset, map, std::move(shared), std::move(offsets),
                                                CompressedTransitionEntries::from_parts(cls, targets));
}

TEST(PackedSegmentBuild, RowsAreSharedByShapeAndDeltasOverflowPastI16) {
  // States 0 and 5 go one state ahead on class 0 (one shared row, delta +1);
  // state 1 goes three ahead (a new row); empty rows are shared too.
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> rows(70000);
  rows[0] = {{0, 1}};
  rows[5] = {{0, 6}};
  rows[1] = {{0, 4}};
  rows[2] = {{0, 2 + 32767}, {1, 2 + 32768}};
  rows[40000] = {{0, 40000 - 32767}, {1, 40000 - 32768}};
  rows[3] = {{0, 3 + 66000}};
  auto seg = segment_of(100, 3, rows);
  auto build = packed_segment_build(seg);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->row_ids[0], 0u);
  EXPECT_EQ(build->row_ids[5], 0u);
  EXPECT_EQ(build->row_ids[1], 1u);
  EXPECT_EQ(build->row_ids[4], build->row_ids[6]);  // both empty
  EXPECT_EQ(build->deltas, (std::vector<int16_t>{1, 3, 32767, -32768, -32768, -32767, -32768}));
  EXPECT_EQ(build->overflow_indices, (std::vector<uint32_t>{3, 4, 6}));
  EXPECT_EQ(build->overflow_deltas, (std::vector<int32_t>{32768, 66000, -32768}));
  auto packed = packed_segment_from_build(seg, *build);
  // Every lookup agrees with the working form, and converting back gives it.
  for (uint32_t l : {0u, 1u, 2u, 3u, 4u, 5u, 40000u, 69999u}) {
    const uint32_t s = 100 + l;
    for (uint8_t b : {uint8_t{'a'}, uint8_t{'b'}, uint8_t{'z'}}) {
      auto want = seg.local_transition(l, b);
      EXPECT_EQ(packed.transition(s, b), want ? std::optional<uint32_t>(100 + *want) : std::nullopt) << l;
    }
    std::array<uint32_t, 256> a{}, w{};
    packed.fill_transition_row(s, a);
    seg.fill_row(s, w);
    EXPECT_EQ(a, w) << l;
    EXPECT_EQ(packed.transition_count(s), seg.transition_count(s)) << l;
  }
  auto back = packed.to_compressed_segment();
  EXPECT_EQ(*back.row_offsets, *seg.row_offsets);
  EXPECT_EQ(back.entries, seg.entries);
  EXPECT_EQ(*back.byte_to_class, *seg.byte_to_class);

  EXPECT_TRUE(packed_segment_build(segment_of(0, 255, {{}})));
  EXPECT_FALSE(packed_segment_build(segment_of(0, 256, {{}})));
  auto empty = packed_segment_build(segment_of(0, 2, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->row_ids.empty());
  EXPECT_EQ(empty->row_offsets, (std::vector<uint32_t>{0}));
}

TEST(PackedSegmentBuild, DamagedPackedRowsAnswerNothing) {
  auto seg = segment_of(10, 2, {{{0, 1}}, {{0, 0}}, {}});
  auto packed = packed_segment_from_build(seg, *packed_segment_build(seg));
  // Entry 0 is delta +1: marked as overflow without a record, it is absent.
  auto marked = packed;
  marked.deltas = PackedI16Values::owned({-32768, -1});
  EXPECT_EQ(marked.transition(10, 'a'), std::nullopt);
  marked.overflow_indices = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0});
  marked.overflow_deltas = std::make_shared<const std::vector<int32_t>>(std::vector<int32_t>{2});
  EXPECT_EQ(marked.transition(10, 'a'), 12u);
  // One past the end, or below the offset: absent, and the conversion stops.
  auto past = packed;
  past.deltas = PackedI16Values::owned({3, -1});
  EXPECT_EQ(past.transition(10, 'a'), std::nullopt);
  EXPECT_THROW((void)past.to_compressed_segment(), invariant::InternalInvariantViolation);
  auto below = packed;
  below.deltas = PackedI16Values::owned({1, -2});
  EXPECT_EQ(below.transition(11, 'a'), std::nullopt);
  std::array<uint32_t, 256> row{}, none;
  none.fill(0xFFFFFFFFu);
  below.fill_transition_row(11, row);
  EXPECT_EQ(row, none);
  // A state with an empty row: nothing.
  packed.fill_transition_row(12, row);
  EXPECT_EQ(row[static_cast<uint8_t>('a')], 0xFFFFFFFFu);
}

}  // namespace
}  // namespace zorvane::lexer
