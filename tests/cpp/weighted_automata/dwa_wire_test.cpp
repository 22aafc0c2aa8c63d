// Saved forms of a DWA: the "DWP6" image (writer, DWA reader, runtime-view
// reader) and the record form, with golden bytes, round trips, the readers'
// error texts and a truncation/corruption sweep per reader.
#include "zorvane/weighted_automata/dwa_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_weights.hpp"
#include "zorvane/util/record.hpp"
#include "zorvane/weighted_automata/runtime_dwa.hpp"

namespace zorvane::weighted_automata {
namespace {

using Bytes = std::vector<uint8_t>;
using weight::RangeSet;
using weight::SharedTokenSet;

Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A length-prefixed body (lengths below 128 here).
Bytes lp(const Bytes& body) { return cat({Bytes{static_cast<uint8_t>(body.size())}, body}); }

Weight uniform(uint32_t first, uint32_t last, std::initializer_list<uint32_t> tokens) {
  return Weight::from_uniform(first, last, RangeSet::from_values(tokens));
}

void expect_same_dwa(const DWA& got, const DWA& want) {
  EXPECT_EQ(got.start_state(), want.start_state());
  ASSERT_EQ(got.num_states(), want.num_states());
  for (size_t s = 0; s < want.num_states(); ++s)
    EXPECT_EQ(got.states()[s], want.states()[s]) << "state " << s << ": "
                                                 << got.states()[s].debug() << " vs "
                                                 << want.states()[s].debug();
}

// Seeded random DWAs over a small pool of weights (full and empty included).
DWA random_dwa(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Weight> pool{Weight::all(), Weight::empty()};
  for (int i = 0; i < 6; ++i) {
    std::vector<weight::Run> runs;
    uint32_t tsid = rng() % 3;
    for (int r = 0; r < 1 + static_cast<int>(rng() % 3); ++r) {
      std::vector<uint32_t> tokens;
      for (int k = 0; k < 1 + static_cast<int>(rng() % 5); ++k) tokens.push_back(rng() % 300);
      const uint32_t last = tsid + rng() % 4;
      runs.push_back({tsid, last, weight::shared_rangeset(RangeSet::from_values(tokens))});
      tsid = last + 2 + rng() % 3;
    }
    pool.push_back(Weight::from_tsid_runs_shared(std::move(runs)));
  }
  const Label labels[] = {-70000, -3, 0, 1, 5, 64, 2147483646, 2147483647};
  DWA d;
  const uint32_t n = 1 + rng() % 9;
  for (uint32_t s = 1; s < n; ++s) d.add_state();
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t k = rng() % 5; k > 0; --k)
      d.add_transition(s, labels[rng() % std::size(labels)], rng() % n, pool[rng() % pool.size()]);
    if (rng() % 2) d.set_final_weight(s, pool[rng() % pool.size()]);
  }
  d.set_start_state(rng() % n);
  return d;
}

// ---------------------------------------------------------------------------
// Golden images

const Bytes kOneState = hex({0x44, 0x57, 0x50, 0x36, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0});

// State 0 --5--> state 1 with {TSIDs 0..2 → {10, 11, 12}}; state 1 final full.
DWA two_state_dwa() {
  DWA d;
  d.add_state();
  d.add_transition(0, 5, 1, uniform(0, 2, {10, 11, 12}));
  d.set_final_weight(1, Weight::all());
  return d;
}
const Bytes kTwoStates =
    hex({0x44, 0x57, 0x50, 0x36, 0x00, 0x01, 0x01, 0x05, 0x01, 0x00, 0x01, 0x0A, 0x02,
         0x01, 0x03, 0x01, 0x00, 0x02, 0x02, 0x03, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
         0x02, 0x04, 0x01, 0x0A, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x01, 0x02});

TEST(DwaPacked, GoldenImagesWriteAndRead) {
  EXPECT_EQ(DWA().to_packed_bytes(), kOneState);
  EXPECT_EQ(two_state_dwa().to_packed_bytes(), kTwoStates);
  EXPECT_EQ(two_state_dwa().artifact_packed_bytes(), kTwoStates);

  auto one = DWA::from_packed_bytes(kOneState);
  ASSERT_TRUE(one) << one.error();
  expect_same_dwa(*one, DWA());
  EXPECT_TRUE(one->shared_transition_rows());

  auto two = DWA::from_packed_bytes(kTwoStates);
  ASSERT_TRUE(two) << two.error();
  expect_same_dwa(*two, two_state_dwa());
  EXPECT_NE(two->states()[0].transitions.shared_identity(),
            two->states()[1].transitions.shared_identity());
  EXPECT_TRUE(two->states()[1].final_weight->same(Weight::all()));
}

TEST(DwaPacked, RuntimeViewOfTheGoldenImages) {
  auto one = PackedRuntimeDwa::from_packed_bytes(kOneState);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->states, (std::vector<PackedRuntimeState>{{0, kNoFinalWeight}}));
  EXPECT_EQ(one->rows, (std::vector<PackedRuntimeRow>{{0, 0, 0}}));
  EXPECT_EQ(one->label_pool.spans, (std::vector<PackedRuntimeSpan>{{0, 0}}));
  EXPECT_TRUE(one->token_set_chunks.empty());
  EXPECT_TRUE(one->token_set_locations.empty());

  auto two = PackedRuntimeDwa::from_packed_bytes(kTwoStates);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->weights, (std::vector<PackedRuntimeWeight>{{0, 0, 0}, {0, 1, 1}}));
  EXPECT_EQ(two->weight_token_ids, (std::vector<uint32_t>{0}));
  ASSERT_EQ(two->token_set_chunks.size(), 1u);
  EXPECT_EQ(two->token_set_chunks[0].ranges, (std::vector<PackedRange>{{10, 12}}));
  EXPECT_EQ(two->token_set_chunks[0].spans, (std::vector<PackedRuntimeTokenSetSpan>{{0, 1, 1}}));
  EXPECT_EQ(two->token_set_locations, (std::vector<PackedRuntimeTokenSetLocation>{{0, 0}}));
  EXPECT_EQ(two->states, (std::vector<PackedRuntimeState>{{0, kNoFinalWeight}, {1, 1}}));
  auto t = two->transition(0, 5);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->target, 1u);
  EXPECT_EQ(t->weight.weight_id, 0u);
  EXPECT_FALSE(two->transition(0, 4));
}

// ---------------------------------------------------------------------------
// Round trips

