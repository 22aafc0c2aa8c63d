// The packed runtime DWA view against the DWA it was built from: every
// (state, label) transition, final weight, token set and weight answer must
// agree, on seeded random automata in every storage form the builders pick,
// plus the fixed layouts, the narrow-fit boundaries and hostile views.
#include "zorvane/weighted_automata/runtime_dwa.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>

#include "test_weights.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::weighted_automata {
namespace {

using testing::W;
using weight::RangeSet;
using weight::SharedTokenSet;
using weight::TokenRange;

std::vector<PackedRange> ranges_of(const RangeSet& set) {
  std::vector<PackedRange> out;
  for (const TokenRange& r : set.ranges()) out.push_back({r.first, r.last});
  return out;
}

uint32_t word_spans_of(const RangeSet& set) {
  uint64_t words = 0;
  for (const TokenRange& r : set.ranges()) words += range_word_span(r.first, r.last);
  return static_cast<uint32_t>(std::min<uint64_t>(words, 0xFFFFFFFFu));
}

void expect_token_set(const PackedRuntimeDwaTokenSetRef& ref, const RangeSet& set,
                      const std::string& where) {
  EXPECT_EQ(ref.decode(), ranges_of(set)) << where;
  EXPECT_EQ(ref.range_count(), set.range_count()) << where;
  EXPECT_EQ(ref.word_spans, word_spans_of(set)) << where;
}

// The view's weight answers exactly what `w` holds: full flag, entries in
// order, and the per-TSID lookup at each run's ends and in the gaps.
void expect_weight(const PackedRuntimeWeightRef& ref, const Weight& w, const std::string& where) {
  auto it = ref.entries();
  if (w.is_full()) {
    EXPECT_NE(it.full(), 0u) << where;
    EXPECT_FALSE(it.next()) << where;
    EXPECT_FALSE(ref.token_set_for_tsid(0)) << where;
    return;
  }
  EXPECT_EQ(it.full(), 0u) << where;
  uint64_t next_free = 0;
  for (const weight::Run& run : w.runs()) {
    const auto e = it.next();
    ASSERT_TRUE(e) << where;
    EXPECT_EQ(e->tsids, (PackedRange{run.first, run.last})) << where;
    expect_token_set(e->tokens, *run.tokens, where);
    for (uint32_t tsid : {run.first, run.last}) {
      const auto t = ref.token_set_for_tsid(tsid);
      ASSERT_TRUE(t) << where << " tsid " << tsid;
      expect_token_set(*t, *run.tokens, where);
    }
    if (next_free < run.first) {
      EXPECT_FALSE(ref.token_set_for_tsid(run.first - 1)) << where;
    }
    next_free = uint64_t{run.last} + 1;
  }
  if (next_free <= 0xFFFFFFFFu) {
    EXPECT_FALSE(ref.token_set_for_tsid(static_cast<uint32_t>(next_free))) << where;
  }
  EXPECT_FALSE(it.next()) << where;
}

// Every (state, label) of `check_states` against the DWA, over each row's
// labels, their neighbours and the extremes; final weights; the ids past
// the end; and the token sets listed for transitions.
void expect_view_matches(const PackedRuntimeDwa& view, const DWA& dwa,
                         const std::vector<StateId>& check_states) {
  ASSERT_EQ(view.num_states(), dwa.num_states());
  EXPECT_EQ(view.start_state, dwa.start_state());
  for (StateId s : check_states) {
    const DWAState& state = dwa.states()[s];
    std::set<Label> probe = {INT32_MIN, INT32_MAX, -1, 0, 0xFFFF, kReservedNarrowLabel};
    for (const auto& [label, edge] : state.transitions.deref()) {
      probe.insert(label);
      if (label > INT32_MIN) probe.insert(label - 1);
      if (label < INT32_MAX) probe.insert(label + 1);
    }
    for (Label label : probe) {
      const std::string where = "state " + std::to_string(s) + " label " + std::to_string(label);
      const WeightedTarget* edge = state.transitions.find(label);
      const auto got = view.transition(s, label);
      ASSERT_EQ(got.has_value(), edge != nullptr) << where;
      if (!edge) continue;
      EXPECT_EQ(got->target, edge->target) << where;
      expect_weight(got->weight, edge->weight, where);
    }
    const auto fw = view.final_weight(s);
    ASSERT_EQ(fw.has_value(), state.final_weight.has_value()) << "final of " << s;
    if (fw) expect_weight(*fw, *state.final_weight, "final of " + std::to_string(s));
  }
  const auto past = static_cast<uint32_t>(dwa.num_states());
  EXPECT_FALSE(view.transition(past, 0));
  EXPECT_FALSE(view.final_weight(past));
  EXPECT_FALSE(view.state_record(past));
  EXPECT_FALSE(view.state_record(UINT32_MAX));
  EXPECT_FALSE(view.token_set(static_cast<uint32_t>(view.num_token_sets())));
  EXPECT_FALSE(view.weight_record(static_cast<uint32_t>(view.num_weights())));
  EXPECT_FALSE(view.target_value_at(UINT64_MAX));
  EXPECT_FALSE(view.weight_value_at(UINT64_MAX));
  EXPECT_FALSE(view.weight_token_id_at(UINT64_MAX));

  // The listed token sets are exactly those of transition weights.
  std::set<std::vector<PackedRange>> expected, listed;
  for (const DWAState& state : dwa.states())
    for (const auto& [label, edge] : state.transitions.deref())
      if (!edge.weight.is_full())
        for (const weight::Run& run : edge.weight.runs()) expected.insert(ranges_of(*run.tokens));
  for (uint32_t id : view.transition_token_set_ids()) listed.insert(*view.token_set(id)->decode());
  EXPECT_EQ(listed, expected);
}

std::vector<StateId> all_states(const DWA& dwa) {
  std::vector<StateId> out(dwa.num_states());
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<StateId>(i);
  return out;
}

enum class Store { Chunks, FlatU16, Materialized, Narrow };

Store store_of(const PackedRuntimeDwa& v) {
  if (v.owned_narrow) return Store::Narrow;
  if (v.materialized_token_sets) return Store::Materialized;
  if (v.flat_token_ranges_u16) return Store::FlatU16;
  return Store::Chunks;
}

// ------------------------------------------------------- random automata

struct RandomShape {
  uint32_t states = 20;
  uint32_t max_row = 5;
  std::vector<Label> labels = {-3, 0, 1, 2, 5, 9, 0xFFFE, kReservedNarrowLabel};
  uint32_t weights = 12;
  uint32_t token_sets = 10;
  uint32_t max_tsid = 40;
  uint32_t max_token = 8000;
  uint32_t max_set_ranges = 6;
  uint32_t max_extent = 12;
  // Extra states with empty rows, never reached, to pass the state limit of
  // the narrow backed layout.
  uint32_t padding_states = 0;
};

// Up to `max_set_ranges` separate ranges (never touching, so the set keeps
// them all), mostly short, spread over [0, max_token].
SharedTokenSet random_set(std::mt19937& rng, const RandomShape& shape) {
  const uint32_t n = 1 + rng() % shape.max_set_ranges;
  const uint32_t gap = 1 + shape.max_token / (4 * n);
  std::vector<TokenRange> ranges;
  uint64_t pos = rng() % gap;
  for (uint32_t i = 0; i < n && pos <= shape.max_token; ++i) {
    const uint32_t extent = rng() % 4 == 0 ? rng() % (shape.max_extent + 1) : rng() % 3;
    const uint64_t hi = std::min<uint64_t>(shape.max_token, pos + extent);
    ranges.push_back({static_cast<uint32_t>(pos), static_cast<uint32_t>(hi)});
    pos = hi + 2 + rng() % gap;
  }
  return weight::shared_rangeset(RangeSet::from_ranges(ranges));
}

DWA random_dwa(uint32_t seed, const RandomShape& shape) {
  std::mt19937 rng(seed);
  std::vector<SharedTokenSet> sets;
  for (uint32_t i = 0; i < shape.token_sets; ++i) sets.push_back(random_set(rng, shape));
  std::vector<Weight> weights = {Weight::all()};
  while (weights.size() < shape.weights) {
    std::vector<weight::Run> runs;
    uint32_t tsid = rng() % 3;
    while (tsid <= shape.max_tsid && runs.size() < 4) {
      const uint32_t last = std::min(shape.max_tsid, tsid + static_cast<uint32_t>(rng() % 4));
      runs.push_back({tsid, last, sets[rng() % sets.size()]});
      tsid = last + 2 + rng() % 5;
    }
    weights.push_back(Weight::from_tsid_runs_shared(std::move(runs)));
  }
  DWA d;
  for (uint32_t s = 1; s < shape.states; ++s) d.add_state();
  for (uint32_t s = 0; s < shape.states; ++s) {
    const uint32_t n = rng() % (shape.max_row + 1);
    for (uint32_t k = 0; k < n; ++k)
      d.add_transition(s, shape.labels[rng() % shape.labels.size()], rng() % shape.states,
                       weights[rng() % weights.size()]);
    if (rng() % 3 == 0) d.set_final_weight(s, weights[rng() % weights.size()]);
  }
  for (uint32_t i = 0; i < shape.padding_states; ++i) d.add_state();
  d.set_start_state(rng() % shape.states);
  return d;
}

// Past the state limit of the narrow backed layout, every field narrow.
RandomShape narrow_shape() {
  RandomShape narrow;
  narrow.labels = {0, 1, 2, 5, 9, 0xFFFE, kReservedNarrowLabel};
  narrow.padding_states = 131072;
  narrow.max_set_ranges = 420;  // some sets raw, some coded
  narrow.max_extent = 40;       // overflow extents
  narrow.token_sets = 30;
  return narrow;
}

struct RandomCase {
  const char* name;
  RandomShape shape;
  Store pooled;  // always chunks
  Store direct;
};

std::vector<RandomCase> random_cases() {
  std::vector<RandomCase> cases;
  cases.push_back({"small", {}, Store::Chunks, Store::FlatU16});
  RandomShape wide;
  wide.max_token = 2000000;  // token ids past u16
  cases.push_back({"wide tokens", wide, Store::Chunks, Store::Materialized});
  RandomShape mid;
  mid.max_token = 65535;  // u16 pairs, but lo past the 13-bit code field
  cases.push_back({"u16 tokens", mid, Store::Chunks, Store::FlatU16});
  cases.push_back({"narrow", narrow_shape(), Store::Chunks, Store::Narrow});
  return cases;
}

TEST(PackedRuntimeDwa, RandomAutomataMatchTheirViewOnBothRoads) {
  bool saw_raw = false;
  bool saw_overflow = false;
  for (const RandomCase& c : random_cases()) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      DWA dwa = random_dwa(seed, c.shape);
      std::vector<StateId> check(c.shape.states);
      for (uint32_t i = 0; i < c.shape.states; ++i) check[i] = i;
      if (c.shape.padding_states) check.push_back(static_cast<StateId>(dwa.num_states() - 1));

      if (c.shape.padding_states == 0) {
        auto pooled = PackedRuntimeDwa::from_dwa(dwa);
        ASSERT_TRUE(pooled) << pooled.error();
        EXPECT_EQ(store_of(*pooled), c.pooled);
        expect_view_matches(*pooled, dwa, check);
      }

      DWA shared = DWA(dwa).share_exact_transition_rows_owned();
      auto direct = PackedRuntimeDwa::from_dwa(shared);
      ASSERT_TRUE(direct) << direct.error();
      EXPECT_EQ(store_of(*direct), c.direct);
      expect_view_matches(*direct, shared, check);
      if (direct->owned_narrow) {
        for (const auto& span : direct->owned_narrow->token_spans) saw_raw |= (span.start & 1) != 0;
        saw_overflow |= !direct->owned_narrow->token_range_overflows.empty();
      }
    }
  }
  // The narrow automata hold raw sets and overflow extents.
  EXPECT_TRUE(saw_raw);
  EXPECT_TRUE(saw_overflow);
}

