#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zorvane/error/catch.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::lexer {
namespace {

std::vector<uint32_t> ids(const StateIdList& l) { return {l.begin(), l.end()}; }
std::vector<uint32_t> vec(std::span<const uint32_t> s) { return {s.begin(), s.end()}; }

BitSet bits(uint64_t len, std::initializer_list<uint32_t> members) {
  std::vector<uint32_t> m(members);
  return BitSet::from_sparse_u32(len, m);
}

// Runs `f` and returns the message of the internal invariant it broke ("" if none).
std::string invariant_message(const std::function<void()>& f) {
  auto r = error::catch_internal_invariant(f);
  return r ? "" : r.error().message();
}

TEST(DfaModel, EmptyAutomaton) {
  DFA dfa = DFA::new_(0);
  EXPECT_EQ(dfa.min_match_byte_len(), std::nullopt);
  auto closures = dfa.all_singleton_epsilon_closures();
  EXPECT_EQ(closures.debug(), "IdentityWithOverrides { identities: [], overrides: [] }");
  EXPECT_EQ(closures.get(0), std::nullopt);
  const uint32_t in[] = {0, 5};
  EXPECT_TRUE(dfa.epsilon_closure(in).empty());
  EXPECT_TRUE(dfa.step_all(in, 'a').empty());
  EXPECT_EQ(dfa.debug(), "DFA { .. }");
  EXPECT_EQ(invariant_message([&] { (void)closures[0]; }),
            "singleton epsilon closure state out of range");
}

TEST(DfaModel, MinMatchLength) {
  struct Case {
    const char* name;
    std::function<DFA()> build;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"start accepting",
       [] {
         DFA d = DFA::new_(1);
         d.ensure_group_capacity(1);
         d.overwrite_state_metadata(0, bits(1, {0}), BitSet(1));
         return d;
       },
       0},
      {"accepting through epsilon only",
       [] {
         DFA d = DFA::new_(2);
         d.ensure_group_capacity(1);
         d.add_epsilon_transition(0, 1);
         d.overwrite_state_metadata(1, bits(1, {0}), BitSet(1));
         return d;
       },
       0},
      {"nothing reachable accepts",
       [] {
         DFA d = DFA::new_(3);
         d.ensure_group_capacity(1);
         d.add_transition(0, 'a', 1);
         d.overwrite_state_metadata(2, bits(1, {0}), BitSet(1));
         return d;
       },
       std::nullopt},
      // 0 -a-> 1 -b-> 2 -c-> 5 (3 bytes) and 0 -eps-> 3 -d-> 4 -e-> 5 (2 bytes).
      {"shorter path starts with epsilon",
       [] {
         DFA d = DFA::new_(6);
         d.ensure_group_capacity(1);
         d.add_transition(0, 'a', 1);
         d.add_transition(1, 'b', 2);
         d.add_transition(2, 'c', 5);
         d.add_epsilon_transition(0, 3);
         d.add_transition(3, 'd', 4);
         d.add_transition(4, 'e', 5);
         d.overwrite_state_metadata(5, bits(1, {0}), BitSet(1));
         return d;
       },
       2},
  };
  for (const Case& c : cases) {
    DFA d = c.build();
    EXPECT_EQ(d.min_match_byte_len(), c.expected) << c.name;
    EXPECT_TRUE(d.min_match_cached_for_testing()) << c.name;
  }
}

// Closures larger than the walk's linear membership scan: an epsilon ring
// with chords (every state reached several times) closes to the whole ring,
// and a seed past the state count is dropped.
TEST(DfaModel, LargeEpsilonClosures) {
  for (uint32_t n : {2u, 31u, 32u, 33u, 200u}) {
    DFA d = DFA::new_(n);
    for (uint32_t s = 0; s < n; ++s) {
      d.add_epsilon_transition(s, (s + 1) % n);
      d.add_epsilon_transition(s, (s * 7 + 3) % n);
    }
    std::vector<uint32_t> all(n);
    for (uint32_t s = 0; s < n; ++s) all[s] = s;
    const uint32_t seeds[] = {n - 1, n, 0, n - 1};
    EXPECT_EQ(ids(d.epsilon_closure(seeds)), all) << n;
    std::vector<uint32_t> walked;
    StateIdList got = walk_epsilon_closure(all, [&](uint32_t s, EpsilonWalkStack& stack) {
      walked.push_back(s);
      stack.push_back((s + 1) % n);
    });
    EXPECT_EQ(ids(got), all) << n;
    EXPECT_EQ(walked.size(), n) << "each state is expanded once";
  }
}