TEST(DwaPacked, RandomRoundTrips) {
  for (uint32_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    const DWA d = random_dwa(seed);
    const Bytes image = d.to_packed_bytes();
    auto back = DWA::from_packed_bytes(image);
    ASSERT_TRUE(back) << back.error();
    expect_same_dwa(*back, d);
    EXPECT_EQ(back->to_packed_bytes(), image);  // re-packing the read DWA is stable
    EXPECT_TRUE(PackedRuntimeDwa::from_packed_bytes(image).has_value());
  }
}

TEST(DwaPacked, StatesWithOneRowShareTheRowObject) {
  DWA d;
  d.add_state();
  d.add_state();
  const Weight w = uniform(1, 1, {4});
  d.add_transition(0, 3, 2, w);
  d.add_transition(1, 3, 2, w);
  auto back = DWA::from_packed_bytes(d.to_packed_bytes());
  ASSERT_TRUE(back) << back.error();
  EXPECT_NE(back->states()[0].transitions.shared_identity(), 0u);
  EXPECT_EQ(back->states()[0].transitions.shared_identity(),
            back->states()[1].transitions.shared_identity());
}

TEST(DwaPacked, ManyTokenSetsAreSortedIntoChunks) {
  // 1100 distinct sets: the writer sorts them (descending creation order here)
  // and cuts them into chunks of 64; the readers give back the same weights.
  DWA d;
  for (uint32_t i = 0; i < 1100; ++i) {
    d.add_state();
    d.add_transition(0, static_cast<Label>(i), i + 1, uniform(i % 7, i % 7, {2000 - i, 3000}));
  }
  const Bytes image = d.to_packed_bytes();
  auto back = DWA::from_packed_bytes(image);
  ASSERT_TRUE(back) << back.error();
  expect_same_dwa(*back, d);
  auto view = PackedRuntimeDwa::from_packed_bytes(image);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->token_set_chunks.size(), 18u);  // ceil(1100 / 64)
  EXPECT_EQ(view->token_set_chunks.back().spans.size(), 1100u - 17 * 64);
  // Sorted: the first set of the table is the smallest range list.
  EXPECT_EQ(view->token_set_chunks[0].ranges.front(), (PackedRange{901, 901}));
}

TEST(DwaPacked, RowComponentsForLargeAutomata) {
  // 1000 states × 100 labels crosses the 100000-entry threshold; the rows
  // share their label sequence and the read DWA keeps them packed.
  DWA d;
  const Weight w0 = uniform(0, 3, {1, 2});
  const Weight w1 = uniform(5, 5, {9});
  for (uint32_t s = 1; s < 1000; ++s) d.add_state();
  for (uint32_t s = 0; s < 1000; ++s) {
    for (Label l = 0; l < 100; ++l) d.add_transition(s, l * 3 - 50, (s + l) % 1000, l % 2 ? w0 : w1);
    if (s % 10 == 0) d.set_final_weight(s, w1);
  }
  const Bytes image = d.to_packed_bytes();
  auto back = DWA::from_packed_bytes(image);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->states()[7].transitions.kind(), DwaTransitionMap::Kind::Packed);
  expect_same_dwa(*back, d);
  auto inventory = dwa::take_packed_decode_token_set_inventory();
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->transition_sets.size(), 2u);
  EXPECT_EQ(inventory->final_sets.size(), 1u);  // only w1's set
  auto view = PackedRuntimeDwa::from_packed_bytes(image);
  ASSERT_TRUE(view) << view.error();
  auto t = view->transition(999, 97 * 3 - 50);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->target, (999u + 97) % 1000);

  // The presence switch keeps direct rows.
  setenv("ZORVANE_DWA_DIRECT_ARTIFACT_ROWS", "", 1);
  const Bytes direct = d.to_packed_bytes();
  unsetenv("ZORVANE_DWA_DIRECT_ARTIFACT_ROWS");
  auto back_direct = DWA::from_packed_bytes(direct);
  ASSERT_TRUE(back_direct) << back_direct.error();
  EXPECT_EQ(back_direct->states()[7].transitions.kind(), DwaTransitionMap::Kind::Shared);
  EXPECT_FALSE(dwa::take_packed_decode_token_set_inventory());
}

// ---------------------------------------------------------------------------
// A hand-made row-component image: token sets {10..12} and {20}; weights
// w0 = 0..2 → set 0, w1 = 0..2 → set 1, w2 = full; label sequences [5, 7] and
// []; target sequences [1, 0] and []; weight-id sequences [0, 0] and [];
// rows (0, 0, 0) and (1, 1, 1); state 0 row 0 final w1, state 1 row 1 final w0.
struct ComponentImage {
  Bytes labels0 = hex({2, 0x0A, 0x04});
  Bytes targets0 = hex({0, 2, 1, 0});
  Bytes weight_ids0 = hex({0, 2, 0, 0});
  Bytes tail = hex({2, 0, 0, 0, 1, 1, 1, 2, 0, 2, 1, 1});
  Bytes bytes() const {
    return cat({hex({'D', 'W', 'P', '6', 0, 2, 1}), lp(hex({2, 0, 1, 10, 2, 0, 1, 20, 0})),
                hex({1}), lp(hex({1, 0, 2})), hex({3}), lp(hex({0, 0, 0})), lp(hex({0, 0, 1})),
                lp(hex({1})), hex({1}), hex({2}), lp(labels0), lp(hex({0})), hex({2}),
                lp(targets0), lp(hex({0, 0})), hex({2}), lp(weight_ids0), lp(hex({0, 0})), tail});
  }
};

TEST(DwaPacked, RowComponentImageAndInventory) {
  const Bytes image = ComponentImage().bytes();
  auto dwa = DWA::from_artifact_packed_bytes(image);
  ASSERT_TRUE(dwa) << dwa.error();
  const DWA& d = dwa->first;
  ASSERT_EQ(d.num_states(), 2u);
  const auto& row = d.states()[0].transitions.deref();
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row.at(5).target, 1u);
  EXPECT_EQ(row.at(7).weight, uniform(0, 2, {10, 11, 12}));
  EXPECT_EQ(*d.states()[0].final_weight, uniform(0, 2, {20}));
  ASSERT_TRUE(dwa->second);
  EXPECT_FALSE(dwa::take_packed_decode_token_set_inventory());  // taken already
  auto ids = [](const auto& m) {
    std::set<std::vector<uint32_t>> out;
    for (const auto& [id, set] : m) out.insert(set->values());
    return out;
  };
  const PackedDwaTokenSetInventory& inv = *dwa->second;
  EXPECT_EQ(ids(inv.transition_sets), (std::set<std::vector<uint32_t>>{{10, 11, 12}}));
  EXPECT_EQ(ids(inv.final_sets), (std::set<std::vector<uint32_t>>{{10, 11, 12}, {20}}));
  ASSERT_EQ(inv.word_spans.size(), 1u);
  EXPECT_EQ(inv.word_spans.begin()->second, 1u);

  // A row-mode-0 read empties the slot again.
  dwa::install_packed_decode_token_set_inventory(*dwa->second);
  ASSERT_TRUE(DWA::from_packed_bytes(kTwoStates));
  EXPECT_FALSE(dwa::take_packed_decode_token_set_inventory());

  auto view = PackedRuntimeDwa::from_packed_bytes(image);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->rows, (std::vector<PackedRuntimeRow>{{0, 0, 0}, {1, 1, 1}}));
  auto t = view->transition(0, 7);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->target, 0u);
}