// ------------------------------------------------------- fast wire forms

// Every view the builders make, saved in its fast wire form and read back
// (by copy, and in place at an offset of a larger buffer), answers as the
// DWA does; a view read in place is saved again as the same bytes.
TEST(PackedRuntimeDwa, FastWireRoundTripsOnRandomAutomata) {
  RandomShape small;
  small.labels = {0, 1, 2, 5, 9, 0xFFFE, kReservedNarrowLabel};
  RandomShape wide_tokens = small;
  wide_tokens.max_token = 2000000;
  RandomShape many_states = small;
  many_states.max_token = 65535;  // u16 pairs, no compact codes
  many_states.padding_states = 131072;
  struct Case {
    const char* name;
    RandomShape shape;
    char pooled;  // the form of each road's view; 0: road not taken
    char direct;
  };
  const std::vector<Case> cases = {
      {"negative labels", {}, '2', '2'},
      {"narrow fields", small, '5', '5'},
      {"wide tokens", wide_tokens, '5', '5'},
      {"many states with a u16 slab", many_states, 0, '7'},
      {"owned narrow", narrow_shape(), 0, '8'},
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      const DWA dwa = random_dwa(seed, c.shape);
      const DWA shared = DWA(dwa).share_exact_transition_rows_owned();
      std::vector<StateId> check(c.shape.states);
      for (uint32_t i = 0; i < c.shape.states; ++i) check[i] = i;
      for (const auto& [road, form, source] :
           {std::tuple{"pooled", c.pooled, &dwa}, std::tuple{"direct", c.direct, &shared}}) {
        if (form == 0) continue;
        SCOPED_TRACE(road);
        auto view = road == std::string("pooled") ? PackedRuntimeDwa::from_dwa(*source)
                                                  : PackedRuntimeDwa::from_shared_dwa_direct(*source);
        ASSERT_TRUE(view) << view.error();
        const std::vector<uint8_t> bytes = view->fast_wire_bytes();
        ASSERT_GE(bytes.size(), 4u);
        EXPECT_EQ(bytes[3], form);
        if (const auto direct = view->direct_fast_wire_len()) {
          EXPECT_EQ(*direct, bytes.size());
          std::vector<uint8_t> region(*direct);
          EXPECT_TRUE(view->write_direct_fast_wire_bytes(region));
          EXPECT_EQ(region, bytes);
        }
        auto copied = PackedRuntimeDwa::from_fast_wire_bytes(bytes);
        ASSERT_TRUE(copied) << copied.error();
        expect_view_matches(*copied, *source, check);
        std::vector<uint8_t> artifact = {0xAA, 0xBB};
        view->append_fast_wire_bytes(artifact);
        const size_t len = artifact.size() - 2;
        auto backing = std::make_shared<const std::vector<uint8_t>>(std::move(artifact));
        auto in_place = PackedRuntimeDwa::from_fast_wire_bytes_backed(
            std::span<const uint8_t>(*backing).subspan(2, len), backing, 2);
        ASSERT_TRUE(in_place) << in_place.error();
        expect_view_matches(*in_place, *source, check);
        const std::vector<uint8_t> section(backing->begin() + 2, backing->end());
        if (in_place->backed) EXPECT_EQ(in_place->fast_wire_bytes(), section);
      }
    }
  }
}

