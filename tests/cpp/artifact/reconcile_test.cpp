#include "zorvane/artifact/reconcile.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/artifact/mapped_artifact.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::artifact {
namespace {

constexpr uint32_t U = kUnmapped;
using Ids = std::vector<uint32_t>;
using Lists = std::vector<std::vector<uint32_t>>;
using weight::RangeSet;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

ManyToOneIdMap M(Ids o2i, uint32_t classes) {
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(o2i), classes);
}

InternalIdMap IM(ManyToOneIdMap tsids, ManyToOneIdMap tokens) {
  InternalIdMap m;
  m.tokenizer_states = std::move(tsids);
  m.vocab_tokens = std::move(tokens);
  return m;
}

// Weight from (TSID, tokens) points.
Weight P(std::map<uint32_t, std::vector<uint32_t>> items) {
  return Weight::from_per_tsid_token_sets(items);
}

// The (raw tokenizer state, vocabulary token) pairs a weight stands for
// under a map: what every reconciliation must keep for each slot.
using Pairs = std::set<std::pair<uint32_t, uint32_t>>;
Pairs original_pairs(const Weight& w, const InternalIdMap& m) {
  Pairs out;
  const auto& ts = m.tokenizer_states.internal_to_originals;
  const auto& vs = m.vocab_tokens.internal_to_originals;
  for (const auto& run : w.runs()) {
    for (uint64_t t = run.first; t <= run.last && t < ts.size(); ++t) {
      for (uint32_t k : run.tokens->values()) {
        if (k >= vs.size()) continue;
        for (uint32_t raw : ts[t]) {
          for (uint32_t v : vs[k]) out.insert({raw, v});
        }
      }
    }
  }
  return out;
}

TEST(CommonIdMap, PairConstructionsAgree) {
  const ManyToOneIdMap left = M({0, 0, 1, 1, U, 2}, 3);
  const ManyToOneIdMap right = M({1, 0, 0, U}, 2);
  const Ids preserved = {1, 0, 2, 3, U, 4};
  const Lists preserved_classes = {{1}, {0}, {2}, {3}, {5}};
  struct Case {
    const char* name;
    const char* sparse;
    const char* direct;
  };
  const Case cases[] = {
      {"direct sparse", "1", "1"},
      {"counting", " TRUE", "FALSE "},
      {"general", "0", "1"},
  };
  ScopedEnv validate("ZORVANE_VALIDATE_DIRECT_SPARSE_COMMON_PAIR_MAP", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv sparse("ZORVANE_SPARSE_UNMAPPED_COMMON_PAIR_MAP", c.sparse);
    ScopedEnv direct("ZORVANE_DIRECT_SPARSE_COMMON_PAIR_MAP", c.direct);
    const auto with = build_common_many_to_one_id_map_pair(left, right, 6, true);
    EXPECT_EQ(with.original_to_internal, preserved);
    EXPECT_EQ(with.internal_to_originals, preserved_classes);
    EXPECT_EQ(with.representative_original_ids, (Ids{1, 0, 2, 3, 5}));
    // Without preserving, original 4 forms the last class.
    const auto without = build_common_many_to_one_id_map_pair(left, right, 6, false);
    EXPECT_EQ(without.original_to_internal, (Ids{1, 0, 2, 3, 5, 4}));
    EXPECT_EQ(without.internal_to_originals, (Lists{{1}, {0}, {2}, {3}, {5}, {4}}));
  }
}

