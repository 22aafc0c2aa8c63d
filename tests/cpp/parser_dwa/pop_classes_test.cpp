// POP label classes: interning order and refusals, membership, the program
// check and the positive trim.
#include <gtest/gtest.h>

#include "zorvane/parser_dwa/pop_classes.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::parser_dwa {
namespace {

using weight::Weight;
using weighted_automata::NWA;

PopLabelClasses table(uint32_t symbols) { return PopLabelClasses::create(symbols).value(); }

TEST(PopLabelClassesTest, InterningOrderAndSharing) {
  PopLabelClasses c = table(10);
  EXPECT_EQ(c.intern_scoped_complement(2, 8, {4, 2, 4}).value(), 2147483645);
  EXPECT_EQ(c.intern_scoped_complement(2, 8, {2, 4}).value(), 2147483645);
  EXPECT_EQ(c.intern_scoped_complement(0, 10, {}).value(), 2147483644);
  EXPECT_EQ(c.intern_scoped_complement(3, 3, {}).value(), std::nullopt);
  EXPECT_EQ(c.intern_scoped_complement(2, 5, {2, 3, 4}).value(), std::nullopt);
  EXPECT_EQ(c.class_count(), 2u);
  EXPECT_TRUE(c.class_contains(2147483645, 3));
  EXPECT_FALSE(c.class_contains(2147483645, 4));
  EXPECT_FALSE(c.class_contains(2147483645, 8));
  EXPECT_EQ(c.class_scope(2147483644), std::make_pair(0u, 10u));
}

TEST(PopLabelClassesTest, Refusals) {
  EXPECT_EQ(PopLabelClasses::create(2147483646).error(), "POP alphabet collides with reserved labels");
  PopLabelClasses last = table(2147483645);
  EXPECT_EQ(last.intern_scoped_complement(0, 5, {}).value(), 2147483645);
  EXPECT_EQ(last.intern_scoped_complement(0, 6, {}).error(), "POP classes collide with the concrete alphabet");
  PopLabelClasses c = table(10);
  EXPECT_TRUE(c.intern_scoped_complement(0, 10, {}));
  EXPECT_EQ(c.intern_scoped_complement(0, 11, {}).error(), "POP class domain outside parser alphabet");
  EXPECT_EQ(c.intern_scoped_complement(5, 4, {}).error(), "POP class domain outside parser alphabet");
  EXPECT_EQ(c.intern_scoped_complement(2, 5, {1}).error(), "POP complement excludes an out-of-domain symbol");
  EXPECT_EQ(c.intern_scoped_complement(2, 5, {5}).error(), "POP complement excludes an out-of-domain symbol");
  EXPECT_EQ(c.class_count(), 1u);  // failed interns leave the table as it was
}

TEST(PopLabelClassesTest, ValidateAndTrim) {
  PopLabelClasses c = table(4);
  const int32_t cls = *c.intern_scoped_complement(0, 4, {1}).value();
  struct Case {
    const char* name;
    int32_t label;
    uint32_t target;
    std::string error;
  };
  const std::vector<Case> cases{
      {"concrete", 3, 1, ""},
      {"negative code", static_cast<int32_t>(0x80000000u | 2u), 1, ""},
      {"class", cls, 1, ""},
      {"past the alphabet", 4, 1, "classed stack program contains an unknown label"},
      {"unknown class", cls - 1, 1, "classed stack program contains an unknown label"},
      {"default", 2147483646, 1, "classed stack program contains an unknown label"},
      {"target", 3, 7, "classed stack program transition leaves its graph"},
  };
  for (const Case& k : cases) {
    NWA nwa;
    nwa.add_state();
    nwa.add_state();
    nwa.add_transition(0, k.label, k.target, Weight::all());
    nwa.set_start_states({0});
    auto r = c.validate(nwa);
    EXPECT_EQ(r ? "" : r.error(), k.error) << k.name;
  }
  NWA bad_start;
  bad_start.add_state();
  bad_start.set_start_states({1});
  EXPECT_EQ(c.validate(bad_start).error(), "classed stack program has an invalid start state");
  NWA bad_eps;
  bad_eps.add_state();
  bad_eps.add_epsilon(0, 3, Weight::all());
  EXPECT_EQ(c.validate(bad_eps).error(), "classed stack program epsilon leaves its graph");

  NWA negative;
  negative.add_state();
  negative.add_transition(0, static_cast<int32_t>(0x80000000u | 2u), 0, Weight::all());
  EXPECT_EQ(c.trim_positive(negative).error(), "POP expansion requires a negative-free program");

  // 0 -3-> 1 (final), 0 -2-> 2 (dead end), 0 -1-> 1 over an empty weight,
  // 3 final but unreachable; starts 2 (unproductive) and 0.
  NWA p;
  for (int i = 0; i < 4; ++i) p.add_state();
  p.add_transition(0, 3, 1, Weight::all());
  p.add_transition(0, 2, 2, Weight::all());
  p.add_transition(0, 1, 1, Weight::empty());
  p.set_final_weight(1, Weight::all());
  p.set_final_weight(3, Weight::all());
  p.set_start_states({2, 0});
  NWA trimmed = c.trim_positive(p).value();
  ASSERT_EQ(trimmed.num_states(), 2u);
  EXPECT_EQ(trimmed.start_states(), std::vector<uint32_t>{0});
  ASSERT_EQ(trimmed.states()[0].transitions.size(), 1u);
  EXPECT_EQ(trimmed.states()[0].transitions.begin()->first, 3);
  EXPECT_EQ(trimmed.states()[0].transitions.begin()->second[0].target, 1u);

  NWA unreachable_final;
  unreachable_final.add_state();
  unreachable_final.add_state();
  unreachable_final.set_final_weight(1, Weight::all());
  unreachable_final.set_start_states({0});
  NWA empty = c.trim_positive(unreachable_final).value();
  EXPECT_EQ(empty.num_states(), 0u);
  EXPECT_TRUE(empty.start_states().empty());
}

}  // namespace
}  // namespace zorvane::parser_dwa