TEST(DfaModel, ClosuresAndStepping) {
  DFA plain = DFA::new_(8);
  const uint32_t dup[] = {7, 3, 3};
  EXPECT_EQ(ids(plain.epsilon_closure(dup)), (std::vector<uint32_t>{3, 7}));
  const uint32_t past[] = {8};
  EXPECT_TRUE(plain.epsilon_closure(past).empty());

  // 0 -a-> 1, 1 -eps-> 2, 2 -eps-> 3, 0 -eps-> 4, 4 -a-> 5.
  DFA d = DFA::new_(6);
  d.add_transition(0, 'a', 1);
  d.add_epsilon_transition(1, 2);
  d.add_epsilon_transition(2, 3);
  d.add_epsilon_transition(0, 4);
  d.add_transition(4, 'a', 5);
  const uint32_t zero[] = {0};
  const uint32_t zero_twice[] = {0, 0};
  EXPECT_EQ(ids(d.epsilon_closure(zero)), (std::vector<uint32_t>{0, 4}));
  EXPECT_EQ(ids(d.step_all(zero, 'a')), (std::vector<uint32_t>{1, 2, 3, 5}));
  EXPECT_EQ(ids(d.step_all(zero_twice, 'a')), ids(d.step_all(zero, 'a')));
  EXPECT_TRUE(d.step_all({}, 'a').empty());
  EXPECT_TRUE(d.step_all(zero, 'b').empty());
  // The single-id fast path continues into the target's closure.
  const uint32_t four[] = {4};
  EXPECT_EQ(ids(d.step_all(four, 'a')), (std::vector<uint32_t>{5}));
  EXPECT_EQ(d.step(0, 'a'), 1u);
  EXPECT_EQ(d.step(0, 'b'), std::nullopt);
  EXPECT_EQ(d.step(6, 'a'), std::nullopt);

  // Same epsilon edge twice is stored once; a repeated byte replaces its target.
  d.add_epsilon_transition(1, 2);
  EXPECT_EQ(d.states()[1].epsilon_targets, (std::vector<uint32_t>{2}));
  d.add_transition(0, 'a', 3);
  EXPECT_EQ(d.states()[0].transitions.size(), 1u);
  EXPECT_EQ(d.step(0, 'a'), 3u);
}

TEST(DfaModel, MissingTargetsAreBrokenInvariants) {
  DFA d = DFA::new_(1);
  d.ensure_group_capacity(1);
  d.add_transition(0, 'a', 9);
  EXPECT_NE(invariant_message([&] { (void)d.compute_min_match_byte_len(); }), "");
  const uint32_t zero[] = {0};
  EXPECT_NE(invariant_message([&] { (void)d.step_all(zero, 'a'); }), "");
  DFA e = DFA::new_(1);
  e.add_epsilon_transition(0, 4);
  EXPECT_NE(invariant_message([&] { (void)e.epsilon_closure(zero); }), "");
  EXPECT_NE(invariant_message([&] { (void)e.all_singleton_epsilon_closures(); }), "");
}

TEST(DfaModel, SingletonEpsilonClosures) {
  struct Case {
    const char* name;
    size_t n;
    std::vector<std::pair<uint32_t, uint32_t>> eps;
    const char* debug;
  };
  const Case cases[] = {
      {"no edges", 2, {}, "IdentityWithOverrides { identities: [0, 1], overrides: [None, None] }"},
      {"single source", 3, {{1, 2}, {1, 0}},
       "IdentityWithOverrides { identities: [0, 1, 2], overrides: [None, Some([0, 1, 2]), None] }"},
      {"chain", 3, {{0, 1}, {1, 2}},
       "IdentityWithOverrides { identities: [0, 1, 2], overrides: [Some([0, 1, 2]), Some([1, 2]), "
       "None] }"},
      {"diamond", 4, {{0, 2}, {0, 1}, {1, 3}, {2, 3}},
       "IdentityWithOverrides { identities: [0, 1, 2, 3], overrides: [Some([0, 1, 2, 3]), "
       "Some([1, 3]), Some([2, 3]), None] }"},
      {"two-cycle", 3, {{0, 1}, {1, 0}}, "Dense([[0, 1], [0, 1], [2]])"},
      {"self edge", 2, {{1, 1}}, "Dense([[0], [1]])"},
  };
  for (const Case& c : cases) {
    DFA d = DFA::new_(c.n);
    for (auto [from, to] : c.eps) d.add_epsilon_transition(from, to);
    auto closures = d.all_singleton_epsilon_closures();
    EXPECT_EQ(closures.debug(), c.debug) << c.name;
    // Every representation agrees with epsilon_closure of the single state.
    for (uint32_t s = 0; s < c.n; ++s) {
      const uint32_t one[] = {s};
      EXPECT_EQ(vec(closures[s]), ids(d.epsilon_closure(one))) << c.name << " state " << s;
    }
    EXPECT_EQ(closures.get(c.n), std::nullopt) << c.name;
  }
}