TEST(CommonIdMap, InternalMapsOfAnyCount) {
  EXPECT_EQ(common_internal_id_map({}), InternalIdMap{});
  // Three maps: classes in key order; the vocabulary never gives unmapped
  // tokens a class, the tokenizer side does unless asked to preserve.
  const InternalIdMap a = IM(M({0, 0, 0, U}, 1), M({0, 0, U}, 1));
  const InternalIdMap b = IM(M({0, 1, 1}, 2), M({0, 0}, 1));
  const InternalIdMap c = IM(M({1, 0, 0}, 2), M({U, 0, U}, 1));
  const InternalIdMap* maps[] = {&a, &b, &c};
  for (const char* parallel : {"0", "1"}) {
    ScopedEnv env("ZORVANE_PARALLEL_COMMON_ID_DIMENSIONS", parallel);
    const InternalIdMap common = common_internal_id_map(maps);
    // Keys (0,0,1) < (0,1,0) < (U,U,U); vocabulary (0,0,0) < (0,0,U).
    EXPECT_EQ(common.tokenizer_states.original_to_internal, (Ids{0, 1, 1, 2}));
    EXPECT_EQ(common.vocab_tokens.original_to_internal, (Ids{1, 0, U}));
    EXPECT_EQ(common.deferred_vocab_singleton_original_ids, nullptr);
    const InternalIdMap kept = build_common_internal_id_map_preserving_unmapped_tokenizer(maps);
    EXPECT_EQ(kept.tokenizer_states.original_to_internal, (Ids{0, 1, 1, U}));
  }
}