// ------------------------------------------------------- pooled road layout

// `n` distinct one-token sets, each on its own weight and transition.
DWA with_token_sets(uint32_t n) {
  DWA d;
  const StateId t = d.add_state();
  for (uint32_t i = 0; i < n; ++i) d.add_transition(0, static_cast<Label>(i), t, W(0, {i}));
  return d;
}

TEST(PackedRuntimeDwa, PooledRoadCutsTokenSetsIntoChunksOf1024) {
  struct Case {
    uint32_t sets;
    std::vector<size_t> chunk_sizes;
  };
  for (const Case& c : std::vector<Case>{{0, {}}, {1024, {1024}}, {1025, {1024, 1}},
                                         {2500, {1024, 1024, 452}}}) {
    SCOPED_TRACE(c.sets);
    DWA dwa = with_token_sets(c.sets);
    auto view = PackedRuntimeDwa::from_dwa(dwa);
    ASSERT_TRUE(view);
    std::vector<size_t> sizes;
    for (const auto& chunk : view->token_set_chunks) sizes.push_back(chunk.spans.size());
    EXPECT_EQ(sizes, c.chunk_sizes);
    ASSERT_EQ(view->token_set_locations.size(), c.sets);
    if (c.sets == 1025) {
      EXPECT_EQ(view->token_set_locations[1024], (PackedRuntimeTokenSetLocation{1, 0}));
    }
    expect_view_matches(*view, dwa, {0});

    // Encoding the chunks on one thread or on the pool gives the same view.
    std::optional<PackedRuntimeDwa> serial;
    tbb::task_arena(1).execute([&] { serial = *PackedRuntimeDwa::from_dwa(dwa); });
    ASSERT_EQ(serial->token_set_chunks.size(), view->token_set_chunks.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(serial->token_set_chunks[i].ranges, view->token_set_chunks[i].ranges);
      EXPECT_EQ(serial->token_set_chunks[i].spans, view->token_set_chunks[i].spans);
    }
  }
}

TEST(PackedRuntimeDwa, PooledRoadLayout) {
  // Two weights with the same TSID runs and different sets share a geometry;
  // the full weight has geometry 0 and no token ids; an empty row gets an
  // empty span at the current end of the pools.
  DWA d;
  const StateId s1 = d.add_state();
  d.add_state();
  const Weight a = W(3, {1});
  const Weight b = W(3, {2});
  d.add_transition(0, 1, s1, a);
  d.add_transition(0, 2, s1, b);
  d.add_transition(0, 3, s1, Weight::all());
  d.set_final_weight(2, a);
  auto view = PackedRuntimeDwa::from_dwa(d);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->weights.size(), 3u);
  EXPECT_EQ(view->geometries.size(), 2u);
  EXPECT_TRUE(view->geometries[0].empty());
  EXPECT_EQ(view->weights[0], (PackedRuntimeWeight{1, 0, 0}));
  EXPECT_EQ(view->weights[1], (PackedRuntimeWeight{1, 1, 0}));
  EXPECT_EQ(view->weights[2], (PackedRuntimeWeight{0, 2, 1}));
  EXPECT_EQ(view->weight_token_ids, (std::vector<uint32_t>{0, 1}));
  ASSERT_EQ(view->label_pool.spans.size(), 2u);  // rows {1,2,3} and the empty row
  EXPECT_EQ(view->label_pool.spans[1], (PackedRuntimeSpan{3, 0}));
  EXPECT_EQ(view->states[1], (PackedRuntimeState{1, kNoFinalWeight}));
  EXPECT_EQ(view->states[2], (PackedRuntimeState{1, 0}));
  EXPECT_EQ(view->transition_token_set_ids(), (std::vector<uint32_t>{0, 1}));

  // No states at all (an automaton read back from a record may have none).
  for (bool shared : {false, true}) {
    DWA none({}, 0, shared);
    auto nv = PackedRuntimeDwa::from_dwa(none);
    ASSERT_TRUE(nv);
    EXPECT_EQ(nv->num_states(), 0u);
    EXPECT_FALSE(nv->transition(0, 0));
    EXPECT_FALSE(nv->final_weight(0));
  }

  // Only full weights: just the empty geometry, no token ids, nothing listed.
  DWA full;
  full.add_transition(0, 7, 0, Weight::all());
  auto fv = PackedRuntimeDwa::from_dwa(full);
  ASSERT_TRUE(fv);
  EXPECT_EQ(fv->geometries.size(), 1u);
  EXPECT_TRUE(fv->weight_token_ids.empty());
  EXPECT_TRUE(fv->transition_token_set_ids().empty());
  expect_view_matches(*fv, full, {0});
}

