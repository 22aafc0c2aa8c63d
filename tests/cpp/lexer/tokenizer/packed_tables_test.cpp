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
  // A tokenizer of only an automaton materialises to that automaton.
  Tokenizer plain = Tokenizer::from_parts(dfa, 2, nullptr);
  EXPECT_EQ(plain.materialized_dfa(), dfa);
  EXPECT_EQ(plain.materialized_noncompressed_dfa(), dfa);
}

}  // namespace
}  // namespace zorvane::lexer
