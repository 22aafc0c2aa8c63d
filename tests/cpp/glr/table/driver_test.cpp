// The construction driver: the choice table, the override, direct-regular
// grammars, the pass pipeline's skip reasons read from its profile line, and
// the errors a user grammar can reach.
#include <gtest/gtest.h>

#include "glr/table/table_test_support.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/direct_regular.hpp"
#include "zorvane/glr/table/table_driver.hpp"

namespace zorvane::glr {
namespace {

using testing::analyzed;
using test_support::ScopedEnv;
using C = GlrTableConstruction;

Rule rule(uint32_t lhs, std::vector<Symbol> rhs) { return Rule{lhs, std::move(rhs)}; }
Symbol T(uint32_t id) { return Symbol::terminal(id); }
Symbol N(uint32_t id) { return Symbol::nonterminal(id); }

std::vector<Rule> rules_of_shape(size_t total, size_t left_recursive, std::optional<Rule> extra = {}) {
  std::vector<Rule> rules{rule(9, {N(0)})};  // the augmented start: counts as left-recursive shape
  for (size_t i = 1; i < left_recursive; ++i) rules.push_back(rule(0, {N(0), T(1)}));
  if (extra) rules.push_back(*extra);
  while (rules.size() < total) rules.push_back(rule(0, {T(0), T(1)}));
  return rules;
}

TEST(DriverTest, ConstructionChoiceTable) {
  struct Case {
    size_t rules;
    size_t left;
    uint32_t terminals;
    C requested;
    C expected;
    std::optional<Rule> extra;
  };
  const std::vector<Case> cases = {
      {63, 40, 5, C::ExperimentalCoreMerged, C::ExperimentalCoreMerged, {}},
      {64, 32, 5, C::ExperimentalCoreMerged, C::LegacyRowBisim, {}},
      {64, 31, 5, C::ExperimentalCoreMerged, C::ExperimentalCoreMerged, {}},
      {64, 40, 5, C::ExperimentalCoreMerged, C::ExperimentalCoreMerged, rule(0, {T(0), N(0)})},
      {64, 40, 5, C::ExperimentalCoreMerged, C::ExperimentalCoreMerged, rule(0, {N(0), N(0)})},
      {40000, 1, 512, C::LegacyRowBisim, C::Lalr, {}},
      {40000, 1, 513, C::LegacyRowBisim, C::LegacyRowBisim, {}},
      {39999, 1, 512, C::LegacyRowBisim, C::LegacyRowBisim, {}},
      {10, 1, 5, C::Lalr, C::Lalr, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_lr_construction(rules_of_shape(c.rules, c.left, c.extra), c.terminals, c.requested), c.expected)
        << c.rules << " rules, " << c.left << " left-recursive, " << c.terminals << " terminals";
  }
}

TEST(DriverTest, OverrideValues) {
  const std::vector<std::pair<const char*, std::optional<C>>> cases = {
      {"  LALR ", C::Lalr},         {"lalr", C::Lalr},
      {"core-lac", C::ExperimentalCoreMerged}, {"Legacy", C::LegacyRowBisim},
      {"legacy-row-bisim", C::LegacyRowBisim}, {"ROW-BISIM", C::LegacyRowBisim},
      {"lalr1", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv e("ZORVANE_GLR_TABLE_CONSTRUCTION", value);
    EXPECT_EQ(glr_table_construction_override(), expected) << '"' << value << '"';
  }
  EXPECT_EQ(glr_table_construction_override(), std::nullopt);
  ScopedEnv e("ZORVANE_GLR_TABLE_CONSTRUCTION", " LALR ");
  auto t = build_table_with_direct_regular_policy(analyzed("S -> a", 1), C::LegacyRowBisim, true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->construction, C::Lalr);
}

AnalyzedGrammar direct_regular(grammar::DirectRegularAutomaton a, uint32_t terminals) {
  grammar::GrammarDef def;
  for (uint32_t t = 0; t < terminals; ++t) {
    def.terminals.push_back(grammar::Terminal::literal(t, {static_cast<uint8_t>('a' + t)}));
  }
  def.direct_regular_automaton = std::move(a);
  return AnalyzedGrammar::from_grammar_def(def);
}

grammar::DirectRegularState dr_state(bool accepting, std::map<uint32_t, std::vector<uint32_t>> transitions,
                                     std::vector<uint32_t> epsilons = {}) {
  grammar::DirectRegularState s;
  s.is_accepting = accepting;
  s.transitions = std::move(transitions);
  s.epsilons = std::move(epsilons);
  return s;
}

TEST(DirectRegularTest, RowsAndFallbacks) {
  // One accepting state: two table states, each accepting only.
  {
    auto t = try_build_direct_regular_table(direct_regular({{dr_state(true, {})}, {0}}, 1));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->num_states, 2u);
    for (uint32_t s = 0; s < 2; ++s) {
      EXPECT_EQ(t->action[s].entries().size(), 1u);
      EXPECT_EQ(*t->action[s].get(kEndOfInput), Action::accept());
      EXPECT_EQ(t->advance[s], BitSet::from_sparse_u32(2, std::vector<uint32_t>{1}));
    }
  }
  // Two start states shifting one terminal to different targets; a
  // duplicated target stays a plain Shift.
  {
    auto t = try_build_direct_regular_table(direct_regular(
        {{dr_state(false, {{0, {2}}}), dr_state(false, {{0, {3, 3}}}), dr_state(true, {}), dr_state(true, {})},
         {0, 1}},
        1));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t->action[0].get(0), Action::replace_shifts({3, 4}));
    EXPECT_EQ(*t->action[2].get(0), Action::shift(4, true));
  }
  // An epsilon cycle: both states get the same row.
  {
    auto t = try_build_direct_regular_table(
        direct_regular({{dr_state(false, {{0, {0}}}, {1}), dr_state(true, {{1, {1}}}, {0})}, {0}}, 2));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->action[1].same_entries(t->action[2]));
  }
  // A terminal id equal to the terminal count gives nothing.
  EXPECT_FALSE(try_build_direct_regular_table(direct_regular({{dr_state(true, {{1, {0}}})}, {0}}, 1)));
  EXPECT_FALSE(try_build_direct_regular_table(direct_regular({{dr_state(true, {}, {5})}, {0}}, 1)));
}

