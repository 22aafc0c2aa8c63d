// Admission domains: the build (READ links, wildcard defaults, shared rows,
// pruning), the three queries and the scoped admission program.
#include <gtest/gtest.h>

#include "parser_dwa/templates/admissibility/admissibility_test_support.hpp"
#include "zorvane/parser_dwa/templates/admissibility/template_domain.hpp"

namespace zorvane::parser_dwa::templates::admissibility {
namespace {

using testing::dfa;
using K = ProbeOutcome::Kind;
using A = TopAdmission;
constexpr int32_t kWild = 2147483646;

TemplateDomain domain_of(artifact::CommitTemplateDfas t) {
  auto d = TemplateDomain::compile(t);
  EXPECT_TRUE(d) << d.error();
  return d ? *d : TemplateDomain{};
}

artifact::CommitTemplateDfas pop_only(finite_automata::unweighted_u32::dfa::DFA pop) {
  artifact::CommitTemplateDfas t;
  t.pop = std::move(pop);
  return t;
}

TEST(TemplateDomainTest, AcceptingStartAdmitsEverything) {
  TemplateDomain d = domain_of(pop_only(dfa(1, {}, {0})));
  for (uint32_t x : {0u, 7u, 1000u}) EXPECT_EQ(d.classify_top(x), A::Admitted);
  EXPECT_EQ(d.top_admission_partition().first, A::Admitted);
  EXPECT_TRUE(d.top_admission_partition().second.empty());
}

TEST(TemplateDomainTest, NothingCompletesGivesTheEmptyDomain) {
  TemplateDomain d = domain_of(pop_only(dfa(2, {{0, 3, 1}})));
  EXPECT_EQ(d.start, TemplateDomain::kReject);
  EXPECT_TRUE(d.states.empty() && d.edges.empty());
  EXPECT_EQ(d.classify_top(3), A::Rejected);
  EXPECT_EQ(d.probe_top_first({}).kind, K::Rejected);
  EXPECT_EQ(d.top_admission_partition().first, A::Rejected);
}

TEST(TemplateDomainTest, WildcardIsTheFallback) {
  // The wildcard reaches an accepting state; symbol 5 leads to a dead end.
  TemplateDomain d = domain_of(pop_only(dfa(3, {{0, kWild, 1}, {0, 5, 2}}, {1})));
  EXPECT_EQ(d.classify_top(5), A::Rejected);
  EXPECT_EQ(d.classify_top(4), A::Admitted);
  auto [def, pairs] = d.top_admission_partition();
  EXPECT_EQ(def, A::Admitted);
  EXPECT_EQ(pairs, (std::vector<std::pair<uint32_t, A>>{{5, A::Rejected}}));
}

TEST(TemplateDomainTest, ReadAdmissionWinsOverPopEdge) {
  artifact::CommitTemplateDfas t = pop_only(dfa(2, {{0, 3, 1}}));
  t.read = dfa(2, {{0, 3, 1}}, {1});
  t.pop_to_read = {0u};
  TemplateDomain d = domain_of(t);
  EXPECT_EQ(d.classify_top(3), A::Admitted);
  EXPECT_EQ(d.classify_top(4), A::Rejected);
  // A productive PUSH hand-over admits at once.
  artifact::CommitTemplateDfas p = pop_only(dfa(1, {}));
  p.push = dfa(2, {{0, testing::push(1), 1}}, {1});
  p.pop_to_push = {0u};
  EXPECT_EQ(domain_of(p).classify_top(9), A::Admitted);
}

TEST(TemplateDomainTest, EqualRowsShareAndUnreachableRowsGo) {
  // 1 and 2 have equal rows; 4's row is never reached from the start.
  TemplateDomain d = domain_of(pop_only(dfa(5, {{0, 1, 1}, {0, 2, 2}, {1, 7, 3}, {2, 7, 3}, {4, 8, 3}}, {3})));
  EXPECT_EQ(d.states.size(), 3u) << d.debug();
  EXPECT_EQ(d.start, 2u);
  EXPECT_EQ(d.edges, (std::vector<std::pair<uint32_t, uint32_t>>{{7, 0}, {1, 1}, {2, 1}}));
  EXPECT_EQ(d.probe_top_first(std::vector<uint32_t>{2, 7}).kind, K::Admitted);
  EXPECT_EQ(d.probe_top_first(std::vector<uint32_t>{2, 8}).kind, K::Rejected);
}

TEST(TemplateDomainTest, LinearAndBinaryLookupsAgree) {
  for (int32_t width : {6, 7}) {
    // Even symbols below `width` admit, odd ones reject, everything else
    // falls back to the wildcard (admit).
    finite_automata::unweighted_u32::dfa::DFA pop = dfa(3, {{0, kWild, 1}}, {1});
    for (int32_t x = 0; x < width; ++x) {
      if (x % 2 == 1) pop.add_transition(0, x, 2);
    }
    TemplateDomain d = domain_of(pop_only(pop));
    for (uint32_t x = 0; x < 12; ++x) {
      const bool reject = x < static_cast<uint32_t>(width) && x % 2 == 1;
      EXPECT_EQ(d.classify_top(x), reject ? A::Rejected : A::Admitted) << width << " " << x;
    }
  }
}

TEST(TemplateDomainTest, ProbeWalksTopFirst) {
  TemplateDomain d = domain_of(pop_only(dfa(3, {{0, 1, 1}, {1, 2, 2}}, {2})));
  EXPECT_EQ(d.probe_top_first(std::vector<uint32_t>{1, 5}).kind, K::Rejected);
  const ProbeOutcome pending = d.probe_top_first(std::vector<uint32_t>{1});
  EXPECT_EQ(pending.kind, K::Pending);
  EXPECT_EQ(d.classify_top(1), A::Undecided);
  EXPECT_EQ(d.probe_top_first(std::vector<uint32_t>{1, 2}).kind, K::Admitted);
  EXPECT_EQ(d.probe_top_first({}), (ProbeOutcome{K::Pending, d.start}));
  // The same stack stored bottom first.
  EXPECT_EQ(d.probe_stack_bottom_first(std::vector<uint32_t>{2, 1}).kind, K::Admitted);
  EXPECT_EQ(d.probe_stack_bottom_first(std::vector<uint32_t>{1}), pending);
}

TEST(TemplateDomainTest, ScopedPrefixProgram) {
  // Start row: symbol 1 rejects, everything else admits.
  TemplateDomain d = domain_of(pop_only(dfa(3, {{0, kWild, 1}, {0, 1, 2}}, {1})));
  PopLabelClasses classes = PopLabelClasses::create(20).value();
  auto nwa = d.scoped_prefix_program(10, 4, false, classes);
  ASSERT_TRUE(nwa) << nwa.error();
  const uint32_t dead = static_cast<uint32_t>(d.states.size());
  ASSERT_EQ(nwa->num_states(), d.states.size() + 1);
  EXPECT_EQ(nwa->start_states(), std::vector<uint32_t>{d.start});
  const auto& start = nwa->states()[d.start];
  ASSERT_EQ(start.transitions.size(), 2u);
  EXPECT_EQ(start.transitions.at(11)[0].target, dead);
  const int32_t cls = 2147483645;
  EXPECT_EQ(classes.class_scope(cls), std::make_pair(10u, 14u));
  EXPECT_EQ(classes.class_exclusions(cls), std::vector<uint32_t>{11});
  const uint32_t accept = start.transitions.at(cls)[0].target;
  EXPECT_TRUE(nwa->states()[accept].final_weight.has_value());
  EXPECT_FALSE(nwa->states()[dead].final_weight.has_value());

  TemplateDomain wide = domain_of(pop_only(dfa(3, {{0, kWild, 1}, {0, 4, 2}}, {1})));
  EXPECT_EQ(wide.scoped_prefix_program(10, 4, false, classes).error(), "admission literal outside its component");
  EXPECT_EQ(d.scoped_prefix_program(18, 4, false, classes).error(), "admission program component range overflow");

  // An admit-at-once domain behind the top-symbol gate.
  TemplateDomain all = domain_of(pop_only(dfa(1, {}, {0})));
  auto gated = all.scoped_prefix_program(2, 3, true, classes);
  ASSERT_TRUE(gated) << gated.error();
  ASSERT_EQ(gated->start_states().size(), 1u);
  const auto& gate = gated->states()[gated->start_states()[0]];
  ASSERT_EQ(gate.transitions.size(), 1u);
  EXPECT_EQ(classes.class_scope(gate.transitions.begin()->first), std::make_pair(2u, 5u));
  EXPECT_EQ(gate.transitions.begin()->second[0].target, all.start);
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates::admissibility