// ---------------------------------------------------------------------------
// Reader error texts

struct ErrorCase {
  const char* name;
  Bytes bytes;
  std::string dwa_error;      // DWA::from_packed_bytes
  std::string runtime_error;  // PackedRuntimeDwa::from_packed_bytes ("" = same)
};

std::vector<ErrorCase> error_cases() {
  auto two = [](size_t at, std::initializer_list<int> replace) {
    Bytes b = kTwoStates;
    size_t i = at;
    for (int v : replace) b[i++] = static_cast<uint8_t>(v);
    return b;
  };
  auto component = [](auto edit) {
    ComponentImage c;
    edit(c);
    return c.bytes();
  };
  Bytes extra = kTwoStates;
  extra.push_back(0);
  // Offsets into kTwoStates: 5 N, 8 chunk K, 9 its first P, 15 geometry n,
  // 20 weight 0 tag, 22 its set index, 25 row mode, 30 target, 31 weight
  // index, 34 S, 37 row of state 1, 38 its final reference.
  std::vector<ErrorCase> cases = {
      {"cut in the magic", Bytes(kTwoStates.begin(), kTwoStates.begin() + 3),
       "invalid packed DWA header", "invalid packed runtime DWA header"},
      {"trailing byte", extra, "trailing bytes in packed DWA",
       "trailing bytes in packed runtime DWA"},
      {"u32 varint fifth byte 0x10",
       cat({hex({'D', 'W', 'P', '6', 0x80, 0x80, 0x80, 0x80, 0x10})}),
       "overflowing packed DWA u32 varint", ""},
      {"prefix longer than previous", two(9, {1}), "invalid packed DWA token-set prefix length",
       ""},
      {"chunk with a second set claimed", two(8, {2}), "truncated packed DWA varint", ""},
      {"geometry claims two runs", two(15, {2}), "truncated packed DWA varint", ""},
      {"weight tag 2", two(20, {2}), "invalid packed DWA weight tag", ""},
      {"token-set index N", two(22, {1}), "invalid packed DWA token-set index", ""},
      {"row mode 2", two(25, {2}), "invalid packed DWA row mode", ""},
      {"target S", two(30, {2}), "invalid packed DWA target state", ""},
      {"weight index W", two(31, {2}), "invalid packed DWA weight index", ""},
      {"row index R", two(37, {2}), "invalid packed DWA transition-row index", ""},
      {"final reference W + 1", two(38, {3}), "invalid packed DWA final-weight index", ""},
      {"no states", cat({Bytes(kOneState.begin(), kOneState.begin() + 13), hex({0})}),
       "invalid packed DWA start state", ""},
      {"fewer sets than N", two(5, {2}), "invalid packed DWA token-set count", ""},
      {"empty geometry weight with an extra byte",
       cat({hex({'D', 'W', 'P', '6', 0, 0, 0, 1}), lp(hex({0})), hex({1}), lp(hex({0, 0, 0})),
            hex({0, 1}), lp(hex({0})), hex({1, 0, 0})}),
       "trailing bytes in packed DWA empty weight", "trailing bytes in packed DWA weight body"},
      {"label delta past INT32_MAX",
       cat({hex({'D', 'W', 'P', '6', 0, 0, 0, 0, 1}), lp(hex({1})), hex({0, 1}),
            lp(hex({2, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 2, 0, 0})), hex({1, 0, 0})}),
       "overflowing packed DWA label", ""},
      {"decreasing unreferenced label sequence",
       component([](ComponentImage& c) { c.labels0 = hex({2, 0x0A, 0x03}); c.tail[1] = c.tail[2] = c.tail[3] = 1; }),
       "packed DWA transition labels are not strictly increasing", "<ok>"},
      {"component target S", component([](ComponentImage& c) { c.targets0 = hex({0, 2, 2, 0}); }),
       "invalid packed DWA target state", ""},
      {"component lengths differ",
       component([](ComponentImage& c) { c.targets0 = hex({0, 1, 1}); }),
       "mismatched packed DWA row-component lengths", ""},
      {"component index", component([](ComponentImage& c) { c.tail[3] = 2; }),
       "invalid packed DWA row-component index", ""},
      {"component weight id W",
       component([](ComponentImage& c) { c.weight_ids0 = hex({0, 2, 0, 3}); }),
       "invalid packed DWA weight index", ""},
      {"sequence mode 2", component([](ComponentImage& c) { c.targets0[0] = 2; }),
       "invalid packed DWA target sequence mode", ""},
      {"delta sequence below zero",
       component([](ComponentImage& c) { c.weight_ids0 = hex({1, 2, 1, 0}); }),
       "overflowing packed DWA weight-id sequence", ""},
      {"chunk expansion", [] {
         // One set of 400 ranges, then 300 sets repeating it through the
         // prefix: 120400 ranges from a body of 1705 bytes.
         Bytes body = hex({0xAD, 0x02, 0, 0x90, 0x03});
         for (int i = 0; i < 400; ++i) body.insert(body.end(), {1, 0});
         for (int i = 0; i < 300; ++i) body.insert(body.end(), {0x90, 0x03, 0});
         Bytes chunk{static_cast<uint8_t>(body.size() | 0x80),
                     static_cast<uint8_t>(body.size() >> 7)};
         chunk.insert(chunk.end(), body.begin(), body.end());
         return cat({hex({'D', 'W', 'P', '6', 0, 0xAD, 0x02, 1}), chunk,
                     hex({0, 0, 0, 1}), lp(hex({0})), hex({1, 0, 0})});
       }(),
       "packed DWA token-set chunk expands beyond its size", ""},
  };
  return cases;
}

TEST(DwaPacked, ReaderErrorTexts) {
  for (const ErrorCase& c : error_cases()) {
    auto dwa = DWA::from_packed_bytes(c.bytes);
    EXPECT_EQ(dwa ? "<ok>" : dwa.error(), c.dwa_error) << c.name;
    auto view = PackedRuntimeDwa::from_packed_bytes(c.bytes);
    EXPECT_EQ(view ? "<ok>" : view.error(), c.runtime_error.empty() ? c.dwa_error : c.runtime_error)
        << c.name;
  }
}