// Which caches each mutator keeps, per the reset table.
TEST(DfaModel, CacheResets) {
  struct Case {
    const char* name;
    std::function<void(DFA&)> mutate;
    bool keeps_stats, keeps_min, keeps_hash;
  };
  const Case cases[] = {
      {"add_state", [](DFA& d) { d.add_state(); }, false, false, false},
      {"add_transition", [](DFA& d) { d.add_transition(0, 'z', 1); }, false, false, false},
      {"set_transitions", [](DFA& d) { d.set_transitions_from_sorted_entries(0, {{'q', 1}}); },
       false, false, false},
      {"add_epsilon", [](DFA& d) { d.add_epsilon_transition(0, 1); }, false, false, false},
      {"states_mut", [](DFA& d) { (void)d.states_mut(); }, false, false, false},
      {"clone_state", [](DFA& d) { d.clone_state(0); }, false, false, false},
      {"project_in_place", [](DFA& d) { d.project_groups_in_place(d.num_groups()); }, false,
       false, false},
      {"overwrite_metadata", [](DFA& d) { d.overwrite_state_metadata(0, BitSet(2), BitSet(2)); },
       true, false, false},
      {"clear_finalizers", [](DFA& d) { d.clear_finalizers_for_state(1); }, true, false, false},
      {"set_futures", [](DFA& d) { d.set_possible_future_group_ids(0, BitSet(2)); }, true, true,
       false},
      {"ensure_capacity", [](DFA& d) { d.ensure_group_capacity(1); }, true, true, false},
      {"set_group_u8set", [](DFA& d) { d.set_group_u8set(0, U8Set::from_bytes({1})); }, true,
       true, false},
      {"recompute_futures", [](DFA& d) { d.recompute_possible_futures(); }, true, true, false},
      // Out-of-range calls change nothing but still reset.
      {"add_transition out of range", [](DFA& d) { d.add_transition(99, 'a', 0); }, false, false,
       false},
      {"overwrite out of range", [](DFA& d) { d.overwrite_state_metadata(99, BitSet(), BitSet()); },
       true, false, false},
      {"set_group_u8set out of range", [](DFA& d) { d.set_group_u8set(99, U8Set()); }, true, true,
       false},
      // Group operations that remove nothing keep everything.
      {"exclusions removing nothing", [](DFA& d) { d.apply_group_exclusions({{0, {5}}}); }, true,
       true, true},
      {"exclusions removing", [](DFA& d) { d.apply_group_exclusions({{1, {0}}}); }, true, false,
       false},
      {"intersections removing", [](DFA& d) { d.apply_group_intersections({{0, {}}, {1, {5}}}); },
       true, false, false},
  };
  for (const Case& c : cases) {
    DFA d = DFA::new_(2);
    d.ensure_group_capacity(2);
    d.add_transition(0, 'a', 1);
    d.overwrite_state_metadata(1, bits(2, {0, 1}), BitSet(2));
    (void)d.derived_stats();
    (void)d.min_match_byte_len();
    (void)d.structural_hash();
    c.mutate(d);
    EXPECT_EQ(d.derived_stats_cached_for_testing(), c.keeps_stats) << c.name;
    EXPECT_EQ(d.min_match_cached_for_testing(), c.keeps_min) << c.name;
    EXPECT_EQ(d.structural_hash_cached_for_testing(), c.keeps_hash) << c.name;
    // A recomputed value agrees with a fresh automaton of the same value.
    DFA fresh = DFA::from_parts(d.states(), d.group_id_to_u8set());
    EXPECT_EQ(d.structural_hash(), fresh.structural_hash()) << c.name;
    EXPECT_EQ(d.min_match_byte_len(), fresh.min_match_byte_len()) << c.name;
    EXPECT_EQ(d.derived_stats(), fresh.derived_stats()) << c.name;
  }
}

