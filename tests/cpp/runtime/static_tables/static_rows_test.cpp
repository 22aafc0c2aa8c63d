// The flat tables of the static mask engine: dense mask rows (in memory,
// flat or read in place from artifact bytes) with their saved form, backed
// per-token entries, the packed DWA dense-mask cache, and the fast DWA and
// indexed-DAG lookup rows.
#include <gtest/gtest.h>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/static_tables/dense_buf_mask_rows.hpp"
#include "zorvane/runtime/static_tables/fast_dwa_rows.hpp"
#include "zorvane/util/record.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::runtime {
namespace {

using weight::RangeSet;
using weight::Weight;

std::shared_ptr<std::vector<uint8_t>> artifact(size_t size) {
  auto v = std::make_shared<std::vector<uint8_t>>(size);
  for (size_t i = 0; i < size; ++i) (*v)[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(DenseBufMaskRows, ConstructorsCheckTheirGeometry) {
  auto empty = DenseBufMaskRows::from_rows({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_EQ(empty->row_len, 0u);
  EXPECT_FALSE(empty->get(0));
  EXPECT_EQ(DenseBufMaskRows::from_rows({{1, 2, 3}, {1, 2, 3, 4}}).error(), "dense mask rows have inconsistent lengths");

  auto flat = DenseBufMaskRows::from_flat({0, 1, 2, 3, 4, 5}, 2, 3);
  ASSERT_TRUE(flat);
  EXPECT_EQ(std::vector<uint32_t>(flat->get(1)->begin(), flat->get(1)->end()), (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_FALSE(flat->get(2));
  EXPECT_EQ(DenseBufMaskRows::from_flat({0, 1, 2, 3, 4, 5, 6}, 2, 3).error(),
            "dense mask flat length does not match row dimensions");
  EXPECT_EQ(DenseBufMaskRows::from_flat({}, SIZE_MAX, 2).error(), "dense mask row dimensions overflow");

  // Backed: the checks in their order; a 4-aligned start reads the words
  // in place.
  auto bytes = artifact(64);
  const size_t aligned = (4 - reinterpret_cast<uintptr_t>(bytes->data()) % 4) % 4;
  struct Case {
    size_t start, rows, row_len;
    const char* error;
  };
  const Case cases[] = {
      {0, SIZE_MAX, 2, "backed dense mask dimensions overflow"},
      {0, size_t{1} << 62, 1, "backed dense mask byte length overflow"},
      {SIZE_MAX - 3, 1, 1, "backed dense mask range overflow"},
      {aligned + 1, 1, 1, "backed dense mask range is not u32-aligned"},
      {aligned, 1, (64 - aligned) / 4 + 1, "backed dense mask range is outside artifact"},
      {64 - 3, 1, 1, "backed dense mask range is outside artifact"},
  };
  for (const Case& c : cases) {
    auto r = DenseBufMaskRows::from_backed(bytes, c.start, c.rows, c.row_len);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  auto backed = DenseBufMaskRows::from_backed(bytes, aligned, 2, 3);
  ASSERT_TRUE(backed);
  const uint8_t b = static_cast<uint8_t>(aligned + 12);
  const uint32_t want = b | (uint32_t{uint8_t(b + 1)} << 8) | (uint32_t{uint8_t(b + 2)} << 16) |
                        (uint32_t{uint8_t(b + 3)} << 24);
  EXPECT_EQ((*backed->get(1))[0], want);
  EXPECT_FALSE(backed->get(2));
}

TEST(DenseBufMaskRows, SavedFormRoundTripsAndRefusesBackedTables) {
  auto flat = *DenseBufMaskRows::from_flat({7, 8, 9, 10}, 2, 2);
  std::vector<uint8_t> out;
  util::RecordWriter w(out);
  ASSERT_TRUE(flat.serialize(w));
  // Variant index, word count, 4 words, rows, row length.
  EXPECT_EQ(out.size(), 4u + 8u + 4u * 4u + 8u + 8u);
  util::RecordReader r(out);
  DenseBufMaskRows back = DenseBufMaskRows::deserialize(r);
  EXPECT_EQ(back.rows, 2u);
  EXPECT_EQ(std::vector<uint32_t>(back.get(1)->begin(), back.get(1)->end()), (std::vector<uint32_t>{9, 10}));

  auto rows = *DenseBufMaskRows::from_rows({{1, 2}, {3, 4}, {5, 6}});
  out.clear();
  util::RecordWriter w2(out);
  ASSERT_TRUE(rows.serialize(w2));
  util::RecordReader r2(out);
  DenseBufMaskRows back2 = DenseBufMaskRows::deserialize(r2);
  EXPECT_EQ(back2.rows, 3u);
  EXPECT_EQ((*back2.get(2))[1], 6u);

  auto bytes = artifact(64);
  const size_t aligned = (4 - reinterpret_cast<uintptr_t>(bytes->data()) % 4) % 4;
  auto backed = *DenseBufMaskRows::from_backed(bytes, aligned, 1, 1);
  std::vector<uint8_t> sink;
  util::RecordWriter w3(sink);
  auto err = backed.serialize(w3);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "the enum variant DenseBufMaskRowsStorage::Backed cannot be serialized");

  // A saved flat table whose dimensions disagree with its words is refused.
  std::vector<uint8_t> bad;
  util::RecordWriter w4(bad);
  w4.variant(1);
  w4.len(3);
  for (int i = 0; i < 3; ++i) w4.u32(1);
  w4.u64(2);
  w4.u64(2);
  EXPECT_FALSE(util::read_record(bad, [](util::RecordReader& rr) { return DenseBufMaskRows::deserialize(rr); }));
}

TEST(BackedInternalTokenBufMasks, RangeChecksAndMisalignedRuns) {
  auto bytes = artifact(2 + 16);
  const bool data_aligned = reinterpret_cast<uintptr_t>(bytes->data()) % 4 == 0;
  auto b = BackedInternalTokenBufMasks::make(bytes, 2, 2);
  ASSERT_TRUE(b);
  if (data_aligned) EXPECT_FALSE(b->aligned_base_addr.has_value());
  const PackedInternalTokenBufMask e = b->entry(1);
  EXPECT_EQ(e.word_idx, 10 | (11 << 8));
  EXPECT_EQ(e.mask, 14u | (15u << 8) | (16u << 16) | (17u << 24));
  EXPECT_EQ(BackedInternalTokenBufMasks::make(bytes, 2, 3).error(),
            "backed internal-token buffer-mask range is outside artifact");
  EXPECT_EQ(BackedInternalTokenBufMasks::make(bytes, 0, size_t{1} << 61).error(),
            "backed internal-token buffer-mask length overflow");
  EXPECT_EQ(BackedInternalTokenBufMasks::make(bytes, SIZE_MAX - 7, 1).error(),
            "backed internal-token buffer-mask range overflow");
}

TEST(PackedDwaDenseWeightMaskCache, FromFlatChecksIdsAndFromRowsSorts) {
  EXPECT_EQ(PackedDwaDenseWeightMaskCache::from_flat(5, 1, {2, 2}, {1, 2}).error(),
            "duplicate packed DWA dense-mask token-set id 2");
  EXPECT_EQ(PackedDwaDenseWeightMaskCache::from_flat(5, 1, {5}, {1}).error(),
            "packed DWA dense-mask token-set id 5 out of bounds");
  EXPECT_EQ(PackedDwaDenseWeightMaskCache::from_flat(5, 2, {1}, {1}).error(),
            "packed DWA dense-mask slab has 1 words for 1 rows of width 2");
  PackedDwaDenseWeightMaskCache c = PackedDwaDenseWeightMaskCache::from_rows({{4, {40, 41}}, {1, {10, 11}}}, 6, 2);
  EXPECT_EQ(c.token_set_ids, (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ((*c.row(4))[1], 41u);
  EXPECT_FALSE(c.row(2));
  EXPECT_FALSE(c.row(99));
}

Weight w_of(uint32_t token) { return Weight::from_per_tsid_token_sets(0, RangeSet::single(token)); }

TEST(FastDwaTransitionRow, InlineUpToEightEntriesThenHash) {
  for (size_t count : {0u, 1u, 8u, 9u, 20u}) {
    std::vector<FastDwaEntry> entries;
    for (size_t i = 0; i < count; ++i) entries.push_back({static_cast<int32_t>(3 * i) - 5, {uint32_t(100 + i), w_of(i)}});
    const FastDwaTransitionRow row = FastDwaTransitionRow::from_entries(entries);
    EXPECT_EQ(row.is_inline(), count <= 8) << count;
    EXPECT_EQ(row.is_hash(), count > 8) << count;
    for (size_t i = 0; i < count; ++i) {
      auto hit = row.get(static_cast<int32_t>(3 * i) - 5);
      ASSERT_TRUE(hit) << count << " " << i;
      EXPECT_EQ(hit->first, 100 + i);
      EXPECT_TRUE(*hit->second == w_of(i));
    }
    EXPECT_FALSE(row.get(-4));
    EXPECT_FALSE(row.get(1000));
  }
}

TEST(FastDwaTransitionRow, RowsOfEveryDwaRowKindAnswerAlike) {
  weighted_automata::DwaRowMap map;
  for (int32_t l = 0; l < 12; ++l) map[2 * l] = {static_cast<uint32_t>(l + 1), w_of(l)};
  // A packed pool row with the same entries.
  auto pool = std::make_shared<weighted_automata::PackedDwaRowPool>();
  std::vector<int32_t> labels;
  std::vector<uint32_t> targets, ids;
  std::vector<Weight> weights;
  for (int32_t l = 0; l < 12; ++l) {
    labels.push_back(2 * l);
    targets.push_back(static_cast<uint32_t>(l + 1));
    ids.push_back(static_cast<uint32_t>(l));
    weights.push_back(w_of(l));
  }
  pool->labels.push_back(labels);
  pool->targets.push_back(targets);
  pool->weight_ids.push_back(ids);
  pool->weights = std::make_shared<const std::vector<Weight>>(weights);
  const auto packed = weighted_automata::DwaTransitionMap::packed(
      std::make_shared<const weighted_automata::PackedDwaTransitionRow>(pool, 0, 0, 0));
  const FastDwaTransitionRow rows[] = {
      FastDwaTransitionRow::from_transition_map(weighted_automata::DwaTransitionMap::owned(map)),
      FastDwaTransitionRow::from_transition_map(
          weighted_automata::DwaTransitionMap::shared(std::make_shared<weighted_automata::DwaRowMap>(map))),
      FastDwaTransitionRow::from_transition_map(packed),
  };
  EXPECT_TRUE(rows[0].is_hash());
  EXPECT_TRUE(rows[2].is_packed());
  for (const FastDwaTransitionRow& row : rows) {
    for (int32_t label = -1; label < 26; ++label) {
      auto hit = row.get(label);
      ASSERT_EQ(hit.has_value(), label >= 0 && label % 2 == 0 && label < 24) << label;
      if (hit) {
        EXPECT_EQ(hit->first, static_cast<uint32_t>(label / 2 + 1));
        EXPECT_TRUE(*hit->second == w_of(label / 2));
      }
    }
  }
  // A state without transitions: an empty inline row.
  const FastDwaTransitionRow none = FastDwaTransitionRow::from_transition_map(weighted_automata::DwaTransitionMap());
  EXPECT_TRUE(none.is_inline());
  EXPECT_FALSE(none.get(0));
}

TEST(FastDwaTransitions, SharedTablesMapStatesToOneRow) {
  FastDwaTransitions t;
  FastDwaTransitions::Shared s;
  s.rows.push_back(FastDwaTransitionRow::from_entries({{1, {7, w_of(1)}}}));
  s.rows.push_back(FastDwaTransitionRow::from_entries({}));
  s.state_rows = {0, 1, 0};
  t.repr = std::move(s);
  EXPECT_EQ(t.state_count(), 3u);
  EXPECT_EQ(t.row(0), t.row(2));
  EXPECT_EQ(t.row(2)->get(1)->first, 7u);
  EXPECT_EQ(t.row(3), nullptr);
  EXPECT_TRUE(FastDwaTransitions{}.empty());
}

TEST(IndexedDagRows, MasksInlineUpToEightTsidsAndAbsentTsidsAreEmpty) {
  auto words = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{0, 4});
  const IndexedDagDenseMask dense{IndexedDagDenseMask::Dense{1, 2, words}};
  for (size_t count : {3u, 9u}) {
    std::vector<IndexedDagMaskEntry> entries;
    for (uint32_t i = 0; i < count; ++i) entries.emplace_back(2 * i, dense);
    const auto masks = IndexedDagDenseTransitionMasks::from_entries(entries);
    EXPECT_EQ(masks.is_inline(), count <= 8);
    EXPECT_EQ(masks.get(4).dense()->words, words);
    EXPECT_TRUE(masks.get(5).is_empty());
  }
  EXPECT_TRUE(IndexedDagDenseTransitionMasks::full().get(12345).is_full());
  // A dense mask whose window is empty admits nothing.
  EXPECT_TRUE((IndexedDagDenseMask{IndexedDagDenseMask::Dense{3, 3, words}}).is_empty());

  std::vector<IndexedDagTransitionEntry> row_entries;
  for (int32_t l = 0; l < 9; ++l) row_entries.push_back({l, IndexedDagDenseTransition{{}, uint32_t(l + 50)}});
  const auto row = IndexedDagDenseTransitionRow::from_entries(row_entries);
  EXPECT_TRUE(row.is_hash());
  EXPECT_EQ(row.get(8)->target, 58u);
  EXPECT_EQ(row.get(9), nullptr);
  // Debug forms list entries in order whatever the variant.
  std::vector<IndexedDagMaskEntry> two = {{7, dense}, {9, INDEXED_DAG_FULL_MASK}};
  EXPECT_EQ(IndexedDagDenseTransitionMasks::from_entries(two).debug(),
            "Inline([(7, Dense { start: 1, end: 2, words: [0, 4] }), (9, Full)])");
  EXPECT_EQ(row.debug().substr(0, 59), "Hash([(0, { masks: Inline([]), target: 50 }), (1, { masks: ");
}

}  // namespace
}  // namespace zorvane::runtime

namespace zorvane::runtime {
namespace {

TEST(ConstraintRecord, PlaceholderOnlySpecialTokens) {
  Constraint c;
  c.late_grammar_slots = {{"child", 7}, {"other", 9}};
  std::vector<vocab::TokenBytes> bytes;
  bytes.emplace_back(5, std::vector<uint8_t>{'a'});
  c.token_bytes = std::make_shared<const vocab::VocabEntries>(std::move(bytes));
  c.special_token_terminals = {
      {7, 100},  // a slot's placeholder without bytes: kept
      {7, 5},    // has bytes: dropped
      {9, 101},  // also bound to terminal 3 below: dropped
      {3, 101},
      {8, 102},  // not a slot: dropped
      {9, 103},  // kept
  };
  EXPECT_EQ(c.placeholder_only_special_tokens(), (std::vector<uint32_t>{100, 103}));
}

}  // namespace
}  // namespace zorvane::runtime