// ------------------------------------------------------- direct road layout

TEST(PackedRuntimeDwa, DirectRoadGroupsByIdentity) {
  // States 0 and 1 hold one shared row object; states 2 and 3 hold equal but
  // separately owned rows. A weight on a transition and a final weight gets
  // one id; a final-only weight is numbered after every transition weight.
  const Weight a = W(0, {1});
  const Weight final_only = W(1, {2});
  auto row = std::make_shared<DwaRowMap>();
  row->emplace(4, WeightedTarget{1, a});
  DwaRowMap owned;
  owned.emplace(4, WeightedTarget{1, a});
  // States 4 and 5 hold one packed row object, read from its pool in place.
  auto packed = testing::packed_row({-2, 4}, {3, 0}, {0, 1}, {Weight::all(), a});
  DWA d({DWAState{DwaTransitionMap::shared(row), final_only},
         DWAState{DwaTransitionMap::shared(row), std::nullopt},
         DWAState{DwaTransitionMap::owned(owned), a},
         DWAState{DwaTransitionMap::owned(owned), std::nullopt},
         DWAState{DwaTransitionMap::packed(packed), std::nullopt},
         DWAState{DwaTransitionMap::packed(packed), std::nullopt}},
        0, /*shared_transition_rows=*/true);
  auto view = PackedRuntimeDwa::from_dwa(d);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->states,
            (std::vector<PackedRuntimeState>{{0, 2}, {0, kNoFinalWeight}, {1, 0},
                                             {2, kNoFinalWeight}, {3, kNoFinalWeight},
                                             {3, kNoFinalWeight}}));
  EXPECT_EQ(view->rows.size(), 4u);
  EXPECT_FALSE(packed->is_materialized_for_testing());
  EXPECT_TRUE(view->token_set_chunks.empty());
  EXPECT_EQ(store_of(*view), Store::FlatU16);
  expect_view_matches(*view, d, all_states(d));
}

// A shared-row DWA past the narrow backed state limit holding the given
// token sets, one weight per set, one transition per weight from state 0.
DWA narrow_candidate(const std::vector<RangeSet>& sets, uint32_t states = 131073) {
  DWA d;
  for (uint32_t i = 1; i < states; ++i) d.add_state();
  for (size_t i = 0; i < sets.size(); ++i)
    d.add_transition(0, static_cast<Label>(i), 1,
                     Weight::from_token_set_for_tsid(0, sets[i]));
  d.set_final_weight(1, Weight::from_token_set_for_tsid(0, sets[0]));
  return std::move(d).share_exact_transition_rows_owned();
}

RangeSet spaced_ranges(uint32_t count, uint32_t extent = 0) {
  std::vector<TokenRange> r;
  for (uint32_t i = 0; i < count; ++i) r.push_back({i * 20, i * 20 + extent});
  return RangeSet::from_ranges(r);
}

TEST(PackedRuntimeDwa, NarrowTokenStreamCoding) {
  // Extents 6 and 7 (one overflow), 320 ranges coded, 321 stored raw.
  const std::vector<RangeSet> sets = {RangeSet::from_ranges({{5, 11}, {100, 107}}),
                                      spaced_ranges(320), spaced_ranges(321, 3)};
  DWA d = narrow_candidate(sets);
  auto view = PackedRuntimeDwa::from_dwa(d);
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->owned_narrow);
  const OwnedNarrowPackedRuntimeDwa& n = *view->owned_narrow;
  EXPECT_EQ(n.token_ranges[0], (6u << 13) | 5u);
  EXPECT_EQ(n.token_ranges[1], (7u << 13) | 100u);
  EXPECT_EQ(n.token_range_overflows, (std::vector<uint16_t>{7}));
  EXPECT_EQ(n.token_range_overflow_starts, (std::vector<uint32_t>{0, 1, 1}));
  EXPECT_EQ(n.token_spans[1].start, 2u * 2);
  EXPECT_EQ(n.token_spans[2].start, 322u * 2 + 1);
  EXPECT_EQ(n.token_ranges.size(), 2u + 320 + 2 * 321);
  EXPECT_EQ(view->token_set(2)->kind(), PackedRuntimeDwaTokenSetRef::Kind::RangesU16);
  EXPECT_EQ(view->token_set(1)->kind(), PackedRuntimeDwaTokenSetRef::Kind::Compact);
  // States: state 0 has no final weight (0), state 1 final weight id 0 (1).
  EXPECT_EQ(std::vector<uint8_t>(n.states.begin(), n.states.begin() + 8),
            (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 1, 0}));
  EXPECT_FALSE(view->flat_token_ranges_u16 || view->materialized_token_sets);
  expect_view_matches(*view, d, {0, 1, 2, 131072});
}

