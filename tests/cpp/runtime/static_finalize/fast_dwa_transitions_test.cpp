// Fast parser-DWA rows answer every (state, label) lookup as the DWA's own
// transition map does, with shared and unshared rows, small and hash rows.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "test_support/scoped_env.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/static_finalize/fast_dwa_transitions.hpp"

namespace zorvane::runtime {
namespace {

using test_support::ScopedEnv;
using weight::Weight;
using weighted_automata::DWA;

Weight random_weight(std::mt19937& rng) {
  std::vector<std::pair<uint32_t, weight::TokenSet>> items;
  const uint32_t tsids = 1 + rng() % 3;
  for (uint32_t t = 0; t < tsids; ++t) {
    const uint32_t a = rng() % 100;
    items.emplace_back(t, weight::TokenSet::range(a, a + rng() % 20));
  }
  return Weight::from_per_tsid_token_sets(items);
}

// States with 0 to 12 transitions over labels -3..20 (so rows of 8 and 9
// entries both occur), and a few states that repeat an earlier row so that
// sharing has something to share.
DWA random_dwa(std::mt19937& rng, size_t states) {
  DWA dwa;
  for (size_t s = 1; s < states; ++s) dwa.add_state();
  for (uint32_t s = 0; s < states; ++s) {
    const uint32_t copy_of = s > 0 && rng() % 4 == 0 ? rng() % s : s;
    if (copy_of != s) {
      dwa.states_mut()[s].transitions = dwa.states()[copy_of].transitions;
      continue;
    }
    const int count = static_cast<int>(rng() % 13);
    for (int k = 0; k < count; ++k) {
      dwa.add_transition(s, static_cast<int32_t>(rng() % 24) - 3, rng() % states, random_weight(rng));
    }
  }
  return dwa;
}

void expect_same_lookups(const DWA& dwa, const FastDwaTransitions& fast) {
  ASSERT_EQ(fast.state_count(), dwa.num_states());
  for (uint32_t s = 0; s < dwa.num_states(); ++s) {
    const FastDwaTransitionRow* row = fast.row(s);
    ASSERT_NE(row, nullptr);
    for (int32_t label = -5; label <= 22; ++label) {
      const auto* want = dwa.states()[s].transitions.find(label);
      const auto got = row->get(label);
      ASSERT_EQ(got.has_value(), want != nullptr) << "state " << s << " label " << label;
      if (want == nullptr) continue;
      EXPECT_EQ(got->first, want->target);
      EXPECT_TRUE(got->second->same(want->weight)) << "weights are handles to the DWA's own";
    }
  }
}

TEST(FastDwaTransitions, RandomDwasAnswerLikeTheirOwnRows) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    DWA plain = random_dwa(rng, 1 + rng() % 30);
    const FastDwaTransitions direct = compute_fast_transitions(plain);
    EXPECT_TRUE(std::holds_alternative<FastDwaTransitions::Direct>(direct.repr));
    expect_same_lookups(plain, direct);

    DWA shared = std::move(plain).share_exact_transition_rows_owned();
    if (!shared.shared_transition_rows()) continue;  // a single state is not shared
    const FastDwaTransitions by_row = compute_fast_transitions(shared);
    ASSERT_TRUE(std::holds_alternative<FastDwaTransitions::Shared>(by_row.repr));
    expect_same_lookups(shared, by_row);
    // One fast row per distinct shared row.
    const auto& s = std::get<FastDwaTransitions::Shared>(by_row.repr);
    std::set<uintptr_t> distinct;
    for (const auto& st : shared.states()) {
      distinct.insert(st.transitions.shared_identity() ? st.transitions.shared_identity()
                                                       : reinterpret_cast<uintptr_t>(&st.transitions.deref()));
    }
    EXPECT_EQ(s.rows.size(), distinct.size());
  }
}

TEST(FastDwaTransitions, SharedRowsAndTheSwitch) {
  // Every state points at one shared row.
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  dwa.add_transition(0, 1, 2, Weight::all());
  dwa.add_transition(0, 2, 1, Weight::all());
  dwa.states_mut()[1].transitions = dwa.states()[0].transitions;
  dwa.states_mut()[2].transitions = dwa.states()[0].transitions;
  DWA shared = std::move(dwa).share_exact_transition_rows_owned();
  ASSERT_TRUE(shared.shared_transition_rows());
  {
    const FastDwaTransitions t = compute_fast_transitions(shared);
    const auto& s = std::get<FastDwaTransitions::Shared>(t.repr);
    EXPECT_EQ(s.rows.size(), 1u);
    EXPECT_EQ(s.state_rows, (std::vector<uint32_t>{0, 0, 0}));
  }
  for (const char* value : {"", "0", "1"}) {
    ScopedEnv off("ZORVANE_EXPERIMENTAL_DISABLE_SHARED_FAST_DWA_ROWS", value);
    const FastDwaTransitions t = compute_fast_transitions(shared);
    ASSERT_TRUE(std::holds_alternative<FastDwaTransitions::Direct>(t.repr)) << value;
    EXPECT_EQ(std::get<FastDwaTransitions::Direct>(t.repr).rows.size(), 3u);
    expect_same_lookups(shared, t);
  }
}

TEST(FastDwaTransitions, PackedParserDwaGetsNoRows) {
  DWA dwa;
  dwa.add_transition(0, 1, 0, Weight::all());
  auto packed = PackedRuntimeDwa::from_dwa(dwa);
  ASSERT_TRUE(packed.has_value()) << packed.error();
  Constraint c;
  c.static_road().parser_dwa = dwa;
  c.static_road().packed_parser_dwa = std::make_shared<const PackedRuntimeDwa>(std::move(*packed));
  const FastDwaTransitions t = compute_fast_transitions(c);
  ASSERT_TRUE(std::holds_alternative<FastDwaTransitions::Direct>(t.repr));
  EXPECT_TRUE(std::get<FastDwaTransitions::Direct>(t.repr).rows.empty());
}

}  // namespace
}  // namespace zorvane::runtime