TEST(DirectRegularTest, WideFrontierDescriptors) {
  for (uint32_t width : {63u, 64u}) {
    grammar::DirectRegularAutomaton a;
    std::vector<uint32_t> targets;
    for (uint32_t i = 1; i <= width; ++i) targets.push_back(i);
    a.states.push_back(dr_state(false, {{0, targets}}));
    for (uint32_t i = 1; i <= width; ++i) a.states.push_back(dr_state(true, {}));
    a.start_states = {0};
    auto t = try_build_direct_regular_table(direct_regular(a, 1));
    ASSERT_TRUE(t);
    if (width == 63) {
      EXPECT_TRUE(t->direct_regular_wide_frontiers.empty());
    } else {
      // Table states 0 and 1 both have the widest shift.
      ASSERT_EQ(t->direct_regular_wide_frontiers.size(), 2u);
      EXPECT_EQ(t->direct_regular_wide_frontiers[0].source_state, 0u);
      EXPECT_EQ(t->direct_regular_wide_frontiers[1].source_state, 1u);
      EXPECT_EQ(t->direct_regular_wide_frontiers[0].target_states.size(), 64u);
      EXPECT_EQ(t->direct_regular_wide_frontiers[0].target_states.front(), 2u);
    }
  }
}

TEST(DriverTest, DirectRegularOnlyGrammar) {
  AnalyzedGrammar g = direct_regular({{dr_state(false, {{0, {1}}}), dr_state(true, {})}, {0}}, 1);
  {
    ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    auto t = build_table_with_direct_regular_policy(g, C::LegacyRowBisim, true);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->num_states, 3u);
    EXPECT_NE(err.find("[zorvane/profile][glr_table] construction=DirectRegular construction_ms="), std::string::npos);
    EXPECT_NE(err.find("pre_merge_states=3 post_merge_states=3 direct_regular=true"), std::string::npos);
  }
  // The override names an LR builder, which this grammar cannot feed.
  ScopedEnv e("ZORVANE_GLR_TABLE_CONSTRUCTION", "lalr");
  auto r = build_table_with_direct_regular_policy(g, C::LegacyRowBisim, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Compilation);
  EXPECT_EQ(r.error().message(),
            "ZORVANE_GLR_TABLE_CONSTRUCTION requested an LR table builder, but this grammar has only a "
            "direct-regular representation and no CFG rules");
}

TEST(DriverTest, MalformedGrammarIsAnError) {
  AnalyzedGrammar g = analyzed("S -> a", 1);
  g.rules[1].rhs.push_back(Symbol::terminal(7));
  auto r = build_table_with_direct_regular_policy(g, C::Lalr, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InternalInvariant);
  EXPECT_EQ(r.error().message(), "GLR table builder: rule 1 names terminal 7 >= 1 terminals");
}

TEST(DriverTest, GrammarWithoutRulesOrAutomaton) {
  // The augmented start rule names a nonterminal with no rules: the table
  // exists and accepts nothing.
  AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(grammar::GrammarDef{});
  for (C c : {C::LegacyRowBisim, C::Lalr, C::ExperimentalCoreMerged}) {
    auto t = build_table_with_direct_regular_policy(g, c, true);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(testing::recognise(*t, {}), std::optional<bool>(false));
  }
}