TEST(DwaPacked, SequenceModesAndVarints) {
  struct Case {
    std::vector<uint32_t> values;
    Bytes body;
  };
  // A tie is plain; 1000, 1001, 1002 is shorter as deltas.
  const std::vector<Case> cases = {
      {{}, hex({0, 0})},
      {{1, 2, 3}, hex({0, 3, 1, 2, 3})},
      {{1000, 1001, 1002}, hex({1, 3, 0xD0, 0x0F, 2, 2})},
  };
  for (const Case& c : cases) {
    auto got = decode_packed_u32_sequence(c.body, "target");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.values);
  }
  size_t cursor = 0;
  const Bytes u32max = hex({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  EXPECT_EQ(take_var_u32(u32max, cursor), 0xFFFFFFFFu);
  cursor = 0;
  const Bytes u64max = hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  EXPECT_EQ(take_var_u64(u64max, cursor), UINT64_MAX);
  cursor = 0;
  Bytes u64bad = u64max;
  u64bad.back() = 2;
  EXPECT_EQ(take_var_u64(u64bad, cursor).error(), "overflowing packed DWA u64 varint");
  auto geometry = decode_packed_weight_geometry(hex({2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0}));
  EXPECT_EQ(geometry.error(), "overflowing packed weight geometry start");
  // A first label of -5 is the delta byte 0x09.
  const std::vector<Weight> weights{Weight::all()};
  auto row = decode_packed_transition_row(hex({1, 0x09, 0, 0}), weights, 1);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->begin()->first, -5);
}

// ---------------------------------------------------------------------------
// Record form

Bytes write_record(const DWA& d) {
  Bytes out;
  util::RecordWriter w(out);
  d.serialize(w);
  return out;
}

Result<DWA> read_record(const Bytes& in) {
  return util::read_record(in, [](util::RecordReader& r) { return DWA::deserialize(r); });
}

TEST(DwaRecord, GoldenAndRoundTrips) {
  // Token sets 0, weights 0, one state (no transitions, no final), start 0.
  EXPECT_EQ(write_record(DWA()), cat({Bytes(8, 0), Bytes(8, 0), hex({1, 0, 0, 0, 0, 0, 0, 0}),
                                      Bytes(8, 0), hex({0}), Bytes(4, 0)}));
  for (uint32_t seed = 0; seed < 200; ++seed) {
    const DWA d = random_dwa(seed);
    auto back = read_record(write_record(d));
    ASSERT_TRUE(back) << back.error().message();
    expect_same_dwa(*back, d);
  }
  // Equal weights with different identities share one index; full reads back full.
  DWA d;
  d.add_state();
  const Weight w = uniform(0, 0, {1});
  d.add_transition(0, 1, 1, w);
  d.add_transition(0, 2, 1, testing::local_copy(w));
  d.set_final_weight(1, Weight::all());
  const DwaPooledParts parts = d.pooled_parts();
  EXPECT_EQ(parts.weights.size(), 2u);
  EXPECT_EQ(parts.token_sets.size(), 1u);
  auto back = read_record(write_record(d));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->states()[1].final_weight->is_full());
}

TEST(DwaRecord, PlaceholderAndLenientIndexes) {
  const bool before = dwa::set_external_serde(true);
  EXPECT_EQ(write_record(two_state_dwa()), hex({0}));
  auto placeholder = read_record(hex({0}));
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->num_states(), 1u);
  EXPECT_EQ(read_record(hex({1})).error(),
            Error::serialization("invalid external DWA placeholder"));
  EXPECT_EQ(read_record({}).error(), Error::serialization("io error: unexpected end of file"));
  EXPECT_TRUE(dwa::set_external_serde(before));

  // A weight index equal to the weight count reads as the empty weight.
  const Bytes bad_index = cat({Bytes(8, 0), Bytes(8, 0), hex({1, 0, 0, 0, 0, 0, 0, 0}),
                               hex({1, 0, 0, 0, 0, 0, 0, 0}), hex({3, 0, 0, 0, 0, 0, 0, 0}),
                               hex({0, 0, 0, 0}), hex({1}), hex({0, 0, 0, 0}), Bytes(4, 0)});
  auto read = read_record(bad_index);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->states()[0].transitions.find(3)->weight.same(Weight::empty()));
  EXPECT_TRUE(read->states()[0].final_weight->same(Weight::empty()));
}

// ---------------------------------------------------------------------------
// Truncation and corruption sweeps: every prefix of a valid image and a few
// thousand seeded byte flips end in a value or an error (the sanitizer build
// checks that nothing reads out of bounds on the way).

void use_view(const PackedRuntimeDwa& v) {
  for (uint32_t s = 0; s < v.num_states(); ++s) {
    for (Label l : {-3, 0, 5, 7, 64}) {
      if (auto t = v.transition(s, l)) {
        auto it = t->weight.entries();
        while (auto e = it.next()) e->tokens.for_each_range([](uint32_t, uint32_t) {});
      }
    }
    if (auto f = v.final_weight(s)) (void)f->token_set_for_tsid(1);
  }
}

void use_dwa(const DWA& d) {
  for (const DWAState& s : d.states()) (void)s.transitions.deref().size();
  (void)d.eval_word(std::vector<Label>{5, 7});
}

TEST(DwaWireSweep, EveryReaderSurvivesDamage) {
  DWA d = random_dwa(7);
  for (uint32_t s = 0; s < 3; ++s) d.add_state();
  d.add_transition(0, 64, 1, uniform(0, 3, {1, 5, 9}));
  const Bytes image = d.to_packed_bytes();
  const Bytes record = write_record(d);
  struct Reader {
    const char* name;
    Bytes valid;
    std::function<void(const Bytes&)> read;
  };
  auto read_dwa = [](const Bytes& b) {
    if (auto r = DWA::from_packed_bytes(b)) use_dwa(*r);
  };
  auto read_view = [](const Bytes& b) {
    if (auto r = PackedRuntimeDwa::from_packed_bytes(b)) use_view(*r);
  };
  const std::vector<Reader> readers = {
      {"DWA from direct rows", image, read_dwa},
      {"DWA from row components", ComponentImage().bytes(), read_dwa},
      {"view from direct rows", image, read_view},
      {"view from row components", ComponentImage().bytes(), read_view},
      {"record", record, [](const Bytes& b) {
         if (auto r = read_record(b)) use_dwa(*r);
       }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    for (size_t len = 0; len < reader.valid.size(); ++len)
      reader.read(Bytes(reader.valid.begin(), reader.valid.begin() + static_cast<ptrdiff_t>(len)));
    std::mt19937 rng(4105);
    for (int i = 0; i < 3000; ++i) {
      Bytes b = reader.valid;
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k)
        b[rng() % b.size()] = static_cast<uint8_t>(rng());
      reader.read(b);
    }
  }
  (void)dwa::take_packed_decode_token_set_inventory();
}

