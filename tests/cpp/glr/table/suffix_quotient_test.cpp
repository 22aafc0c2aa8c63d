// The recogniser stack-suffix quotient: its worked examples, limits and
// switch, the rollback of a failed suffix state, and a differential check on
// random tables with alternative pushes against the reference recogniser.
#include <gtest/gtest.h>

#include <random>

#include "glr/table/table_test_support.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/pass_helpers.hpp"
#include "zorvane/glr/table/stack_effect_frames.hpp"
#include "zorvane/glr/table/suffix_quotient.hpp"

namespace zorvane::glr {
namespace {

using namespace testing;
using test_support::ScopedEnv;

Action shifts(std::vector<StackShift> l) { return Action(action::StackShifts{std::move(l)}); }

// Eight states; 0 and 1 hold the cell on terminal 0; 5, 6, 7 have rows.
GLRTable example(const Action& cell) {
  GLRTable t;
  t.num_states = 8;
  t.num_terminals = 2;
  t.action.resize(8);
  t.goto_rows.resize(8);
  (void)t.action[0].insert(0, Action::shift(1, false));
  (void)t.action[0].insert(1, cell);
  (void)t.action[1].insert(1, cell);
  (void)t.action[7].insert(1, Action::shift(2, false));
  (void)t.action[2].insert(kEndOfInput, Action::accept());
  return t;
}

TEST(SuffixQuotientTest, AlternativePushesBecomeOneSuffixState) {
  const Action cell = shifts({{1, {5, 7}}, {1, {6, 7}}});
  GLRTable t = example(cell);
  SuffixQuotient q = SuffixQuotient::from_env();
  std::optional<Action> a = q.normalize_action(t, cell);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Action::shift(8, true));
  // 7 shifts 2 on b above both alternatives: a nested suffix state 9 for
  // {[5, 7, 2], [6, 7, 2]}, taken in place of 8.
  EXPECT_EQ(t.num_states, 10u);
  EXPECT_EQ(*t.action[8].get(1), Action::shift(9, true));
  EXPECT_EQ(*t.action[9].get(kEndOfInput), Action::accept());
  EXPECT_EQ(q.normalize_action(t, cell), a);  // reused
  EXPECT_EQ(t.num_states, 10u);