TEST(CommonIdMap, RefinementAndLocalTables) {
  const ManyToOneIdMap fine = M({0, 0, 1}, 2);
  struct Case {
    const char* name;
    ManyToOneIdMap fine;
    Ids coarse;
    bool ignore_unmapped;
    bool expected;
  };
  const Case cases[] = {
      {"within one coarse class each", fine, {5, 5, 7}, false, true},
      {"a fine class split", fine, {5, 6, 7}, false, false},
      {"fine shorter than coarse", fine, {5, 5, 7, 7}, false, false},
      {"unmapped fine entry", M({0, U}, 1), {0, U}, false, false},
      {"unmapped in both, ignored", M({0, U}, 1), {0, U}, true, true},
      {"class wholly unmapped in coarse", M({0, 0, 1}, 2), {U, U, 3}, false, true},
      {"fine unmapped where coarse maps", M({0, U}, 1), {0, 0}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(many_to_one_id_map_refines(c.fine, c.coarse, c.ignore_unmapped), c.expected);
  }

  const InternalIdMap local = IM(M({0, 0, 1}, 2), M({1, 0, 0, U, 0}, 2));
  EXPECT_EQ(build_local_to_common_tsid_map(local, {2, 3, 3}), (Lists{{2, 3}, {3}}));
  EXPECT_EQ(build_local_to_common_token_map_from_common_classes(local, {{4}, {1, 2}, {0}}),
            (Lists{{0, 1}, {2}}));
}

TEST(WeightRemap, WorkedTables) {
  // Identity tables: no slot changes, not even to an equal value.
  const Weight local_only = weight::finalize_weight_map_artifact_local(P({{0, {1}}}).run_map());
  Weight slot = local_only;
  Weight* slots[] = {&slot};
  remap_weights_with_maps(slots, {{0}, {1}}, {{0}, {1}}, 2);
  EXPECT_TRUE(slot.same(local_only));

  struct Case {
    const char* name;
    Weight input;
    LocalToCommonTable tsids, tokens;
    uint32_t tsid_count;
    Weight expected;
  };
  const Case cases[] = {
      {"full stays full under identity TSIDs", Weight::all(), {{0}, {1}}, {{1}, {0}}, 2,
       Weight::all()},
      {"full spelled out", Weight::all(), {{1}, {0}}, {{0}, {2}}, 2,
       P({{0, {0, 2}}, {1, {0, 2}}})},
      {"contiguous runs", Weight::from_uniform(0, 1, RangeSet::from_values({0})), {{0, 1}, {2}},
       {{0}, {1}}, 3, Weight::from_uniform(0, 2, RangeSet::from_values({0}))},
      {"a common token named twice", P({{0, {0, 1}}, {1, {1}}}), {{0}, {1}}, {{3}, {3, 4}}, 2,
       P({{0, {3, 4}}, {1, {3, 4}}})},
      {"TSIDs past the table or the count", P({{0, {0}}, {1, {0}}, {5, {0}}}), {{0}, {7}}, {{2}},
       2, P({{0, {2}}})},
      // Ranges reaching past the tables keep the part inside them: ids past
      // a table have no counterpart and add nothing, whichever route runs.
      {"runs reaching past both tables",
       Weight::from_uniform(0, 2, RangeSet::range(0, 5)), {{0, 1}, {2}}, {{0}, {1}}, 3,
       Weight::from_uniform(0, 2, RangeSet::from_values({0, 1}))},
      {"empty stays empty", Weight::empty(), {{1}, {0}}, {{1}, {0}}, 2, Weight::empty()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Weight w = c.input;
    Weight* refs[] = {&w};
    remap_weights_with_maps(refs, c.tsids, c.tokens, c.tsid_count);
    EXPECT_EQ(w, c.expected) << w.debug();
  }

  EXPECT_FALSE(InjectiveLocalMap::from_local_to_common({{0, 1}, {2}}, 3).has_value());
  const auto runs = DisjointRunLocalMap::from_local_to_common({{0, 1}, {2}}, 3);
  ASSERT_TRUE(runs.has_value());
  ASSERT_TRUE(runs->contiguous.has_value());
  EXPECT_EQ(runs->contiguous->next_start, (Ids{0, 2}));
  EXPECT_EQ(runs->contiguous->prev_end, (Ids{1, 2}));
  EXPECT_FALSE(DisjointRunLocalMap::from_local_to_common({{0}, {0}}, 1).has_value());
}

// The rewrite means: (c, u) is in the result exactly when some (s, t) of the
// input has c in the list of s (below the count) and u in the list of t.
// Random tables of every shape (identity, permutation, runs, arbitrary) and
// random weights, checked against that definition; equal weights stored
// apart and shared slots both occur.
TEST(WeightRemap, RandomTablesAgainstTheDefinition) {
  std::mt19937 rng(611);
  auto coin = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  auto random_table = [&](uint32_t local, uint32_t common, int shape) {
    LocalToCommonTable t(local);
    std::vector<uint32_t> perm(common);
    std::iota(perm.begin(), perm.end(), 0u);
    std::shuffle(perm.begin(), perm.end(), rng);
    uint32_t next = 0;
    for (uint32_t i = 0; i < local; ++i) {
      switch (shape) {
        case 0:  // identity where possible
          if (i < common) t[i] = {i};
          break;
        case 1:  // injective
          if (i < common && coin(0.8)) t[i] = {perm[i]};
          break;
        case 2:  // ascending runs of consecutive ids
          for (uint32_t k = 0, len = pick(3); k < len && next < common; ++k) t[i].push_back(next++);
          break;
        default:  // arbitrary
          for (uint32_t c = 0; c < common; ++c) {
            if (coin(0.3)) t[i].push_back(c);
          }
      }
    }
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    const uint32_t local_tsids = 1 + pick(4), local_tokens = 1 + pick(5);
    const uint32_t common_tsids = 1 + pick(6), common_tokens = 1 + pick(7);
    const auto tsids = random_table(local_tsids, common_tsids, round % 4);
    const auto tokens = random_table(local_tokens, common_tokens, (round / 4) % 4);
    std::vector<Weight> inputs;
    for (int k = 0; k < 4; ++k) {
      std::map<uint32_t, std::vector<uint32_t>> items;
      for (uint32_t s = 0; s < local_tsids; ++s) {
        for (uint32_t t = 0; t < local_tokens; ++t) {
          if (coin(0.5)) items[s].push_back(t);
        }
      }
      Weight w = P(items);
      if (k == 3 && !w.is_empty()) w = weight::finalize_weight_map_artifact_local(w.run_map());
      inputs.push_back(w);
    }
    inputs.push_back(inputs[0]);  // a shared slot
    std::vector<Weight> slots = inputs;
    std::vector<Weight*> refs;
    for (auto& s : slots) refs.push_back(&s);
    remap_weights_with_maps(refs, tsids, tokens, common_tsids);
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::map<uint32_t, std::set<uint32_t>> expected;
      for (const auto& run : inputs[i].runs()) {
        for (uint32_t s = run.first; s <= run.last; ++s) {
          for (uint32_t t : run.tokens->values()) {
            for (uint32_t c : tsids[s]) {
              if (c >= common_tsids) continue;
              for (uint32_t u : tokens[t]) expected[c].insert(u);
            }
          }
        }
      }
      std::map<uint32_t, std::vector<uint32_t>> items;
      for (auto& [c, us] : expected) items[c].assign(us.begin(), us.end());
      ASSERT_EQ(slots[i], P(items)) << "round " << round << " slot " << i << ": "
                                    << slots[i].debug();
    }
  }
}

// Many distinct sets of long token ranges under run-shaped tables take the
// per-range precomputation; the validation switch re-derives every weight
// without it, and each slot still matches the definition.
TEST(WeightRemap, PrecomputedRangesMatchTheDefinition) {
  ScopedEnv validate("ZORVANE_VALIDATE_GLOBAL_TOKEN_REMAP_CACHE", "1");
  LocalToCommonTable tsids = {{0}, {1, 2}, {4}};  // runs, not contiguous
  LocalToCommonTable tokens(100);
  for (uint32_t t = 0; t < 100; ++t) tokens[t] = {3 * t, 3 * t + 1};
  std::vector<Weight> inputs;
  for (uint32_t i = 0; i < 150; ++i) {
    std::vector<weight::TokenRange> ranges = {{i % 50, i % 50 + 40}, {60 + i % 20, 95 + i % 7}};
    inputs.push_back(Weight::from_uniform(i % 3, 2, RangeSet::from_ranges(ranges)));
  }
  std::vector<Weight> slots = inputs;
  std::vector<Weight*> refs;
  for (auto& w : slots) refs.push_back(&w);
  ::testing::internal::CaptureStderr();
  remap_weights_with_maps(refs, tsids, tokens, 5);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zorvane/validate][global_token_remap_cache] unique_weights=150 "
                     "token_sets=150 exact=true"),
            std::string::npos)
      << err;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::vector<uint32_t> expected_tokens;
    for (uint32_t t : inputs[i].runs()[0].tokens->values()) {
      if (t < 100) expected_tokens.insert(expected_tokens.end(), {3 * t, 3 * t + 1});
    }
    std::map<uint32_t, std::vector<uint32_t>> items;
    for (const auto& run : inputs[i].runs()) {
      for (uint32_t s = run.first; s <= run.last; ++s) {
        for (uint32_t c : tsids[s]) items[c] = expected_tokens;
      }
    }
    ASSERT_EQ(slots[i], P(items)) << i;
  }
}