// ---------------------------------------------------------------------------
// Fast wire forms DWF1/DWF2

void put_u32(Bytes& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
Bytes u32s(std::initializer_list<uint32_t> values) {
  Bytes b;
  for (uint32_t v : values) put_u32(b, v);
  return b;
}

// The wide tail of the two-state example's view.
Bytes two_state_tail(uint32_t state_count = 2, uint32_t final1 = 1) {
  return cat({u32s({1, 1, 0, 2}),                    // one geometry: (0, 2)
              u32s({2, 0, 0, 0, 0, 1, 1}),           // weights {0,0,0} {0,1,1}
              u32s({1, 0}),                          // weight token ids
              u32s({1, 5}), u32s({2, 0, 1, 1, 0}),   // labels
              u32s({1, 1}), u32s({2, 0, 1, 1, 0}),   // targets
              u32s({1, 0}), u32s({2, 0, 1, 1, 0}),   // weight ids
              u32s({2, 0, 0, 0, 1, 1, 1}),           // rows
              state_count == 2 ? u32s({2, 0, 0xFFFFFFFF, 1, final1}) : u32s({state_count})});
}
const Bytes kTwoStatesDwf2 = cat({hex({'D', 'W', 'F', '2'}), u32s({0, 1, 4, 1, 1}),
                                  hex({1, 1, 10, 2}), two_state_tail()});
const Bytes kTwoStatesDwf1 =
    cat({hex({'D', 'W', 'F', '1'}), u32s({0, 1, 4}), hex({1, 1, 10, 2}), two_state_tail()});

// The two-state example in the narrow and in-place forms. Shared parts:
// one token set {10..12} (word span 1), geometry (0, 2), weights {0,0,0} and
// the full one {0,1,1}, token id 0, row 0 = label 5 → 1 with weight 0, row 1
// empty, state 1 final with weight 1.
const Bytes kNarrowGeometryWeights =
    cat({u32s({1}), hex({1, 0, 0, 0, 2, 0}),                          // geometry (0, 2)
         u32s({2}), hex({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1}),        // weights
         u32s({1}), hex({0, 0})});                                     // weight token ids
const Bytes kNarrowSpansStates = cat({u32s({2, 1, 1 << 10}),           // spans (0,1) (1,0)
                                      u32s({2}), hex({0, 0, 0, 0, 1, 0, 2, 0})});  // states
const Bytes kTwoStatesDwf5 =
    cat({hex({'D', 'W', 'F', '5'}), u32s({0, 1, 4}), hex({1, 0, 0}), hex({1, 0}),
         hex({1, 1, 10, 2}), kNarrowGeometryWeights,
         u32s({1}), hex({5, 0}),                 // deduplicated labels: [5]
         u32s({2, 1, 1 << 10}),                  // label spans: [5], []
         u32s({2}), hex({0, 0, 1, 0}),           // row label ids
         u32s({1, 1}),                           // target 1 | weight 0 << 17
         kNarrowSpansStates});
const Bytes kTwoStatesDwf4 =
    cat({hex({'D', 'W', 'F', '4'}), u32s({0, 1, 4}), hex({1, 0, 0}), hex({1, 0}),
         hex({1, 1, 10, 2}), kNarrowGeometryWeights, u32s({1}), hex({5, 0, 1, 0, 0, 0}),
         kNarrowSpansStates});
// Target 0x20000 does not fit DWF5's 17-bit target field.
const Bytes kTwoStatesDwf6 =
    cat({hex({'D', 'W', 'F', '6'}), u32s({0, 1, 4}), hex({0, 0, 0}), hex({1, 0}),
         hex({10, 0, 12, 0}), kNarrowGeometryWeights, u32s({1}), hex({5, 0, 0, 0, 2, 0, 0}),
         kNarrowSpansStates});
const Bytes kTwoStatesDwf8 =
    cat({hex({'D', 'W', 'F', '8'}), u32s({0, 1, 2}), hex({0, 0, 0}), hex({0, 0, 0}), hex({1, 0}),
         hex({10, 2 << 5}), u32s({0}),            // code 10 | 2 << 13, no overflow values
         kNarrowGeometryWeights, u32s({1}), hex({5, 0, 1, 0, 0, 0, 0}), kNarrowSpansStates});
const Bytes kTwoStatesDwf7 = cat({hex({'D', 'W', 'F', '7'}), u32s({0, 1, 1}), u32s({0, 1, 1}),
                                  hex({10, 0, 12, 0}), two_state_tail()});
const Bytes kTwoStatesDwf3 = cat({hex({'D', 'W', 'F', '3'}), u32s({0, 1, 1}), u32s({4, 1}),
                                  u32s({1, 1}), hex({1, 1, 10, 2}), two_state_tail()});

// The two-state view with its token set as a u16 slab.
PackedRuntimeDwa two_state_u16_view() {
  auto view = PackedRuntimeDwa::from_packed_bytes(kTwoStates);
  view->token_set_chunks.clear();
  view->token_set_locations.clear();
  view->flat_token_ranges_u16 = std::vector<PackedRangeU16>{{10, 12}};
  view->flat_token_spans = std::vector<PackedRuntimeTokenSetSpan>{{0, 1, 1}};
  return std::move(*view);
}

// The two-state view with the owned narrow arrays the direct builder makes.
PackedRuntimeDwa two_state_narrow_view() {
  PackedRuntimeDwa view = two_state_u16_view();
  OwnedNarrowPackedRuntimeDwa n;
  n.token_ranges = {10 | 2 << 13};
  n.token_spans = {{0, 1, 1}};
  n.token_range_overflow_starts = {0};
  n.transitions = {5, 0, 1, 0, 0, 0, 0};
  n.spans = {1, 1 << 10};
  n.states = {0, 0, 0, 0, 1, 0, 2, 0};
  n.weights = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1};
  n.weight_token_ids = {0};
  view.owned_narrow = std::move(n);
  return view;
}

// The view answers the two-state example (target `target` on label 5).
void expect_two_states(const PackedRuntimeDwa& v, uint32_t target = 1) {
  EXPECT_EQ(v.num_states(), 2u);
  EXPECT_EQ(v.num_token_sets(), 1u);
  auto t = v.transition(0, 5);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->target, target);
  EXPECT_FALSE(v.transition(0, 4));
  EXPECT_FALSE(v.transition(1, 5));
  EXPECT_EQ(t->weight.token_set_for_tsid(2)->decode(), (std::vector<PackedRange>{{10, 12}}));
  EXPECT_FALSE(t->weight.token_set_for_tsid(3));
  EXPECT_FALSE(v.final_weight(0));
  auto f = v.final_weight(1);
  ASSERT_TRUE(f);
  EXPECT_NE(f->entries().full(), 0u);
  EXPECT_EQ(v.transition_token_set_ids(), (std::vector<uint32_t>{0}));
}