// One change to a narrow-fitting automaton per case; the copy appears or
// not as the narrow widths allow, and the view answers the same either way.
TEST(PackedRuntimeDwa, NarrowCopyOnlyWhenEveryFieldFits) {
  struct Case {
    const char* name;
    std::function<DWA()> build;
    Store store;
  };
  const RangeSet small = RangeSet::from_ranges({{1, 3}});
  auto with_label = [small](Label label) {
    return [small, label] {
      DWA d = narrow_candidate({small});
      d.add_transition(2, label, 0, Weight::from_token_set_for_tsid(0, small));
      return std::move(d).share_exact_transition_rows_owned();
    };
  };
  auto with_row = [small](uint32_t len) {
    return [small, len] {
      DWA d = narrow_candidate({small});
      for (uint32_t i = 0; i < len; ++i)
        d.add_transition(2, static_cast<Label>(i), 0, Weight::from_token_set_for_tsid(0, small));
      return std::move(d).share_exact_transition_rows_owned();
    };
  };
  auto with_row_classes = [small](uint32_t classes) {
    return [small, classes] {
      DWA d = narrow_candidate({small});
      const Weight w = Weight::from_token_set_for_tsid(0, small);
      // States 2.. get distinct one-entry rows (by target): `classes` in all,
      // with the row of state 0 and the shared empty row.
      for (uint32_t i = 0; i + 2 < classes; ++i) d.add_transition(2 + i, 1, i, w);
      return std::move(d).share_exact_transition_rows_owned();
    };
  };
  const std::vector<Case> cases = {
      {"fits", [&] { return narrow_candidate({small}); }, Store::Narrow},
      {"narrow backed layout covers it", [&] { return narrow_candidate({small}, 131072); },
       Store::FlatU16},
      {"reserved label", with_label(kReservedNarrowLabel), Store::Narrow},
      {"label 0xFFFE", with_label(0xFFFE), Store::Narrow},
      {"label 0xFFFF", with_label(0xFFFF), Store::FlatU16},
      {"negative label", with_label(-1), Store::FlatU16},
      {"row of 1023", with_row(1023), Store::Narrow},
      {"row of 1024", with_row(1024), Store::FlatU16},
      {"65536 row classes", with_row_classes(65536), Store::Narrow},
      {"65537 row classes", with_row_classes(65537), Store::FlatU16},
      {"token lo 8191", [] { return narrow_candidate({RangeSet::from_ranges({{8191, 8199}})}); },
       Store::Narrow},
      {"token lo 8192", [] { return narrow_candidate({RangeSet::from_ranges({{8192, 8192}})}); },
       Store::FlatU16},
      {"token hi 65535", [] { return narrow_candidate({RangeSet::from_ranges({{1, 1}, {65535, 65535}})}); },
       Store::FlatU16},
      {"token hi 65536", [] { return narrow_candidate({RangeSet::from_ranges({{1, 1}, {65530, 65536}})}); },
       Store::Materialized},
      {"geometry TSID past u16",
       [small] {
         DWA d = narrow_candidate({small});
         d.add_transition(2, 1, 0, Weight::from_token_set_for_tsid(0x10000, small));
         return std::move(d).share_exact_transition_rows_owned();
       },
       Store::FlatU16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWA d = c.build();
    auto view = PackedRuntimeDwa::from_dwa(d);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(store_of(*view), c.store);
    expect_view_matches(*view, d, {0, 1, 2, 3, static_cast<StateId>(d.num_states() - 1)});
  }
}

// ------------------------------------------------------- reads and readers

TEST(PackedRuntimeDwa, TokenSetRefDecoding) {
  using Ref = PackedRuntimeDwaTokenSetRef;
  const std::vector<uint16_t> codes = {0x2005, 0xDFFF, 0xE005, 0x0009, 0xE100};
  const std::vector<uint16_t> overflows = {300, 9};
  EXPECT_EQ(Ref(0, 0, Ref::Compact{codes, overflows}).decode(),
            (std::vector<PackedRange>{{5, 6}, {8191, 8197}, {5, 305}, {9, 9}, {256, 265}}));
  // An overflow code with no overflow value left is undecodable.
  EXPECT_FALSE(Ref(0, 0, Ref::Compact{codes, {overflows.data(), 1}}).decode());
  const std::vector<uint8_t> code_bytes = {0x05, 0x20, 0x05, 0xE0};
  const std::vector<uint8_t> overflow_bytes = {0x2C, 0x01};
  EXPECT_EQ(Ref(0, 0, Ref::CompactBytes{code_bytes, overflow_bytes}).decode(),
            (std::vector<PackedRange>{{5, 6}, {5, 305}}));
  const std::vector<uint8_t> pair_bytes = {1, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Ref(0, 0, Ref::RangeBytesU16{pair_bytes}).decode(),
            (std::vector<PackedRange>{{1, 2}, {65535, 65535}}));
  // {(5, 9), (12, 12)} as varint gap/extent pairs; a lo past u32 ends it.
  const std::vector<uint8_t> varint = {5, 4, 2, 0};
  EXPECT_EQ(Ref(0, 0, Ref::Varint{2, varint}).decode(),
            (std::vector<PackedRange>{{5, 9}, {12, 12}}));
  EXPECT_FALSE(Ref(0, 0, Ref::Varint{3, varint}).decode());
  const std::vector<uint8_t> past = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 1, 0};
  EXPECT_FALSE(Ref(0, 0, Ref::Varint{2, past}).decode());
}

TEST(PackedRuntimeDwa, WordSpans) {
  EXPECT_EQ(range_word_span(60, 70), 2u);
  EXPECT_EQ(range_word_span(0, 63), 1u);
  EXPECT_EQ(range_word_span(64, 127), 1u);
  EXPECT_EQ(range_word_span(0xFFFFFFC0u, 0xFFFFFFFFu), 1u);
  EXPECT_EQ(range_word_span(0, 0xFFFFFFFFu), 67108864u);
  std::vector<SharedTokenSet> sets = {weight::empty_rangeset(),
                                      weight::shared_rangeset(RangeSet::range(60, 70)),
                                      weight::shared_rangeset(RangeSet::from_ranges({{0, 63}, {128, 191}}))};
  auto chunk = encode_token_set_chunk(sets);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->spans, (std::vector<PackedRuntimeTokenSetSpan>{{0, 0, 0}, {0, 1, 2}, {1, 2, 2}}));
}