// Two listings over random maps: every reconciliation keeps the original
// (raw state, vocabulary token) pairs of every slot, read through the map
// the slot ends up stated over.
TEST(Reconcile, RandomMapsKeepOriginalPairs) {
  std::mt19937 rng(612);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  auto random_map = [&](uint32_t originals, uint32_t classes, bool allow_unmapped) {
    Ids o2i(originals);
    for (auto& c : o2i) c = allow_unmapped && pick(5) == 0 ? U : pick(classes);
    return M(std::move(o2i), classes);
  };
  auto random_weights = [&](const InternalIdMap& m) {
    std::vector<Weight> out;
    for (int k = 0; k < 3; ++k) {
      std::map<uint32_t, std::vector<uint32_t>> items;
      for (uint32_t s = 0; s < m.tokenizer_states.num_internal(); ++s) {
        for (uint32_t t = 0; t < m.num_internal_tokens(); ++t) {
          if (pick(2) == 0) items[s].push_back(t);
        }
      }
      out.push_back(P(items));
    }
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    // Same-length maps often refine one another; different ones force a
    // common map. Some rounds leave tokenizer states unmapped.
    const bool unmapped = round % 3 == 0;
    const InternalIdMap left =
        IM(random_map(4 + round % 2, 1 + pick(3), unmapped), random_map(5, 1 + pick(4), true));
    const InternalIdMap right =
        round % 5 == 0 ? left
                       : IM(random_map(4, 1 + pick(3), unmapped), random_map(6, 1 + pick(4), true));
    const std::vector<Weight> lw = random_weights(left), rw = random_weights(right);
    auto check = [&](const char* what, const std::vector<Weight>& after_l, const InternalIdMap& ml,
                     const std::vector<Weight>& after_r, const InternalIdMap& mr) {
      for (size_t i = 0; i < lw.size(); ++i) {
        ASSERT_EQ(original_pairs(after_l[i], ml), original_pairs(lw[i], left))
            << what << " round " << round << " left " << i;
        ASSERT_EQ(original_pairs(after_r[i], mr), original_pairs(rw[i], right))
            << what << " round " << round << " right " << i;
      }
    };
    auto refs = [](std::vector<Weight>& v) {
      std::vector<Weight*> r;
      for (auto& w : v) r.push_back(&w);
      return r;
    };
    {
      auto l = lw, r = rw;
      InternalIdMap ml = left, mr = right;
      reconcile_weight_id_maps(refs(l), ml, refs(r), mr);
      ASSERT_EQ(ml, mr);
      check("pairwise", l, ml, r, mr);
    }
    {
      auto l = lw, r = rw;
      const InternalIdMap common = reconcile_weight_id_maps_into_common(refs(l), left, refs(r), right);
      check("into common", l, common, r, common);
    }
    for (const char* parallel : {"0", "1"}) {
      ScopedEnv env("ZORVANE_PARALLEL_FORCED_COMMON_REMAP", parallel);
      auto l = lw, r = rw;
      const InternalIdMap common =
          reconcile_weight_id_maps_into_forced_common(refs(l), left, refs(r), right);
      check("forced", l, common, r, common);
    }
  }
}