TEST(DwaFastWire, GoldenFormsWriteAndRead) {
  auto view = PackedRuntimeDwa::from_packed_bytes(kTwoStates);
  ASSERT_TRUE(view) << view.error();
  // The example fits every narrow field: the label-deduplicating form.
  EXPECT_EQ(view->fast_wire_bytes(), kTwoStatesDwf5);
  PackedRuntimeDwa u16_view = two_state_u16_view();
  u16_view.target_pool.values[0] = 0x20000;
  EXPECT_EQ(u16_view.fast_wire_bytes(), kTwoStatesDwf6);
  Bytes appended = {7};
  u16_view.append_fast_wire_bytes(appended);
  EXPECT_EQ(appended, cat({Bytes{7}, kTwoStatesDwf6}));
  PackedRuntimeDwa narrow = two_state_narrow_view();
  EXPECT_EQ(narrow.fast_wire_bytes(), kTwoStatesDwf8);
  EXPECT_EQ(narrow.fast_wire_len(), kTwoStatesDwf8.size());
  // A label past the narrow fields leaves the wide chunked form.
  PackedRuntimeDwa wide = *view;
  wide.label_pool.values[0] = 70000;
  Bytes wide_dwf2 = kTwoStatesDwf2;
  wide_dwf2[12 + 4 + 4 + 4 + 4 + 16 + 28 + 8 + 4] = 0x70;  // 70000 = 0x11170
  wide_dwf2[12 + 4 + 4 + 4 + 4 + 16 + 28 + 8 + 5] = 0x11;
  wide_dwf2[12 + 4 + 4 + 4 + 4 + 16 + 28 + 8 + 6] = 0x01;
  EXPECT_EQ(wide.fast_wire_bytes(), wide_dwf2);

  struct Form {
    const char* name;
    Bytes bytes;
    uint32_t target;
  };
  const std::vector<Form> forms = {{"DWF1", kTwoStatesDwf1, 1}, {"DWF2", kTwoStatesDwf2, 1},
                                   {"DWF3", kTwoStatesDwf3, 1}, {"DWF4", kTwoStatesDwf4, 1},
                                   {"DWF5", kTwoStatesDwf5, 1}, {"DWF6", kTwoStatesDwf6, 0x20000},
                                   {"DWF7", kTwoStatesDwf7, 1}, {"DWF8", kTwoStatesDwf8, 1}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    auto copy = std::make_unique<Bytes>(form.bytes);
    auto back = PackedRuntimeDwa::from_fast_wire_bytes(*copy);
    copy.reset();  // the in-place forms keep their own copy
    ASSERT_TRUE(back) << back.error();
    expect_two_states(*back, form.target);
    // In place at an offset inside a larger buffer; saved again unchanged.
    auto buffer = std::make_shared<const Bytes>(cat({hex({1, 2, 3}), form.bytes, hex({4})}));
    auto in_place = PackedRuntimeDwa::from_fast_wire_bytes_backed(
        std::span<const uint8_t>(*buffer).subspan(3, form.bytes.size()), buffer, 3);
    ASSERT_TRUE(in_place) << in_place.error();
    expect_two_states(*in_place, form.target);
    if (in_place->backed) {
      EXPECT_EQ(in_place->fast_wire_bytes(), form.bytes);
      EXPECT_EQ(in_place->fast_wire_len(), form.bytes.size());
    } else {
      // The wide forms load into owned memory and are saved re-encoded.
      EXPECT_EQ(back->states, view->states);
      EXPECT_EQ(back->fast_wire_bytes(), kTwoStatesDwf5);
    }
  }
  auto one = PackedRuntimeDwa::from_packed_bytes(kOneState);
  ASSERT_TRUE(one);
  auto back = PackedRuntimeDwa::from_fast_wire_bytes(one->fast_wire_bytes());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->num_token_sets(), 0u);
}

TEST(DwaFastWire, DirectWritersNeedTheExactRegion) {
  PackedRuntimeDwa narrow = two_state_narrow_view();
  for (size_t len : {kTwoStatesDwf8.size() - 1, kTwoStatesDwf8.size() + 1}) {
    Bytes region(len);
    EXPECT_FALSE(narrow.write_direct_fast_wire_bytes(region)) << len;
  }
  Bytes region(kTwoStatesDwf8.size());
  EXPECT_TRUE(narrow.write_direct_fast_wire_bytes(region));
  EXPECT_EQ(region, kTwoStatesDwf8);
  // 19999 states with a small slab stay narrow; 20000 take the direct form.
  PackedRuntimeDwa shaped = two_state_u16_view();
  shaped.states.resize(19999, PackedRuntimeState{1, kNoFinalWeight});
  EXPECT_FALSE(shaped.runtime_shaped_fast_wire_len());
  EXPECT_EQ(shaped.fast_wire_bytes()[3], '5');
  shaped.states.resize(20000, PackedRuntimeState{1, kNoFinalWeight});
  const Bytes dwf7 = shaped.fast_wire_bytes();
  ASSERT_EQ(shaped.direct_fast_wire_len(), dwf7.size());
  EXPECT_EQ(dwf7[3], '7');
  Bytes appended;
  shaped.append_fast_wire_bytes(appended);
  EXPECT_EQ(appended, dwf7);
  Bytes exact(dwf7.size()), short_region(dwf7.size() - 1);
  EXPECT_TRUE(shaped.write_direct_fast_wire_bytes(exact));
  EXPECT_EQ(exact, dwf7);
  EXPECT_FALSE(shaped.write_direct_fast_wire_bytes(short_region));
  auto back = PackedRuntimeDwa::from_fast_wire_bytes(dwf7);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->num_states(), 20000u);
  EXPECT_EQ(back->transition(0, 5)->target, 1u);
}

