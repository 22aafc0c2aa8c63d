// Canonical form of acyclic NWAs.
#include "zorvane/terminal_dwa/l2p/postprocess/canonical_form.hpp"

#include <gtest/gtest.h>

#include "terminal_dwa/l2p/postprocess/nwa_fixtures.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess {
namespace {

using namespace testing;

void expect_same_nwa(const NWA& actual, const NWA& expected, const std::string& name) {
  EXPECT_EQ(actual.states(), expected.states()) << name;
  EXPECT_EQ(actual.start_states(), expected.start_states()) << name;
}

TEST(CanonicalForm, NoMergeLeavesTheNwaAsItWas) {
  // Duplicate parallel entries and a label with an empty list survive when
  // no state merges.
  NWA parallel = make_nwa(3, {0}, {{0, 1, 2, W(0, {1})}, {0, 1, 2, W(0, {2})}, {0, 2, 1}},
                          {{1, W(0, {1})}, {2, W(0, {2})}});
  parallel.states_mut()[0].transitions[7];  // label 7 with no entries
  const NWA cases[] = {
      NWA(),
      make_nwa(1, {0}, {{0, 1, 0}}, {{0}}),                     // one state, even on a cycle
      make_nwa(2, {0}, {{0, 1, 1}, {1, 1, 0}}, {{1}}),          // cyclic, all reachable
      parallel,
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    NWA nwa = cases[i];
    canonicalize_acyclic_nwa_impl(nwa, false);
    expect_same_nwa(nwa, cases[i], "case " + std::to_string(i));
  }
}

TEST(CanonicalForm, CyclicNwaOnlyLosesUnreachableStates) {
  // 0 <-> 1 reachable, 2 -> 3 unreachable.
  const NWA original = make_nwa(4, {0}, {{0, 1, 1}, {1, 1, 0}, {2, 1, 3}}, {{1}, {3}});
  NWA kept = original;
  canonicalize_acyclic_nwa_impl(kept, true);
  expect_same_nwa(kept, original, "keeping structure");
  NWA pruned = original;
  canonicalize_acyclic_nwa_impl(pruned, false);
  expect_same_nwa(pruned, make_nwa(2, {0}, {{0, 1, 1}, {1, 1, 0}}, {{1}}), "pruned");
}

TEST(CanonicalForm, WorkedExample) {
  // s0 -a/w-> s1, s0 -b/v-> s2, s1 and s2 equal sinks: Kahn order s0, s1, s2;
  // s2 becomes 0, s1 merges into it, s0 becomes 1.
  const Weight w = W(0, {1}), v = W(1, {2}), f = W(0, {1, 2});
  NWA nwa = make_nwa(3, {0}, {{0, 1, 1, w}, {0, 2, 2, v}}, {{1, f}, {2, f}});
  canonicalize_acyclic_nwa_impl(nwa, false);
  expect_same_nwa(nwa, make_nwa(2, {1}, {{1, 1, 0, w}, {1, 2, 0, v}}, {{0, f}}), "example");
}

TEST(CanonicalForm, MergeCases) {
  const Weight w1 = W(0, {1}), w2 = W(0, {2}), f = W(1, {3});
  struct Case {
    const char* name;
    NWA input;
    NWA expected;
  };
  const Case cases[] = {
      {"equal sinks merge, parallel entries join",
       make_nwa(3, {0}, {{0, 1, 1, w1}, {0, 1, 2, w2}}, {{1, f}, {2, f}}),
       make_nwa(2, {1}, {{1, 1, 0, Weight::union_(w1, w2)}}, {{0, f}})},
      {"equal content, different identity",
       make_nwa(3, {0}, {{0, 1, 1}, {0, 2, 2}}, {{1, f}, {2, local_copy(f)}}),
       make_nwa(2, {1}, {{1, 1, 0}, {1, 2, 0}}, {{0, f}})},
      {"different final weights stay apart",
       make_nwa(4, {0}, {{0, 1, 1}, {0, 2, 2}, {0, 3, 3}}, {{1, w1}, {2, w2}, {3, w1}}),
       make_nwa(3, {2}, {{2, 1, 0}, {2, 2, 1}, {2, 3, 0}}, {{0, w1}, {1, w2}})},
      {"merging start states list once",
       make_nwa(3, {1, 0, 2, 1}, {{2, 1, 0}}, {{0, f}, {1, f}}),
       make_nwa(2, {0, 1}, {{1, 1, 0}}, {{0, f}})},
      {"unreachable states go, epsilons sorted by target",
       make_nwa(5, {0}, {{0, kEps, 2, w1}, {0, kEps, 1, w2}, {0, kEps, 3, w1}, {4, 1, 1}},
                {{1, f}, {2, w1}, {3, f}}),
       make_nwa(3, {2}, {{2, kEps, 0, Weight::union_(w2, w1)}, {2, kEps, 1, w1}},
                {{0, f}, {1, w1}})},
  };
  for (const Case& c : cases) {
    NWA nwa = c.input;
    canonicalize_acyclic_nwa_impl(nwa, false);
    expect_same_nwa(nwa, c.expected, c.name);
  }
}

TEST(CanonicalForm, KeepingStructureKeepsUnreachableStatesAndEmptyLabels) {
  // 3 is unreachable; 0's label 9 has no entries; 1 and 2 merge.
  NWA nwa = make_nwa(4, {0}, {{0, 1, 1}, {0, 2, 2}}, {{1}, {2}, {3, W(0, {1})}});
  nwa.states_mut()[0].transitions[9];
  canonicalize_acyclic_nwa_impl(nwa, true);
  // Kahn order 0, 3, 1, 2 (in-degree 0 first): created 2 -> 0, 1 merges,
  // 3 -> 1, 0 -> 2.
  NWA expected = make_nwa(3, {2}, {{2, 1, 0}, {2, 2, 0}}, {{0}, {1, W(0, {1})}});
  expected.states_mut()[2].transitions[9];
  expect_same_nwa(nwa, expected, "keep structure");
}

TEST(CanonicalForm, RandomNwasKeepTheirLanguageAndFormIsCanonical) {
  for (uint32_t seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    const NWA original = random_nwa(rng, 3 + seed % 7, 2, 0.05);
    NWA canonical = original;
    canonicalize_acyclic_nwa_impl(canonical, false);
    EXPECT_EQ(language_difference(original, canonical), std::nullopt) << "seed " << seed;

    NWA again = canonical;
    canonicalize_acyclic_nwa_impl(again, false);
    expect_same_nwa(again, canonical, "idempotent, seed " + std::to_string(seed));

    // An isomorphic input (states renamed) gives the same form up to the
    // numbering of its states, which follows the input's.
    NWA renamed = permuted(original, random_permutation(rng, original.num_states()));
    canonicalize_acyclic_nwa_impl(renamed, false);
    EXPECT_TRUE(isomorphic(renamed, canonical)) << "seed " << seed;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l2p::postprocess
