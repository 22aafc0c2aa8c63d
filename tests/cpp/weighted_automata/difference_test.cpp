#include "zorvane/weighted_automata/difference.hpp"

#include <gtest/gtest.h>

#include "test_weights.hpp"
#include "word_weights.hpp"

namespace zorvane::weighted_automata {
namespace {

using testing::W;
using Word = std::vector<Label>;

std::optional<Word> diff(const DWA& a, const DWA& b) {
  auto r = find_difference(a, b);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : std::nullopt;
}

// 0 -1-> 1 -2-> 2(final F), with an extra branch 0 -3-> 3(final F).
DWA chain(const Weight& final_w) {
  DWA d;
  for (int i = 0; i < 3; ++i) d.add_state();
  d.add_transition(0, 1, 1, W(0, {1, 2}));
  d.add_transition(1, 2, 2, W(0, {1, 2}));
  d.add_transition(0, 3, 3, W(0, {1, 2}));
  d.set_final_weight(2, final_w);
  d.set_final_weight(3, W(0, {1}));
  return d;
}

TEST(FindDifference, SelfAndFinalWeightAtStart) {
  DWA a = chain(W(0, {1}));
  EXPECT_EQ(diff(a, a), std::nullopt);

  DWA b = a;
  b.set_final_weight(0, W(0, {2}));
  EXPECT_EQ(diff(a, b), Word{});
}

TEST(FindDifference, EmptiedEdgeMatchesMissingEdge) {
  // On the left, label 5 leads on under a weight that the path has already
  // lost; the right has no label 5 at all. No word tells them apart.
  DWA a;
  a.add_state();
  a.add_state();
  a.add_transition(0, 1, 1, W(0, {1}));
  a.add_transition(1, 5, 2, W(0, {2}));
  a.set_final_weight(1, W(0, {1}));
  a.set_final_weight(2, Weight::all());
  DWA b;
  b.add_state();
  b.add_transition(0, 1, 1, W(0, {1}));
  b.set_final_weight(1, W(0, {1}));
  EXPECT_EQ(diff(a, b), std::nullopt);
  EXPECT_EQ(diff(b, a), std::nullopt);
}

TEST(FindDifference, ShortestAndFirstInLabelOrder) {
  // Words [1, 2] and [3] ... differ only after two labels on [1, 2].
  DWA a = chain(W(0, {1}));
  DWA b = chain(W(0, {2}));
  EXPECT_EQ(diff(a, b), (Word{1, 2}));
  // Two length-2 differences: [-4, 0] comes before [1, 2] in ascending order.
  a.add_state();  // 4
  a.add_state();  // 5
  a.add_transition(0, -4, 4, Weight::all());
  a.add_transition(4, 0, 5, Weight::all());
  a.set_final_weight(5, W(1, {1}));
  b.add_state();
  b.add_state();
  b.add_transition(0, -4, 4, Weight::all());
  b.add_transition(4, 0, 5, Weight::all());
  b.set_final_weight(5, W(1, {2}));
  EXPECT_EQ(diff(a, b), (Word{-4, 0}));
}

TEST(FindDifference, CyclicInputIsRefused) {
  DWA ok = chain(W(0, {1}));
  DWA cyclic = ok;
  cyclic.add_transition(2, 9, 0, Weight::all());
  for (auto [l, r] : {std::pair{&cyclic, &ok}, std::pair{&ok, &cyclic}}) {
    auto res = find_difference(*l, *r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().display(),
              "Compilation error: exact weighted DWA equivalence currently supports only "
              "acyclic inputs");
  }
}

TEST(FindDifference, PackedRowsAreRead) {
  DWA a;
  a.add_state();
  a.add_transition(0, 7, 1, W(0, {1}));
  a.set_final_weight(1, Weight::all());
  std::vector<DWAState> states(2);
  states[0].transitions = DwaTransitionMap::packed(testing::packed_row({7}, {1}, {0}, {W(0, {1})}));
  states[1].final_weight = Weight::all();
  DWA packed(std::move(states), 0);
  EXPECT_EQ(diff(a, packed), std::nullopt);
  packed.set_final_weight(1, W(0, {2}));
  EXPECT_EQ(diff(a, packed), (Word{7}));
}

// Against brute force: equivalent exactly when the word listings agree, and
// the word found differs while no shorter word does.
TEST(FindDifference, RandomAgainstWordListing) {
  testing::RandomAutomatonShape shape;
  shape.states = 6;
  for (uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    DWA a = testing::random_acyclic_dwa(rng, shape);
    DWA b = a;
    testing::RandomWeights weights(rng, shape.tsids, shape.tokens);
    // Mutate half of the copies: one final weight or one edge weight.
    if (weights.coin(0.5)) {
      StateId s = static_cast<StateId>(weights.pick(shape.states));
      const DwaRowMap& row = b.states()[s].transitions.deref();
      if (!row.empty() && weights.coin(0.5)) {
        auto it = row.begin();
        std::advance(it, weights.pick(row.size()));
        Label l = it->first;
        StateId t = it->second.target;
        b.add_transition(s, l, t, weights.fresh());
      } else {
        b.set_final_weight(s, weights.fresh());
      }
    }
    auto wa = testing::nwa_word_weights(a.to_nwa());
    auto wb = testing::dwa_word_weights(b);
    auto found = diff(a, b);
    bool same = !testing::describe_word_weight_difference(wa, wb).has_value();
    ASSERT_EQ(same, !found.has_value()) << "seed " << seed;
    if (!found) continue;
    auto at = [](const testing::WordWeights& ww, const Word& w) {
      auto it = ww.find(w);
      return it == ww.end() ? Weight::empty() : it->second;
    };
    EXPECT_FALSE(at(wa, *found) == at(wb, *found)) << "seed " << seed;
    for (const auto* ww : {&wa, &wb})
      for (const auto& [w, _] : *ww)
        if (w.size() < found->size()) {
          EXPECT_TRUE(at(wa, w) == at(wb, w)) << "seed " << seed << " shorter word differs";
        }
  }
}

}  // namespace
}  // namespace zorvane::weighted_automata