  // Different pops, a Split with only a shift, a Split with a reduce.
  EXPECT_FALSE(q.normalize_action(t, shifts({{0, {4}}, {1, {4}}})));
  EXPECT_EQ(q.normalize_action(t, Action(action::Split{ShiftTarget{3, true}, {}, false})), Action::shift(3, true));
  EXPECT_FALSE(q.normalize_action(t, Action(action::Split{ShiftTarget{3, true}, {{0, 1}}, false})));
  // A prefix pair within one key.
  EXPECT_TRUE(q.ensure_suffix_state(t, {{3}, {3, 3}}));
}

TEST(SuffixQuotientTest, PassSwitchExceptionsAndLimits) {
  const Action cell = shifts({{1, {5, 7}}, {1, {6, 7}}});
  {
    GLRTable t = example(cell);
    quotient_recognizer_stack_suffixes_except(t, BitSet(2));
    t.validate_structure("quotiented");
    EXPECT_EQ(t.action[0].get(1)->kind(), ActionKind::Shift);
    EXPECT_EQ(t.action[0].get(1)->as<action::Shift>().target, t.action[1].get(1)->as<action::Shift>().target);
    EXPECT_EQ(recognise(t, word("abb")), std::optional<bool>(true));
  }
  struct Case {
    const char* name;
    const char* value;
  };
  for (const Case& c : {Case{"ZORVANE_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT", "1"},
                        Case{"ZORVANE_RECOGNIZER_SUFFIX_QUOTIENT_MAX_ALTS", "1"},
                        Case{"ZORVANE_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WIDTH", "1"}}) {
    ScopedEnv e(c.name, c.value);
    GLRTable t = example(cell);
    quotient_recognizer_stack_suffixes_except(t, BitSet(2));
    EXPECT_EQ(*t.action[0].get(1), cell) << c.name;
    EXPECT_EQ(t.num_states, 8u) << c.name;
  }
  BitSet except(2);
  except.set(1);
  GLRTable t = example(cell);
  quotient_recognizer_stack_suffixes_except(t, except);
  EXPECT_EQ(*t.action[0].get(1), cell);
}

TEST(SuffixQuotientTest, FailedSuffixStateRollsBack) {
  // Top 7 both shifts and accepts on b, which a suffix state cannot express:
  // the placeholder state and its advance row are undone.
  const Action cell = shifts({{1, {5, 7}}, {1, {6, 7}}});
  GLRTable t = example(cell);
  (void)t.action[7].insert(1, Action(action::Split{ShiftTarget{3, false}, {}, true}));
  (void)t.goto_rows[7].insert(0, ShiftTarget{4, false});
  t.rebuild_advance_rows_from_actions();
  const std::string before = t.debug();
  SuffixQuotient q = SuffixQuotient::from_env();
  EXPECT_FALSE(q.ensure_suffix_state(t, {{5, 7}, {6, 7}}));
  EXPECT_EQ(t.debug(), before);
  EXPECT_EQ(q.created_states(), 0u);
  EXPECT_FALSE(q.ensure_suffix_state(t, {{6, 7}, {5, 7}}));  // refused from memory
}

TEST(SuffixQuotientTest, ExhaustedWorkLimitRefusesWithoutChange) {
  const Action cell = shifts({{1, {5, 7}}, {1, {6, 7}}});
  ScopedEnv e("ZORVANE_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WORK", "1");
  GLRTable t = example(cell);
  const SuffixQuotientReport report = quotient_recognizer_stack_suffixes_except(t, BitSet(2));
  EXPECT_TRUE(report.ran);
  EXPECT_STREQ(report.limit_reason, "work");
  EXPECT_EQ(report.created_states, 0u);
  EXPECT_EQ(*t.action[0].get(1), cell);
  EXPECT_EQ(t.num_states, 8u);
}

// A reduce chain that comes back to its own state (S -> S with a nullable
// step in between) cannot be listed as finitely many effects: the suffix
// state fails and is rolled back, quickly.
TEST(SuffixQuotientTest, ReduceCycleFailsTheSuffixState) {
  const Action cell = shifts({{1, {5, 7}}, {1, {6, 7}}});
  GLRTable t = example(cell);
  (void)t.action[7].insert(1, Action::reduce(0, 0));
  (void)t.goto_rows[7].insert(0, ShiftTarget{3, false});
  (void)t.action[3].insert(1, Action::reduce(1, 1));
  (void)t.goto_rows[7].insert(1, ShiftTarget{7, false});
  SuffixQuotient q = SuffixQuotient::from_env();
  EXPECT_FALSE(q.ensure_suffix_state(t, {{5, 7}, {6, 7}}));
  EXPECT_EQ(t.num_states, 8u);
  EXPECT_LT(q.work(), 1000u);
}

TEST(StackEffectFrameTest, GuardComposition) {
  StackEffectFrame f{0, {4}, {}};
  EXPECT_EQ(compose_guarded_shift_with_frame(f, {{{2, {1}}}, 1, {3}}), ComposeOutcome::Unsupported);
  StackEffectFrame g{0, {4}, {}};
  EXPECT_EQ(compose_guarded_shift_with_frame(g, {{{1, {1, 2}}}, 1, {3}}), ComposeOutcome::Ok);
  EXPECT_EQ(g, (StackEffectFrame{0, {3}, {{0, {1, 2}}}}));
  StackEffectFrame h{0, {4}, {}};
  EXPECT_EQ(compose_guarded_shift_with_frame(h, {{{0, {5}}}, 1, {3}}), ComposeOutcome::Impossible);
}

// Random tables whose cells include alternative pushes: the quotient keeps
// the accepted strings. These tables are full of reduce cycles and deep pops,
// which once made the suffix enumeration run for minutes; it must stay well
// inside its work limit.
TEST(SuffixQuotientDifferentialTest, KeepsTheLanguageOfRandomTables) {
  // A lower work limit keeps the test quick; the tables it cuts off are
  // counted below.
  ScopedEnv work("ZORVANE_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WORK", "100000");
  std::mt19937 rng(31337);
  const std::vector<std::string> inputs = all_strings(2, 4);
  int changed = 0, checked = 0, limited = 0;
  for (int round = 0; round < 200; ++round) {
    const uint32_t n = std::uniform_int_distribution<uint32_t>(3, 7)(rng);
    std::uniform_int_distribution<uint32_t> st(1, n - 1), coin(0, 5), small(0, 1);
    GLRTable t;
    t.num_states = n;
    t.num_terminals = 2;
    t.action.resize(n);
    t.goto_rows.resize(n);
    for (uint32_t s = 0; s < n; ++s) {
      for (uint32_t x : {0u, 1u, kEndOfInput}) {
        const uint32_t c = coin(rng);
        if (x == kEndOfInput) {
          if (c < 2) (void)t.action[s].insert(x, Action::accept());
          continue;
        }
        if (c == 0) (void)t.action[s].insert(x, Action::shift(st(rng), false));
        if (c == 1) (void)t.action[s].insert(x, Action::reduce(0, small(rng) + 1));
        if (c == 2 || c == 3) {
          std::vector<StackShift> l;
          const uint32_t pop = small(rng);
          for (int k = 0; k < 2; ++k) {
            std::vector<uint32_t> pushes{st(rng)};
            if (small(rng)) pushes.push_back(st(rng));
            l.push_back({pop, pushes});
          }
          if (auto a = stack_shift_action(l)) (void)t.action[s].insert(x, *a);
        }
      }
      if (coin(rng) < 3) (void)t.goto_rows[s].insert(0, ShiftTarget{st(rng), false});
    }
    GLRTable q = t;
    const SuffixQuotientReport report = quotient_recognizer_stack_suffixes_except(q, BitSet(2));
    limited += std::string_view(report.limit_reason) != "none";
    changed += q.debug_rows() != t.debug_rows();
    bool bounded = true;
    for (const std::string& s : inputs) {
      const auto want = recognise(t, word(s), 24, 512);
      const auto got = recognise(q, word(s), 24, 512);
      if (!want || !got) {
        bounded = false;
        continue;
      }
      ASSERT_EQ(*got, *want) << s << "\nbefore:\n" << t.debug_rows() << "\nafter:\n" << q.debug_rows();
    }
    checked += bounded;
  }
  EXPECT_GT(changed, 12);
  EXPECT_GT(checked, 33);
  // Suffix sets that keep growing are cut off by the limits on a few tables.
  EXPECT_LT(limited, 20);
}

}  // namespace
}  // namespace zorvane::glr