TEST(PackedRuntimeDwa, ByteReaders) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool u64;
    std::optional<uint64_t> value;  // nullopt: error
    std::string error;
    size_t cursor_after;
  };
  const std::vector<Case> cases = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, 4294967295u, "", 5},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, false, std::nullopt, "overflowing packed DWA u32 varint", 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x8F}, false, std::nullopt, "overflowing packed DWA u32 varint", 0},
      {{0x80, 0x00}, false, 0, "", 2},  // non-minimal
      {{0x80}, false, std::nullopt, "truncated packed DWA varint", 0},
      {{}, false, std::nullopt, "truncated packed DWA varint", 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, UINT64_MAX, "", 10},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, true, std::nullopt,
       "overflowing packed DWA u64 varint", 0},
      {{0x81, 0x80}, true, std::nullopt, "truncated packed DWA varint", 0},
  };
  for (const Case& c : cases) {
    size_t cursor = 0;
    std::optional<uint64_t> got;
    std::string err;
    if (c.u64) {
      auto r = take_var_u64(c.bytes, cursor);
      r ? void(got = *r) : void(err = r.error());
    } else {
      auto r = take_var_u32(c.bytes, cursor);
      r ? void(got = *r) : void(err = r.error());
    }
    EXPECT_EQ(got, c.value) << c.bytes.size();
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(cursor, c.cursor_after);
  }
  const std::vector<uint8_t> four = {1, 2, 3, 4, 5, 6, 7};
  size_t cursor = 0;
  EXPECT_EQ(take_fixed_u32(four, cursor), 0x04030201u);
  EXPECT_EQ(cursor, 4u);
  EXPECT_EQ(take_fixed_u32(four, cursor), std::unexpected(std::string("truncated fast DWA u32")));
  EXPECT_EQ(cursor, 4u);
  cursor = SIZE_MAX - 1;
  EXPECT_EQ(take_fixed_u32(four, cursor),
            std::unexpected(std::string("overflowing fast DWA offset")));
}

// ------------------------------------------------------- hostile views

// A small hand-made owned view: state 0 → row 0 {1 → (1, weight 0), 3 →
// (0, weight 1)}, state 1 → row 1 (empty) with final weight 0.
PackedRuntimeDwa handmade_view() {
  PackedRuntimeDwa v;
  v.token_set_chunks = {{{{1, 2}, {9, 9}}, {{0, 1, 1}, {1, 1, 1}}}};
  v.token_set_locations = {{0, 0}, {0, 1}};
  v.geometries = {{}, {{0, 3}, {7, 8}}};
  v.weights = {{1, 0, 0}, {0, 2, 1}};
  v.weight_token_ids = {0, 1};
  v.label_pool = {{1, 3}, {{0, 2}, {2, 0}}};
  v.target_pool = {{1, 0}, {{0, 2}, {2, 0}}};
  v.weight_id_pool = {{0, 1}, {{0, 2}, {2, 0}}};
  v.rows = {{0, 0, 0}, {1, 1, 1}};
  v.states = {{0, kNoFinalWeight}, {1, 0}};
  return v;
}

TEST(PackedRuntimeDwa, HandmadeViewReads) {
  const PackedRuntimeDwa v = handmade_view();
  ASSERT_TRUE(v.transition(0, 1));
  EXPECT_EQ(v.transition(0, 1)->target, 1u);
  EXPECT_FALSE(v.transition(0, 2));
  EXPECT_FALSE(v.transition(0, 0));
  EXPECT_FALSE(v.transition(0, 4));
  EXPECT_FALSE(v.transition(1, 1));
  const auto w = v.final_weight(1);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->token_set_for_tsid(3)->decode(), (std::vector<PackedRange>{{1, 2}}));
  EXPECT_EQ(w->token_set_for_tsid(7)->decode(), (std::vector<PackedRange>{{9, 9}}));
  EXPECT_FALSE(w->token_set_for_tsid(5));
  EXPECT_FALSE(w->token_set_for_tsid(9));
  auto full = v.transition(0, 3)->weight.entries();
  EXPECT_EQ(full.full(), 1u);
  EXPECT_FALSE(full.next());
  EXPECT_FALSE(v.transition(0, 3)->weight.token_set_for_tsid(0));
  // Weight 0 (on label 1) uses sets 0 and 1; the full weight uses none.
  EXPECT_EQ(v.transition_token_set_ids(), (std::vector<uint32_t>{0, 1}));
}

