// Restricted-observation refinement against an exact pairwise
// distinguishability fixpoint, and the Hopcroft refinement's edge cases.
#include <gtest/gtest.h>

#include <functional>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation.hpp"

namespace zorvane::terminal_dwa::state_equivalence::restricted_observation {
namespace {

using equivalence::FlatDfa;
using equivalence::kNone;
using equivalence::TokenizerView;
using test_support::ScopedEnv;
using V = std::vector<uint32_t>;
using Partition = std::set<std::set<uint32_t>>;

// The coarsest partition in which states start apart when `differ` says so
// and are apart when some byte leads one to no state and the other to some
// state, or leads them to states that are apart.
Partition exact_partition(uint32_t n, const std::function<bool(uint32_t, uint32_t)>& differ,
                          const std::vector<uint8_t>& bytes, const std::function<uint32_t(uint32_t, uint8_t)>& step) {
  std::vector<std::vector<bool>> apart(n, std::vector<bool>(n));
  for (uint32_t p = 0; p < n; ++p) {
    for (uint32_t q = 0; q < n; ++q) apart[p][q] = differ(p, q);
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (uint32_t p = 0; p < n; ++p) {
      for (uint32_t q = 0; q < n; ++q) {
        if (apart[p][q]) continue;
        for (uint8_t b : bytes) {
          const uint32_t tp = step(p, b), tq = step(q, b);
          if ((tp == kNone) != (tq == kNone) || (tp != kNone && apart[tp][tq])) {
            apart[p][q] = apart[q][p] = changed = true;
            break;
          }
        }
      }
    }
  }
  Partition out;
  std::vector<bool> done(n);
  for (uint32_t p = 0; p < n; ++p) {
    if (done[p]) continue;
    std::set<uint32_t> cls;
    for (uint32_t q = p; q < n; ++q) {
      if (!apart[p][q]) cls.insert(q), done[q] = true;
    }
    out.insert(cls);
  }
  return out;
}

Partition classes_of(const artifact::ManyToOneIdMap& m) {
  Partition out;
  for (const auto& c : m.internal_to_originals) out.insert(std::set<uint32_t>(c.begin(), c.end()));
  return out;
}

max_length::Presence presence_of(const std::vector<std::string>& vocab) {
  max_length::Presence p{};
  for (const auto& t : vocab) {
    for (char c : t) p[static_cast<uint8_t>(c)] = true;
  }
  return p;
}

TEST(RestrictedObservation, ViewPassMatchesExactPartition) {
  for (const auto& gc : testing::grammar_cases()) {
    const auto tok = testing::tokenizer_of(gc.terminals);
    const TokenizerView v = FlatDfa::from_tokenizer(tok);
    const uint32_t n = v.num_states();
    const auto presence = presence_of(gc.vocab);
    const auto bytes = max_length::active_byte_representatives(&presence, nullptr);
    auto live = [&](uint32_t s) {
      for (int b = 0; b < 256; ++b) {
        if (v.target(s, static_cast<uint8_t>(b)) != kNone) return true;
      }
      return false;
    };
    auto step = [&](uint32_t s, uint8_t b) { return v.target(s, b); };
    auto obs_differ = [&](uint32_t p, uint32_t q) { return !(v.states[p] == v.states[q]); };
    // Every step compares the targets' observations as well.
    auto target_differ = [&](uint32_t p, uint32_t q) {
      for (uint8_t b : bytes) {
        const uint32_t tp = v.target(p, b), tq = v.target(q, b);
        if (tp != kNone && tq != kNone && !(v.states[tp] == v.states[tq])) return true;
      }
      return false;
    };
    const Partition with_start = exact_partition(
        n, [&](uint32_t p, uint32_t q) { return obs_differ(p, q) || live(p) != live(q) || target_differ(p, q); },
        bytes, step);
    const Partition without_start = exact_partition(n, target_differ, bytes, step);
    const auto classes = max_length::compute_byte_classes(tok);
    for (const max_length::ByteClasses* bc : {static_cast<const max_length::ByteClasses*>(nullptr), &classes}) {
      EXPECT_EQ(classes_of(compute_state_map(v, presence, nullptr, bc, true)), with_start) << gc.name;
      const auto identity = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
          [&] { V ids(n); std::iota(ids.begin(), ids.end(), 0u); return ids; }(), n);
      EXPECT_EQ(classes_of(compute_state_map(v, presence, &identity, bc, false)), without_start) << gc.name;
    }
    // Starting from the result is stable, and every state is mapped.
    const auto m = compute_state_map(v, presence, nullptr, nullptr, true);
    EXPECT_EQ(classes_of(compute_state_map(v, presence, &m, nullptr, true)), classes_of(m));
    for (uint32_t s = 0; s < n; ++s) EXPECT_NE(m.original_to_internal[s], kNone);
  }
}

TEST(RestrictedObservation, ViewPassSmallCases) {
  // 0 -a-> 2, 1 -a-> 2, 1 -z-> 3: 0 and 1 observe alike; 'z' is not in the
  // vocabulary. 3 has a transition only on 'z', 4 has none.
  TokenizerView v;
  v.states = {{{}, {0}}, {{}, {0}}, {{0}, {}}, {{}, {0}}, {{}, {0}}};
  std::vector<uint32_t> t(5 * 256, kNone);
  t[0 * 256 + 'a'] = 2;
  t[1 * 256 + 'a'] = 2;
  t[1 * 256 + 'z'] = 3;
  t[3 * 256 + 'z'] = 3;
  v.transitions = std::make_shared<const std::vector<uint32_t>>(t);
  max_length::Presence p{};
  p['a'] = true;
  const auto m = compute_state_map(v, p, nullptr, nullptr, true);
  EXPECT_EQ(m.original_to_internal[0], m.original_to_internal[1]);
  // 3 and 4 differ only in their live flag.
  EXPECT_NE(m.original_to_internal[3], m.original_to_internal[4]);
  const auto id = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(V{0, 1, 2, 3, 4}, 5);
  const auto loose = compute_state_map(v, p, &id, nullptr, false);
  EXPECT_EQ(loose.original_to_internal[3], loose.original_to_internal[4]);
  // A state the current map leaves unmapped still gets a class.
  const auto partial = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(V{0, 1, 2, kNone, 3}, 4);
  const auto r = compute_state_map(v, p, &partial, nullptr, true);
  EXPECT_NE(r.original_to_internal[3], kNone);
  TokenizerView empty;
  empty.transitions = std::make_shared<const std::vector<uint32_t>>();
  EXPECT_TRUE(compute_state_map(empty, p, nullptr, nullptr, true).internal_to_originals.empty());
}

TEST(RestrictedObservation, RawFormMatchesExactPartitionInBothRefinements) {
  for (const auto& gc : testing::grammar_cases()) {
    const auto tok = testing::tokenizer_of(gc.terminals);
    const TokenizerView v = FlatDfa::from_tokenizer(tok);
    const uint32_t n = v.num_states();
    const auto presence = presence_of(gc.vocab);
    const auto bytes = max_length::active_byte_representatives(&presence, nullptr);
    // Every other terminal active.
    std::unique_ptr<bool[]> mask(new bool[gc.terminals.size()]);
    for (size_t t = 0; t < gc.terminals.size(); ++t) mask[t] = t % 2 == 0;
    const std::span<const bool> active(mask.get(), gc.terminals.size());
    auto visible = [&](uint32_t s) {
      std::pair<V, V> o;
      for (uint64_t g : v.states[s].matched_groups) {
        if (active[g]) o.first.push_back(static_cast<uint32_t>(g));
      }
      for (uint64_t g : v.states[s].future_groups) {
        if (active[g]) o.second.push_back(static_cast<uint32_t>(g));
      }
      return o;
    };
    auto is_active = [&](uint32_t s) { return !visible(s).first.empty() || !visible(s).second.empty(); };
    const Partition expected = exact_partition(
        n, [&](uint32_t p, uint32_t q) { return visible(p) != visible(q); }, bytes,
        [&](uint32_t s, uint8_t b) {
          const uint32_t t = v.target(s, b);
          return is_active(s) && t != kNone && is_active(t) ? t : kNone;
        });
    const auto hop = compute_state_map_raw(tok, *v.transitions, active, presence, std::nullopt);
    ASSERT_TRUE(hop.has_value());
    EXPECT_EQ(classes_of(hop->state_map), expected) << gc.name;
    EXPECT_EQ(hop->rounds, 0u);
    ScopedEnv rounds("ZORVANE_RAW_RESTRICTED_SIGNATURE_REFINE", "");
    const auto sig = compute_state_map_raw(tok, *v.transitions, active, presence, std::nullopt);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(classes_of(sig->state_map), expected) << gc.name;
    EXPECT_GE(sig->rounds, 1u);
    // No active terminal: one class.
    const auto none = compute_state_map_raw(tok, *v.transitions, {}, presence, std::nullopt);
    EXPECT_EQ(none->state_map.num_internal(), 1u);
    // A table one entry short gives no result.
    EXPECT_FALSE(compute_state_map_raw(tok, std::span(*v.transitions).first(v.transitions->size() - 1), active,
                                       presence, std::nullopt));
  }
}

TEST(RestrictedObservation, HopcroftAndPartitionHelpers) {
  RawRelevantEdges e{{0, 1, 2, 2}, {97, 97}, {1, 2}};
  EXPECT_EQ(hopcroft_refine_sparse(V{0, 0, 0}, 3, e), (V{0, 2, 1}));
  EXPECT_FALSE(hopcroft_refine_sparse_edges(V{0, 0, 0}, 3, {0, 1, 2}, {97, 97}, {1, 2}));
  EXPECT_FALSE(hopcroft_refine_sparse_edges(V{0, 0, 0}, 3, {0, 2, 1, 2}, {97, 97}, {1, 2}));
  EXPECT_FALSE(hopcroft_refine_sparse_edges(V{0, 0, 0}, 3, {0, 1, 2, 2}, {97, 97}, {1, 3}));
  EXPECT_EQ(hopcroft_refine_sparse_edges(V{}, 0, {0}, {}, {}), V{});
  EXPECT_TRUE(same_candidate_partition(V{0, 0, 1}, V{5, 5, 7}));
  EXPECT_FALSE(same_candidate_partition(V{0, 0, 1}, V{0, 1, 1}));
  EXPECT_FALSE(same_candidate_partition(V{0}, V{0, 0}));
  const auto m = map_from_raw_classes(V{1, 1, 3});
  EXPECT_EQ(m.internal_to_originals, (std::vector<V>{{}, {0, 1}, {}, {2}}));
  EXPECT_EQ(m.representative_original_ids, (V{kNone, 0, kNone, 2}));
}

}  // namespace
}  // namespace zorvane::terminal_dwa::state_equivalence::restricted_observation