std::string profile_line(const AnalyzedGrammar& g, C requested) {
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  auto t = build_table_with_direct_regular_policy(g, requested, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(t);
  size_t at = err.rfind("[zorvane/profile][glr_table]");
  return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
}

TEST(PipelineTest, SkipReasonsPerConstruction) {
  AnalyzedGrammar g = analyzed("S -> S a S | b", 2);
  std::string lalr = profile_line(g, C::Lalr);
  EXPECT_NE(lalr.find("construction=Lalr "), std::string::npos) << lalr;
  EXPECT_NE(lalr.find("row_bisim_quotient=true row_bisim_quotient_skip_reason=none"), std::string::npos);
  EXPECT_NE(lalr.find("unit_collapse=false unit_collapse_aborted=false unit_collapse_reason=none "
                      "unit_collapse_skip_reason=construction"),
            std::string::npos);
  std::string core = profile_line(g, C::ExperimentalCoreMerged);
  EXPECT_NE(core.find("construction=ExperimentalCoreMerged "), std::string::npos) << core;
  EXPECT_NE(core.find("row_bisim_quotient_skip_reason=construction"), std::string::npos);
  EXPECT_NE(core.find("unit_collapse=true unit_collapse_aborted=false unit_collapse_reason=none "
                      "unit_collapse_skip_reason=none"),
            std::string::npos)
      << core;
  std::string legacy = profile_line(g, C::LegacyRowBisim);
  EXPECT_NE(legacy.find("construction=LegacyRowBisim "), std::string::npos) << legacy;
  // The inlining ran, so the second merge is needed.
  EXPECT_NE(legacy.find("merge_identical2_needed=true"), std::string::npos) << legacy;
  {
    ScopedEnv e("ZORVANE_DISABLE_UNIT_REDUCTION_INLINING", "Yes");
    EXPECT_NE(profile_line(g, C::LegacyRowBisim).find("unit_collapse_skip_reason=disabled"), std::string::npos);
  }
  {
    ScopedEnv e("ZORVANE_DISABLE_UNIT_REDUCTION_INLINING", "");
    EXPECT_NE(profile_line(g, C::LegacyRowBisim).find("unit_collapse_skip_reason=none"), std::string::npos);
  }
  {
    ScopedEnv e("ZORVANE_UNIT_REDUCTION_INLINE_MAX_PRE_MERGE_STATES", "2");
    EXPECT_NE(profile_line(g, C::LegacyRowBisim).find("unit_collapse_skip_reason=pre_merge_states"),
              std::string::npos);
  }
  {
    ScopedEnv e("ZORVANE_ROW_BISIM_MAX_PRE_MERGE_STATES", "+2");
    EXPECT_NE(profile_line(g, C::LegacyRowBisim).find("row_bisim_quotient_skip_reason=pre_merge_states"),
              std::string::npos);
  }
  {
    ScopedEnv e("ZORVANE_ROW_BISIM_MAX_PRE_MERGE_STATES", "0");
    EXPECT_NE(profile_line(g, C::LegacyRowBisim).find("row_bisim_quotient_skip_reason=none"),
              std::string::npos);
  }
}

TEST(PipelineTest, LegacyTablesGetDefaultRowsAndIndexes) {
  // A dense reduce row: "a" followed by any of 6 terminals or the end.
  AnalyzedGrammar g = analyzed("S -> A | A b | A c | A d | A e | A f | A g; A -> a", 7);
  auto legacy = build_table_with_direct_regular_policy(g, C::LegacyRowBisim, false);
  ASSERT_TRUE(legacy);
  bool any_default = false;
  for (const ActionRow& row : legacy->action) any_default |= row.form() == ActionRowForm::Default;
  EXPECT_FALSE(any_default) << "rows with an end-of-input entry stay sparse";
  EXPECT_EQ(legacy->guarded_shift_index.size(), legacy->num_states);
  EXPECT_EQ(legacy->advance.size(), legacy->num_states);
  AnalyzedGrammar dense = analyzed("S -> A b | A c | A d | A e | A f | A g; A -> a", 7);
  auto d = build_table_with_direct_regular_policy(dense, C::LegacyRowBisim, false);
  ASSERT_TRUE(d);
  any_default = false;
  for (const ActionRow& row : d->action) any_default |= row.form() == ActionRowForm::Default;
  EXPECT_TRUE(any_default) << d->debug_rows();
  ScopedEnv off("ZORVANE_DISABLE_DEFAULT_ACTION_ROWS", "on");
  auto s = build_table_with_direct_regular_policy(dense, C::LegacyRowBisim, false);
  for (const ActionRow& row : s->action) EXPECT_EQ(row.form(), ActionRowForm::Sparse);
  auto l = build_table_with_direct_regular_policy(dense, C::Lalr, false);
  for (const ActionRow& row : l->action) EXPECT_EQ(row.form(), ActionRowForm::Sparse);
}

}  // namespace
}  // namespace zorvane::glr