TEST(PackedRuntimeDwa, DanglingIdsAnswerNothing) {
  struct Case {
    const char* name;
    std::function<void(PackedRuntimeDwa&)> damage;
    bool transition_found;  // state 0, label 1
  };
  const std::vector<Case> cases = {
      {"row id past rows", [](auto& v) { v.states[0].row = 9; }, false},
      {"label span id past spans", [](auto& v) { v.rows[0].labels = 9; }, false},
      {"label span past values", [](auto& v) { v.label_pool.spans[0] = {1, 5}; }, false},
      {"target span shorter", [](auto& v) { v.target_pool.spans[0] = {0, 0}; }, false},
      {"target span past values", [](auto& v) { v.target_pool.spans[0] = {UINT32_MAX, 2}; }, false},
      {"weight id names nothing", [](auto& v) { v.weight_id_pool.values[0] = 7; }, false},
      {"target not a state", [](auto& v) { v.target_pool.values[0] = 77; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackedRuntimeDwa v = handmade_view();
    c.damage(v);
    EXPECT_EQ(v.transition(0, 1).has_value(), c.transition_found);
    (void)v.transition_token_set_ids();
  }

  PackedRuntimeDwa v = handmade_view();
  v.states[1].final_weight = 5;
  EXPECT_FALSE(v.final_weight(1));
  v = handmade_view();
  v.weights[0].geometry = 9;  // geometry that does not exist
  EXPECT_FALSE(v.final_weight(1)->token_set_for_tsid(3));
  EXPECT_EQ(v.final_weight(1)->entries().entry_count(), 0u);
  v = handmade_view();
  v.weights[0].token_ids_start = 1;  // second entry's token id falls off the list
  auto it = v.final_weight(1)->entries();
  EXPECT_TRUE(it.next());
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.next());
  v = handmade_view();
  v.token_set_chunks[0].spans[1] = {1, 5, 1};  // span past its chunk
  EXPECT_FALSE(v.token_set(1));
  v = handmade_view();
  v.token_set_locations[1] = {3, 0};
  EXPECT_FALSE(v.token_set(1));
  v = handmade_view();
  v.materialized_token_sets = std::vector<SharedTokenSet>{weight::shared_rangeset(RangeSet::range(1, 2))};
  EXPECT_FALSE(v.token_set(0));  // no word spans: nothing, and no fallback
  v.materialized_token_word_spans = std::vector<uint32_t>{1};
  EXPECT_EQ(v.token_set(0)->kind(), PackedRuntimeDwaTokenSetRef::Kind::Materialized);
  EXPECT_FALSE(v.token_set(1));
  v = handmade_view();
  v.flat_token_ranges_u16 = std::vector<PackedRangeU16>{{1, 2}};
  v.flat_token_spans = std::vector<PackedRuntimeTokenSetSpan>{{0, 1, 1}, {1, 1, 1}};
  EXPECT_EQ(v.token_set(0)->decode(), (std::vector<PackedRange>{{1, 2}}));
  EXPECT_FALSE(v.token_set(1));
}

TEST(PackedRuntimeDwa, NarrowTokenSpansThatDisagreeAnswerNothing) {
  PackedRuntimeDwa v;
  OwnedNarrowPackedRuntimeDwa n;
  n.token_ranges = {1, 2, 3, 0xE004, 5};
  // set 0: raw, 3 units (odd); set 1: coded, 2 units for 2 ranges.
  n.token_spans = {{0 * 2 + 1, 1, 1}, {3 * 2, 2, 1}};
  n.token_range_overflow_starts = {0, 0};
  n.token_range_overflows = {9};
  v.owned_narrow = n;
  EXPECT_FALSE(v.token_set(0));
  EXPECT_EQ(v.token_set(1)->decode(), (std::vector<PackedRange>{{4, 13}, {5, 5}}));
  v.owned_narrow->token_spans[1].len = 3;  // unit count differs from range count
  EXPECT_FALSE(v.token_set(1));
  v.owned_narrow->token_spans[1].len = 2;
  v.owned_narrow->token_range_overflow_starts = {0, 2};  // past the overflow list
  EXPECT_FALSE(v.token_set(1));
  v.owned_narrow->token_range_overflow_starts = {0};  // missing for set 1
  EXPECT_FALSE(v.token_set(1));
  v.owned_narrow->token_spans[0].start = 9 * 2 + 1;  // runs backwards / past the end
  EXPECT_FALSE(v.token_set(0));
}

// Random damage to every list of built views (narrow and owned): no read may
// leave the stored data (the sanitizer build checks that), and queries keep
// answering.
TEST(PackedRuntimeDwa, RandomlyDamagedViewsStayInBounds) {
  DWA dwa = random_dwa(7, narrow_shape());
  DWA shared = DWA(dwa).share_exact_transition_rows_owned();
  const PackedRuntimeDwa narrow = *PackedRuntimeDwa::from_dwa(shared);
  ASSERT_TRUE(narrow.owned_narrow);
  const PackedRuntimeDwa owned = *PackedRuntimeDwa::from_dwa(random_dwa(7, RandomShape{}));
  std::mt19937 rng(11);
  auto poke = [&](auto& list) {
    if (list.empty()) return;
    auto& x = list[rng() % list.size()];
    using T = std::remove_reference_t<decltype(x)>;
    if constexpr (std::is_integral_v<T>) {
      x = static_cast<T>(rng());
    } else if constexpr (std::is_same_v<T, PackedRuntimeTokenSetSpan>) {
      (rng() % 2 ? x.start : x.len) = rng() % 3 == 0 ? UINT32_MAX : rng() % 4096;
    } else if constexpr (std::is_same_v<T, PackedRuntimeSpan>) {
      (rng() % 2 ? x.start : x.len) = rng() % 3 == 0 ? UINT32_MAX : rng() % 64;
    } else if constexpr (std::is_same_v<T, PackedRuntimeRow>) {
      x.labels = rng() % 8;
    } else if constexpr (std::is_same_v<T, PackedRuntimeState>) {
      (rng() % 2 ? x.row : x.final_weight) = rng() % 3 == 0 ? UINT32_MAX : rng() % 64;
    } else if constexpr (std::is_same_v<T, PackedRuntimeWeight>) {
      (rng() % 2 ? x.geometry : x.token_ids_start) = rng() % 3 == 0 ? UINT32_MAX : rng() % 64;
    } else if constexpr (std::is_same_v<T, PackedRuntimeTokenSetLocation>) {
      (rng() % 2 ? x.chunk : x.local) = rng() % 2000;
    }
  };
  auto shrink = [&](auto& list) {
    if (!list.empty()) list.resize(rng() % list.size());
  };
  auto exercise = [](const PackedRuntimeDwa& v) {
    const uint64_t states = std::min<uint64_t>(v.num_states(), 40);
    for (uint32_t s = 0; s < states + 2; ++s) {
      for (Label l : {-3, 0, 1, 2, 5, 9, 0xFFFE, kReservedNarrowLabel}) {
        if (auto t = v.transition(s, l)) {
          auto it = t->weight.entries();
          while (auto e = it.next()) (void)e->tokens.decode();
          for (uint32_t tsid = 0; tsid < 45; tsid += 4)
            if (auto ts = t->weight.token_set_for_tsid(tsid)) (void)ts->decode();
        }
      }
      if (auto f = v.final_weight(s)) (void)f->entries().next();
    }
    for (uint32_t id = 0; id < v.num_token_sets() + 2; ++id)
      if (auto t = v.token_set(id)) (void)t->decode();
    (void)v.transition_token_set_ids();
  };
  for (int round = 0; round < 300; ++round) {
    PackedRuntimeDwa n = narrow;
    OwnedNarrowPackedRuntimeDwa& o = *n.owned_narrow;
    switch (rng() % 10) {
      case 0: poke(o.token_ranges); break;
      case 1: poke(o.token_spans); break;
      case 2: rng() % 2 ? poke(o.token_range_overflow_starts) : shrink(o.token_range_overflow_starts); break;
      case 3: shrink(o.token_range_overflows); break;
      case 4: rng() % 2 ? poke(o.transitions) : shrink(o.transitions); break;
      case 5: poke(o.spans); break;
      case 6: rng() % 2 ? poke(o.states) : shrink(o.states); break;
      case 7: rng() % 2 ? poke(o.weights) : shrink(o.weights); break;
      case 8: rng() % 2 ? poke(o.weight_token_ids) : shrink(o.weight_token_ids); break;
      case 9: shrink(o.token_ranges); break;
    }
    exercise(n);

    PackedRuntimeDwa w = owned;
    switch (rng() % 10) {
      case 0: poke(w.token_set_chunks[0].spans); break;
      case 1: poke(w.token_set_locations); break;
      case 2: shrink(w.token_set_chunks[0].ranges); break;
      case 3: poke(w.weights); break;
      case 4: rng() % 2 ? poke(w.weight_token_ids) : shrink(w.weight_token_ids); break;
      case 5: poke(w.label_pool.spans); break;
      case 6: rng() % 2 ? poke(w.target_pool.spans) : shrink(w.target_pool.values); break;
      case 7: rng() % 2 ? poke(w.weight_id_pool.values) : shrink(w.weight_id_pool.values); break;
      case 8: poke(w.rows); break;
      case 9: poke(w.states); break;
    }
    exercise(w);
  }
}

TEST(PackedRuntimeDwa, ProfileLinesWhenSwitchedOn) {
  DWA d = with_token_sets(3);
  ::setenv("ZORVANE_PROFILE_DWA_RUNTIME_BUILD", "", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(PackedRuntimeDwa::from_dwa(d));
  ASSERT_TRUE(PackedRuntimeDwa::from_dwa(DWA(d).share_exact_transition_rows_owned()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("ZORVANE_PROFILE_DWA_RUNTIME_BUILD");
  EXPECT_NE(err.find("[zorvane/profile][packed_runtime_dwa_from_dwa] pooled_ms="), std::string::npos)
      << err;
  EXPECT_NE(err.find(" token_sets=3 token_ranges=3 weights=3 geometries=2 rows=2 row_entries=3 states=2\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[zorvane/profile][packed_runtime_dwa_range_iter] ms="), std::string::npos);
  EXPECT_NE(err.find("[zorvane/profile][packed_runtime_dwa_from_shared_dwa] row_classes_ms="),
            std::string::npos);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(PackedRuntimeDwa::from_dwa(d));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("packed_runtime"), std::string::npos);
}

// ------------------------------------------------------- loading from DWP6

// The view read from a DWA's "DWP6" image answers like the DWA, in both row
// modes, and the same whether the load runs on one thread or on many.
TEST(PackedRuntimeDwa, ViewsLoadedFromPackedImagesMatchTheirAutomaton) {
  auto same_layout = [](const PackedRuntimeDwa& a, const PackedRuntimeDwa& b) {
    EXPECT_EQ(a.token_set_chunks.size(), b.token_set_chunks.size());
    for (size_t i = 0; i < std::min(a.token_set_chunks.size(), b.token_set_chunks.size()); ++i) {
      EXPECT_EQ(a.token_set_chunks[i].ranges, b.token_set_chunks[i].ranges);
      EXPECT_EQ(a.token_set_chunks[i].spans, b.token_set_chunks[i].spans);
    }
    EXPECT_EQ(a.token_set_locations, b.token_set_locations);
    EXPECT_EQ(a.geometries, b.geometries);
    EXPECT_EQ(a.weights, b.weights);
    EXPECT_EQ(a.weight_token_ids, b.weight_token_ids);
    EXPECT_EQ(a.label_pool.values, b.label_pool.values);
    EXPECT_EQ(a.target_pool.values, b.target_pool.values);
    EXPECT_EQ(a.weight_id_pool.spans, b.weight_id_pool.spans);
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.states, b.states);
  };
  auto check = [&](const DWA& dwa, const std::vector<StateId>& states) {
    const std::vector<uint8_t> image = dwa.to_packed_bytes();
    auto view = PackedRuntimeDwa::from_packed_bytes(image);
    ASSERT_TRUE(view) << view.error();
    expect_view_matches(*view, dwa, states);
    std::optional<std::expected<PackedRuntimeDwa, std::string>> serial;
    tbb::task_arena(1).execute([&] { serial = PackedRuntimeDwa::from_packed_bytes(image); });
    ASSERT_TRUE(*serial);
    same_layout(**serial, *view);
  };
  for (const RandomCase& c : random_cases()) {
    if (c.shape.padding_states) continue;
    RandomShape shape = c.shape;
    shape.token_sets = 1100;  // more than 15 chunks of 64
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      const DWA dwa = random_dwa(seed, shape);
      check(dwa, all_states(dwa));
    }
  }
  // Row components: 100000 entries and more.
  std::mt19937 rng(4106);
  const std::vector<Weight> weights = {Weight::all(), W(0, {1, 2}), W(3, {70000}), W(1, {5})};
  DWA big;
  for (int s = 1; s < 1250; ++s) big.add_state();
  for (StateId s = 0; s < 1250; ++s) {
    for (Label l = 0; l < 80; ++l)
      big.add_transition(s, l * 7 - 100 + static_cast<Label>(s % 3), rng() % 1250,
                         weights[rng() % weights.size()]);
    if (s % 5 == 0) big.set_final_weight(s, weights[rng() % weights.size()]);
  }
  SCOPED_TRACE("row components");
  check(big, {0, 1, 2, 617, 1249});
  auto view = PackedRuntimeDwa::from_packed_bytes(big.to_packed_bytes());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->label_pool.spans.size(), 3u);  // one label sequence per s % 3
}