TEST(DwaFastWire, NarrowFieldEdges) {
  // The reserved label is stored as 0xFFFF and read back; any other label
  // past 0xFFFE forces the wide form.
  PackedRuntimeDwa view = two_state_u16_view();
  view.label_pool.values[0] = kReservedNarrowLabel;
  const Bytes reserved = view.fast_wire_bytes();
  EXPECT_EQ(reserved[3], '5');
  auto back = PackedRuntimeDwa::from_fast_wire_bytes(reserved);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->transition(0, kReservedNarrowLabel));
  view.label_pool.values[0] = 0xFFFF;
  EXPECT_EQ(view.fast_wire_bytes()[3], '2');
  view.label_pool.values[0] = -1;
  EXPECT_EQ(view.fast_wire_bytes()[3], '2');
  // Two rows with the same labels share one deduplicated label span.
  PackedRuntimeDwa twice = two_state_u16_view();
  twice.label_pool.values = {5, 5};
  twice.target_pool.values = {1, 0};
  twice.weight_id_pool.values = {0, 0};
  for (auto* pool : {&twice.label_pool.spans, &twice.target_pool.spans, &twice.weight_id_pool.spans})
    *pool = {{0, 1}, {1, 1}};
  const Bytes dedup = twice.fast_wire_bytes();
  ASSERT_EQ(dedup[3], '5');
  back = PackedRuntimeDwa::from_fast_wire_bytes(dedup);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->backed->label_value_count, 1u);
  EXPECT_EQ(back->backed->label_span_count, 1u);
  EXPECT_EQ(back->transition(1, 5)->target, 0u);
  // A DWF8 set with extent 7 needs an overflow value; one stored raw reads
  // its (lo, hi) pairs.
  PackedRuntimeDwa narrow = two_state_narrow_view();
  narrow.owned_narrow->token_ranges = {10 | 7 << 13};
  narrow.owned_narrow->token_range_overflows = {7};
  back = PackedRuntimeDwa::from_fast_wire_bytes(narrow.fast_wire_bytes());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->token_set(0)->decode(), (std::vector<PackedRange>{{10, 17}}));
  narrow.owned_narrow->token_ranges = {10, 17, 40, 41};
  narrow.owned_narrow->token_spans[0] = {1, 2, 1};
  narrow.owned_narrow->token_range_overflows.clear();
  back = PackedRuntimeDwa::from_fast_wire_bytes(narrow.fast_wire_bytes());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->token_set(0)->decode(), (std::vector<PackedRange>{{10, 17}, {40, 41}}));
}

TEST(DwaFastWire, ReaderErrorTexts) {
  auto chunked = [](const Bytes& header, const Bytes& body, const Bytes& tail) {
    return cat({hex({'D', 'W', 'F', '2'}), u32s({0, 1}), header, body, tail});
  };
  Bytes extra = kTwoStatesDwf2;
  extra.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"three bytes", hex({'D', 'W', 'F'}), "invalid fast runtime DWA header"},
      {"other magic", hex({'D', 'W', 'F', '9', 0, 0, 0, 0}), "invalid fast runtime DWA header"},
      {"in-place form, short header", hex({'D', 'W', 'F', '3', 0, 0, 0, 0}),
       "invalid backed runtime DWA header"},
      {"more sets declared than bytes", chunked(u32s({4, 5, 1}), hex({3, 0, 0, 0}), two_state_tail()),
       "fast DWA token chunk declares more than its body holds"},
      {"body declares 3 sets, header 2",
       chunked(u32s({6, 2, 1}), hex({3, 1, 1, 0, 0, 0}), two_state_tail()),
       "fast DWA token chunk set-count mismatch"},
      {"fewer ranges than declared", chunked(u32s({6, 1, 2}), hex({1, 1, 10, 2, 0, 0}), two_state_tail()),
       "fast DWA token chunk used fewer ranges than declared"},
      {"more ranges than declared",
       chunked(u32s({6, 1, 1}), hex({1, 2, 10, 2, 0, 0}), two_state_tail()),
       "fast DWA token chunk exceeds declared range count"},
      {"token end past u32",
       chunked(u32s({8, 1, 1}), hex({1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1}), two_state_tail()),
       "overflowing fast DWA token end"},
      {"token start after u32 max",
       chunked(u32s({10, 1, 2}), cat({hex({1, 2, 0}), hex({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
                                      hex({0, 0})}),
               two_state_tail()),
       "overflowing fast DWA token start"},
      {"trailing byte in chunk", chunked(u32s({5, 1, 1}), hex({1, 1, 10, 2, 0}), two_state_tail()),
       "trailing bytes in fast DWA token chunk"},
      {"chunk past the end", chunked(u32s({400, 1, 1}), hex({1, 1, 10, 2}), {}),
       "truncated fast DWA token chunk"},
      {"start state equals S", cat({hex({'D', 'W', 'F', '2'}), u32s({2, 1, 4, 1, 1}),
                                    hex({1, 1, 10, 2}), two_state_tail()}),
       "invalid fast DWA start state"},
      {"final weight W", cat({hex({'D', 'W', 'F', '2'}), u32s({0, 1, 4, 1, 1}), hex({1, 1, 10, 2}),
                              two_state_tail(2, 2)}),
       "invalid fast DWA state row/final Weight"},
      {"no states, start 7", cat({hex({'D', 'W', 'F', '2'}), u32s({7, 1, 4, 1, 1}),
                                  hex({1, 1, 10, 2}), two_state_tail(0)}),
       "<ok>"},
      {"trailing byte", extra, "trailing bytes in fast runtime DWA"},
      {"huge state count", cat({hex({'D', 'W', 'F', '2'}), u32s({0, 1, 4, 1, 1}), hex({1, 1, 10, 2}),
                                two_state_tail(0xFFFFFFFF)}),
       "truncated fast DWA state vector"},
  };
  for (const Case& c : cases) {
    auto got = PackedRuntimeDwa::from_fast_wire_bytes(c.bytes);
    EXPECT_EQ(got ? "<ok>" : got.error(), c.error) << c.name;
  }
}