TEST(DfaModel, EnsureGroupCapacity) {
  DFA d = DFA::new_(2);
  d.ensure_group_capacity(3);
  EXPECT_EQ(d.num_groups(), 3u);
  EXPECT_EQ(d.states()[0].finalizers, BitSet(3));
  // Short finalizers but long futures: both rebuilt at exactly g.
  d.overwrite_state_metadata(1, bits(1, {0}), bits(130, {1, 100}));
  d.ensure_group_capacity(3);
  EXPECT_EQ(d.states()[1].finalizers, bits(3, {0}));
  EXPECT_EQ(d.states()[1].possible_future_group_ids, bits(3, {1}));
  // Not larger than G with every set long enough: nothing changes.
  const DFA before = d;
  d.ensure_group_capacity(2);
  EXPECT_EQ(d, before);
  EXPECT_EQ(d.num_groups(), 3u);
}

uint64_t reference_hash(const DFA& d) {
  util::FxHasher h;
  h.add(d.num_states());
  for (const DFAState& s : d.states()) {
    h.add(s.transitions.size());
    for (auto [b, t] : s.transitions) {
      h.add(b);
      h.add(t);
    }
    for (const BitSet* set : {&s.finalizers, &s.possible_future_group_ids}) {
      h.add(set->word_count());
      for (uint64_t w : set->words()) h.add(w);
      h.add(set->len());
    }
    h.add(s.epsilon_targets.size());
    std::vector<uint8_t> bytes;
    for (uint32_t t : s.epsilon_targets) {
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(t >> (8 * k)));
    }
    h.add_bytes(bytes);
  }
  h.add(d.num_groups());
  for (const U8Set& u : d.group_id_to_u8set()) {
    for (uint64_t w : u.words()) h.add(w);
  }
  return h.finish();
}

TEST(DfaModel, EqualityAndHash) {
  auto build = [](std::vector<uint32_t> eps) {
    DFA d = DFA::new_(4);
    d.ensure_group_capacity(2);
    d.set_group_u8set(1, U8Set::from_bytes({'x', 200}));
    d.add_transition(0, 'a', 1);
    d.add_transition(1, 'b', 1);
    d.overwrite_state_metadata(1, bits(2, {1}), bits(2, {1}));
    for (uint32_t t : eps) d.add_epsilon_transition(0, t);
    return d;
  };
  DFA a = build({1, 2, 3});
  DFA b = build({1, 2, 3});
  (void)a.structural_hash();
  (void)a.derived_stats();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.structural_hash(), b.structural_hash());
  EXPECT_EQ(a.structural_hash(), reference_hash(a));
  EXPECT_EQ(build({1, 2}).structural_hash(), reference_hash(build({1, 2})));
  DFA c = build({3, 2, 1});
  EXPECT_NE(a, c);
  EXPECT_NE(a.structural_hash(), c.structural_hash());
  EXPECT_TRUE(a.derived_stats().has_self_loop);
  EXPECT_EQ(a.transition_count(), 2u);
  EXPECT_TRUE(a.has_epsilon_transitions());
  // A copy keeps computed caches.
  DFA copy = a;
  EXPECT_TRUE(copy.structural_hash_cached_for_testing());
  EXPECT_TRUE(copy.derived_stats_cached_for_testing());
  EXPECT_FALSE(copy.min_match_cached_for_testing());
}

TEST(DfaModel, ResizedBitset) {
  EXPECT_EQ(resized_bitset(bits(70, {0, 65, 69}), 66), bits(66, {0, 65}));
  EXPECT_EQ(resized_bitset(bits(3, {2}), 130), bits(130, {2}));
  EXPECT_EQ(project_bitset(bits(64, {63}), 0), BitSet(0));
}

}  // namespace
}  // namespace zorvane::lexer