// ------------------------------------------------------- fast wire round trip

// Views of every storage form, saved in the wide fast wire form and read
// back, answer like the DWA they came from.
TEST(PackedRuntimeDwa, FastWireRoundTripsKeepEveryAnswer) {
  for (const RandomCase& c : random_cases()) {
    for (uint32_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      DWA dwa = random_dwa(seed, c.shape);
      std::vector<StateId> check(c.shape.states);
      for (uint32_t i = 0; i < c.shape.states; ++i) check[i] = i;
      DWA shared = DWA(dwa).share_exact_transition_rows_owned();
      std::vector<PackedRuntimeDwa> views;
      if (auto v = PackedRuntimeDwa::from_dwa(shared)) views.push_back(std::move(*v));
      if (auto v = PackedRuntimeDwa::from_packed_bytes(dwa.to_packed_bytes()))
        views.push_back(std::move(*v));
      ASSERT_EQ(views.size(), 2u);
      for (const PackedRuntimeDwa& view : views) {
        const std::vector<uint8_t> wire = view.fast_wire_bytes();
        auto back = PackedRuntimeDwa::from_fast_wire_bytes(wire);
        ASSERT_TRUE(back) << back.error();
        expect_view_matches(*back, shared, check);
        EXPECT_EQ(back->fast_wire_bytes(), wire);
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::weighted_automata