TEST(Reconcile, WhichMapServes) {
  const InternalIdMap total = IM(M({0, 1, 1}, 2), M({0, 1}, 2));
  const Weight w = P({{1, {1}}});
  // Equal maps without unmapped tokenizer states: the left map serves, the
  // right weights keep their identity (identity tables touch nothing).
  {
    Weight l = w, r = weight::finalize_weight_map_artifact_local(w.run_map());
    const Weight r_before = r;
    Weight* lr[] = {&l};
    Weight* rr[] = {&r};
    InternalIdMap ml = total, mr = total;
    mr.tokenizer_states.representative_original_ids = {0, 2};
    reconcile_weight_id_maps(lr, ml, rr, mr);
    EXPECT_EQ(mr, ml);
    EXPECT_EQ(mr.tokenizer_states.representative_original_ids, (Ids{0, 1}));
    EXPECT_TRUE(r.same(r_before));
  }
  // Empty listings: the other map is copied, nothing is rewritten.
  {
    InternalIdMap ml = total, mr = IM(M({0}, 1), M({0}, 1));
    reconcile_weight_id_maps({}, ml, {}, mr);
    EXPECT_EQ(mr, total);
    EXPECT_EQ(reconcile_weight_id_maps_into_common({}, total, {}, mr), total);
  }
  // A forced common map of two equal maps is built anew, renumbered in key
  // order, with tokenizer states unmapped in both given a class of their own.
  {
    const InternalIdMap gappy = IM(M({1, U, 0}, 2), M({0, 1}, 2));
    Weight l = w, r = w;
    Weight* lr[] = {&l};
    Weight* rr[] = {&r};
    const InternalIdMap common = reconcile_weight_id_maps_into_forced_common(lr, gappy, rr, gappy);
    EXPECT_EQ(common.tokenizer_states.original_to_internal, (Ids{1, 2, 0}));
    EXPECT_EQ(common.tokenizer_states.internal_to_originals, (Lists{{2}, {0}, {1}}));
    EXPECT_EQ(l, w);
    EXPECT_EQ(r, l);
  }
}