TEST(DwaFastWire, InPlaceReaderErrorTexts) {
  Bytes dwf5_rows = kTwoStatesDwf5;
  {  // one row label id for two transition spans
    const Bytes two_ids = cat({u32s({2}), hex({0, 0, 1, 0})});
    auto at = std::search(dwf5_rows.begin(), dwf5_rows.end(), two_ids.begin(), two_ids.end());
    dwf5_rows.erase(at, at + static_cast<ptrdiff_t>(two_ids.size()));
    const Bytes one_id = cat({u32s({1}), hex({0, 0})});
    dwf5_rows.insert(at, one_id.begin(), one_id.end());
  }
  auto with_start = [](Bytes b, uint8_t start) {
    b[4] = start;
    return b;
  };
  auto plus_byte = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"DWF3 descriptors past the end", cat({hex({'D', 'W', 'F', '3'}), u32s({0, 5, 0})}),
       "truncated DWF3 chunk descriptors"},
      {"DWF3 huge set count", cat({hex({'D', 'W', 'F', '3'}), u32s({0, 0, 0x40000000})}),
       "truncated DWF3 token locations"},
      {"DWF3 descriptor set counts", cat({hex({'D', 'W', 'F', '3'}), u32s({0, 1, 1}), u32s({4, 2}),
                                          u32s({1, 1}), hex({1, 1, 10, 2}), two_state_tail()}),
       "DWF3 token-set count mismatch"},
      {"DWF3 chunk past the end", cat({hex({'D', 'W', 'F', '3'}), u32s({0, 1, 1}), u32s({400, 1}),
                                       u32s({1, 1}), hex({1, 1, 10, 2})}),
       "truncated DWF3 chunk body"},
      {"DWF3 trailing byte", plus_byte(kTwoStatesDwf3), "trailing bytes in DWF3 runtime DWA"},
      {"DWF3 start state 2", with_start(kTwoStatesDwf3, 2), "invalid DWF3 start state"},
      {"DWF3 no states, start 7",
       cat({hex({'D', 'W', 'F', '3'}), u32s({7, 1, 1}), u32s({4, 1}), u32s({1, 1}),
            hex({1, 1, 10, 2}), two_state_tail(0)}),
       "<ok>"},
      {"DWF3 huge state count",
       cat({hex({'D', 'W', 'F', '3'}), u32s({0, 1, 1}), u32s({4, 1}), u32s({1, 1}),
            hex({1, 1, 10, 2}), two_state_tail(0xFFFFFFFF)}),
       "truncated DWF3 states"},
      {"DWF7 short header", hex({'D', 'W', 'F', '7', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "invalid DWF7 runtime DWA header"},
      {"DWF7 span past the slab", cat({hex({'D', 'W', 'F', '7'}), u32s({0, 1, 1}), u32s({0, 2, 1}),
                                       hex({10, 0, 12, 0}), two_state_tail()}),
       "DWF7 token span is outside range slab"},
      {"DWF7 ranges past the end", cat({hex({'D', 'W', 'F', '7'}), u32s({0, 0, 9})}),
       "truncated DWF7 token ranges"},
      {"DWF7 trailing byte", plus_byte(kTwoStatesDwf7), "trailing bytes in DWF7 runtime DWA"},
      {"narrow short header", hex({'D', 'W', 'F', '5', 0, 0, 0, 0}),
       "invalid backed narrow runtime DWA header"},
      {"narrow locations past the end", cat({hex({'D', 'W', 'F', '6'}), u32s({0, 0x1000000, 0})}),
       "truncated DWF4 token locations"},
      {"narrow body past the end", cat({hex({'D', 'W', 'F', '4'}), u32s({0, 0, 0xFFFFFFFF})}),
       "truncated DWF4 token body"},
      {"DWF8 odd body", cat({hex({'D', 'W', 'F', '8'}), u32s({0, 0, 1}), hex({0})}),
       "DWF8 compact token body is not u16-aligned"},
      {"DWF8 offsets go back", cat({hex({'D', 'W', 'F', '8'}), u32s({0, 2, 4}),
                                    hex({4, 0, 0, 0, 0, 0}), hex({0, 0, 0, 0, 0, 0}),
                                    hex({0, 0, 0, 0}), hex({1, 0, 2, 0}), u32s({0})}),
       "invalid DWF8 compact token offsets"},
      {"DWF8 overflow location past V", cat({hex({'D', 'W', 'F', '8'}), u32s({0, 1, 0}),
                                             hex({0, 0, 0}), hex({1, 0, 0}), hex({0, 0}), u32s({0})}),
       "invalid DWF8 compact token offsets"},
      {"DWF5 row label ids", dwf5_rows, "DWF5 row/span count mismatch"},
      {"narrow trailing byte", plus_byte(kTwoStatesDwf8), "trailing bytes in DWF4 runtime DWA"},
      {"narrow start state 2", with_start(kTwoStatesDwf6, 2), "invalid DWF4 start state"},
  };
  for (const Case& c : cases) {
    auto got = PackedRuntimeDwa::from_fast_wire_bytes(c.bytes);
    EXPECT_EQ(got ? "<ok>" : got.error(), c.error) << c.name;
  }
  // The section must be the named part of its backing buffer.
  auto buffer = std::make_shared<const Bytes>(kTwoStatesDwf5);
  const std::span<const uint8_t> whole(*buffer);
  auto framing = [&](std::span<const uint8_t> bytes, size_t at) {
    auto got = PackedRuntimeDwa::from_fast_wire_bytes_backed(bytes, buffer, at);
    return got ? std::string("<ok>") : got.error();
  };
  EXPECT_EQ(framing(whole, 1), "backed DWA section is outside artifact");
  EXPECT_EQ(framing(whole.subspan(1), 0), "backed DWA section does not match artifact backing");
  EXPECT_EQ(framing(whole, SIZE_MAX), "overflowing backed DWA section range");
  EXPECT_EQ(framing(whole.first(3), 0), "invalid fast runtime DWA header");
}

// Every read of a view, in every form, and the walks of the writers.
void use_every_part(const PackedRuntimeDwa& v) {
  use_view(v);
  for (uint32_t a = 0; a < v.num_token_sets() && a < 64; ++a)
    if (auto t = v.token_set(a)) (void)t->decode();
  (void)v.transition_token_set_ids();
  (void)v.fast_wire_bytes();
}

TEST(DwaFastWireSweep, ReaderSurvivesDamage) {
  DWA d = random_dwa(11);
  d.add_transition(0, 5, 0, uniform(0, 3, {1, 5, 900}));
  auto view = PackedRuntimeDwa::from_packed_bytes(d.to_packed_bytes());
  ASSERT_TRUE(view);
  PackedRuntimeDwa nonnegative = *view;
  for (int32_t& l : nonnegative.label_pool.values) l &= 0x7FFF;
  Bytes wide;
  view->append_fast_wire_bytes(wide);
  ASSERT_EQ(wide[3], '2');
  for (const Bytes& valid : {wide, kTwoStatesDwf1, nonnegative.fast_wire_bytes(), kTwoStatesDwf3,
                             kTwoStatesDwf4, kTwoStatesDwf6, kTwoStatesDwf7, kTwoStatesDwf8}) {
    SCOPED_TRACE(std::string(valid.begin(), valid.begin() + 4));
    auto read = [](const Bytes& b) {
      if (auto r = PackedRuntimeDwa::from_fast_wire_bytes(b)) use_every_part(*r);
    };
    for (size_t len = 0; len < valid.size(); ++len)
      read(Bytes(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(len)));
    std::mt19937 rng(4109);
    for (int i = 0; i < 3000; ++i) {
      Bytes b = valid;
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k)
        b[rng() % b.size()] = static_cast<uint8_t>(rng());
      read(b);
    }
  }
}

}  // namespace
}  // namespace zorvane::weighted_automata