TEST(MappedArtifactOps, ListsPairsAndExistingMaps) {
  const InternalIdMap a_map = IM(M({0, 0, 1}, 2), M({0, 1, 1}, 2));
  const InternalIdMap b_map = IM(M({0, 1, 1}, 2), M({0, 0, 1}, 2));
  auto dwa_with_final = [](const Weight& f) {
    DWA d;
    d.set_final_weight(0, f);
    return d;
  };
  const Weight wa = P({{0, {1}}});  // raw states {0, 1} x tokens {1, 2}
  const Weight wb = P({{1, {0}}});  // raw states {1, 2} x tokens {0, 1}

  // One input: returned as a one-element list with its own map.
  auto single = MappedArtifact<DWA>::reconcile_vec({{dwa_with_final(wa), a_map}});
  ASSERT_EQ(single.artifact.size(), 1u);
  EXPECT_EQ(single.id_map, a_map);

  for (int preserving = 0; preserving < 2; ++preserving) {
    SCOPED_TRACE(preserving ? "preserving unmapped tokenizer" : "pairwise");
    std::vector<MappedArtifact<DWA>> inputs;
    inputs.push_back({dwa_with_final(wa), a_map});
    inputs.push_back({dwa_with_final(wb), b_map});
    auto list = preserving
                    ? MappedArtifact<DWA>::reconcile_vec_preserving_unmapped_tokenizer(std::move(inputs))
                    : MappedArtifact<DWA>::reconcile_vec(std::move(inputs));
    ASSERT_EQ(list.artifact.size(), 2u);
    EXPECT_EQ(original_pairs(*list.artifact[0].states()[0].final_weight, list.id_map),
              original_pairs(wa, a_map));
    EXPECT_EQ(original_pairs(*list.artifact[1].states()[0].final_weight, list.id_map),
              original_pairs(wb, b_map));
    EXPECT_EQ(list.id_map.tokenizer_states.original_to_internal, (Ids{0, 1, 2}));
  }

  auto empty_message = [](auto&& call) {
    try {
      call();
    } catch (const invariant::InternalInvariantViolation& v) {
      return v.message;
    }
    return std::string("<no failure>");
  };
  EXPECT_EQ(empty_message([] { MappedArtifact<DWA>::reconcile_vec({}); }),
            "MappedArtifact::reconcile_vec called with empty inputs");
  EXPECT_EQ(empty_message([] { MappedArtifact<DWA>::reconcile_vec_preserving_unmapped_tokenizer({}); }),
            "MappedArtifact::reconcile_vec_preserving_unmapped_tokenizer called with empty inputs");

  // Same numbering, other representatives: the artifact keeps its own map.
  InternalIdMap same_numbering = a_map;
  same_numbering.tokenizer_states.representative_original_ids = {1, 2};
  auto kept = MappedArtifact<DWA>::remap_into_existing_common({dwa_with_final(wa), a_map},
                                                             same_numbering);
  EXPECT_EQ(kept.id_map, a_map);
  // Another numbering: the weights move into the common map.
  const InternalIdMap* both[] = {&a_map, &b_map};
  const InternalIdMap common = common_internal_id_map(both);
  auto moved = MappedArtifact<DWA>::remap_into_existing_common({dwa_with_final(wa), a_map}, common);
  EXPECT_EQ(moved.id_map, common);
  EXPECT_EQ(original_pairs(*moved.artifact.states()[0].final_weight, common),
            original_pairs(wa, a_map));

  // Pairs: joined under the first map when numberings agree, else reconciled.
  using Pair = std::pair<DWA, WeightTableU32>;
  auto joined = MappedArtifact<Pair>::from(MappedArtifact<DWA>{dwa_with_final(wa), a_map},
                                           MappedArtifact<WeightTableU32>{{{7, wa}}, a_map});
  EXPECT_EQ(joined.id_map, a_map);
  auto reconciled = MappedArtifact<Pair>::from(MappedArtifact<DWA>{dwa_with_final(wa), a_map},
                                               MappedArtifact<WeightTableU32>{{{7, wb}}, b_map});
  EXPECT_EQ(original_pairs(reconciled.artifact.second.at(7), reconciled.id_map),
            original_pairs(wb, b_map));

  auto forced = MappedArtifact<DWA>::pair_forced_common(
      MappedArtifact<DWA>{dwa_with_final(wa), a_map}, MappedArtifact<DWA>{dwa_with_final(wb), a_map});
  EXPECT_EQ(forced.id_map, a_map);
  EXPECT_EQ(*forced.second.states()[0].final_weight, wb);
}

}  // namespace
}  // namespace zorvane::artifact
