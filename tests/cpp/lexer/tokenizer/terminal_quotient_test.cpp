// Projected terminal quotients (record, sources, bulk builders) and terminal
// observation partitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "lexer/tokenizer/tokenizer_test_support.hpp"
#include "test_support/bytes.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/quotient/containment_quotients.hpp"
#include "zorvane/lexer/quotient/observation_partition.hpp"
#include "zorvane/lexer/quotient/projected_quotient_sources.hpp"
#include "zorvane/lexer/quotient/terminal_quotient_record.hpp"
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"

namespace zorvane::lexer {
namespace {

using testing::make_tokenizer;
using V = std::vector<uint32_t>;

// Four terminals in three dispatch components: "ab" and [a-z]+ share one,
// [0-9]+ and a(x|y)*z have their own.
struct Fixture {
  std::shared_ptr<const std::vector<Expr>> exprs;
  Tokenizer tokenizer;
};

const Fixture& partitioned() {
  static const Fixture f = [] {
    auto exprs = std::make_shared<const std::vector<Expr>>(std::vector<Expr>{
        parse_regex("ab", false), parse_regex("[a-z]+", false), parse_regex("[0-9]+", false),
        parse_regex("a[xy]*z", false)});
    const std::vector<uint32_t> parts{0, 0, 1, 2};
    Tokenizer t = build_regex_partitioned_with_adaptive(*exprs, parts, false).into_tokenizer(4, exprs);
    return Fixture{exprs, std::move(t)};
  }();
  return f;
}

TEST(TerminalQuotient, ContainmentQuotientsValidateAndSkipBadCandidates) {
  const Tokenizer& t = partitioned().tokenizer;
  ASSERT_TRUE(t.deterministic_dispatch_roots().has_value());
  const V candidates{3, 1, 9, 1, 0, 2, 4};
  const TerminalQuotientList list = build_terminal_projected_quotients_for_containment_candidates(t, candidates);
  ASSERT_EQ(list.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].first, i);
    EXPECT_EQ(list[i].second->validate_exact_projection(t, i), std::nullopt) << "terminal " << i;
  }
  // The component quotient does not merge: one state per live state.
  EXPECT_EQ(list[1].second->full_states.size(), list[1].second->state_count());
  // The bounded form agrees, and refuses components over the state cap.
  auto bounded = build_terminal_projected_quotients_for_containment_candidates_bounded(t, candidates, 1000, 256000);
  ASSERT_EQ(bounded.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(*bounded[i].second, *list[i].second);
  auto tiny = build_terminal_projected_quotients_for_containment_candidates_bounded(t, candidates, 2, 512);
  for (const auto& [term, q] : tiny) EXPECT_LE(q->full_states.size(), 2u) << term;
  EXPECT_LT(tiny.size(), 4u);
}

TEST(TerminalQuotient, SingleBoundedAndProfileLines) {
  const Tokenizer& t = partitioned().tokenizer;
  EXPECT_EQ(build_terminal_projected_quotient_for_containment_bounded(t, 2, 0, 100), std::nullopt);
  EXPECT_EQ(build_terminal_projected_quotient_for_containment_bounded(t, 4, 100, 100), std::nullopt);
  auto q = build_terminal_projected_quotient_for_containment_bounded(t, 2, 100, 1000);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->validate_exact_projection(t, 2), std::nullopt);

  test_support::ScopedEnv profile("ZORVANE_PROFILE_DYNAMIC_PROJECTED_QUOTIENT_BUILD", "");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(build_terminal_projected_quotients_for_containment_candidates(t, {}).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[zorvane/profile][containment_quotient_build_summary] retained=0\n");
  ::testing::internal::CaptureStderr();
  const V two{2};
  (void)build_terminal_projected_quotients_for_containment_candidates(t, two);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zorvane/profile][containment_quotient_build] terminal=2 mapped="), std::string::npos) << err;
}

TEST(TerminalQuotient, ExpressionSourceAndSharedComponents) {
  const Tokenizer& t = partitioned().tokenizer;
  for (uint32_t term = 0; term < 4; ++term) {
    const auto root = t.terminal_scalar_dispatch_root(term);
    ASSERT_TRUE(root.has_value());
    auto q = terminal_expr_projected_quotient_with_byte_classes(t, *root, term);
    ASSERT_TRUE(q.has_value()) << term;
    EXPECT_EQ(q->validate_exact_projection(t, term), std::nullopt) << term;
    auto chained = terminal_expr_projected_quotient_from_root(t, term);
    ASSERT_TRUE(chained.has_value());
    EXPECT_EQ(chained->validate_exact_projection(t, term), std::nullopt);
  }
  EXPECT_EQ(terminal_expr_projected_quotient_with_byte_classes(t, t.num_states(), 0), std::nullopt);
  EXPECT_EQ(terminal_expr_projected_quotient_with_byte_classes(t, 0, 4), std::nullopt);
  EXPECT_TRUE(build_shared_component_terminal_projected_quotients(t, 0).empty());
  // Only the first component serves two terminals; [a-z]+ merges its
  // component's states into two, "ab" does not merge.
  test_support::ScopedEnv profile("ZORVANE_PROFILE_DYNAMIC_PROJECTED_QUOTIENT_BUILD", "");
  ::testing::internal::CaptureStderr();
  auto shared = build_shared_component_terminal_projected_quotients(t, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(shared.size(), 1u) << err;
  EXPECT_EQ(shared[0].first, 1u);
  EXPECT_LT(shared[0].second->state_count(), shared[0].second->full_states.size());
  EXPECT_NE(err.find("terminal=0 mapped=3 projected=3 retained=false"), std::string::npos) << err;
  EXPECT_NE(err.find("[zorvane/profile][dynamic_projected_quotient_build_summary] retained=1\n"), std::string::npos);
}

// The coordinate source: a nullable terminal has no dispatch root, so
// neither the component nor the expression source serves it; its own DFA in
// the residual coordinates does, unless the coordinates cannot be read as a
// one-group quotient.
TEST(TerminalQuotient, CoordinateSource) {
  using testing::build_dfa;
  using Rows = std::vector<std::vector<TerminalResidualCoordinates::Pair>>;
  // Terminal 0 = a*, terminal 1 = ab, merged.
  const Tokenizer base = make_tokenizer(2, {{{{'a', 1}}, {}, {0}, {0, 1}},
                                            {{{'a', 2}, {'b', 3}}, {}, {0}, {0, 1}},
                                            {{{'a', 2}}, {}, {0}, {0}},
                                            {{}, {}, {1}, {}}});
  const Rows rows{{{0, 0}, {1, 0}}, {{0, 0}, {1, 1}}, {{0, 0}}, {{1, 2}}};
  auto star = std::make_shared<const DFA>(build_dfa(1, {{{{'a', 0}}, {}, {0}, {0}}}));
  auto ab = std::make_shared<const DFA>(build_dfa(1, {{{{'a', 1}}, {}, {}, {0}}, {{{'b', 2}}, {}, {}, {0}}, {{}, {}, {0}, {}}}));
  EXPECT_EQ(terminal_expr_projected_quotient_from_root(base, 0), std::nullopt);

  Tokenizer t = base;
  set_terminal_residual_coordinates(t, TerminalResidualCoordinates::from_rows_and_dfas(rows, {star, ab}));
  auto q = terminal_expr_projected_quotient_from_root(t, 0);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->validate_exact_projection(t, 0), std::nullopt);
  EXPECT_EQ(q->state_count(), 1u);
  EXPECT_EQ(q->full_states, (V{0, 1, 2}));

  struct Refusal {
    const char* name;
    Rows rows;
    std::shared_ptr<const DFA> dfa;
    uint32_t group;
  };
  const Refusal refusals[] = {
      {"coordinate past the DFA", {{{0, 1}}, {}, {}, {}}, star, 0},
      {"DFA with epsilon edges", rows, std::make_shared<const DFA>(build_dfa(1, {{{{'a', 0}}, {0}, {0}, {0}}})), 0},
      {"only dead coordinates", rows, std::make_shared<const DFA>(build_dfa(1, {{{{'a', 0}}, {}, {}, {}}})), 0},
      {"terminal under another group", rows, star, 1},
      {"several groups", rows, std::make_shared<const DFA>(build_dfa(2, {{{{'a', 0}}, {}, {0}, {0}}})), 0},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Tokenizer u = base;
    set_terminal_residual_coordinates(
        u, TerminalResidualCoordinates::from_rows_and_dfa_groups(r.rows, {r.dfa, ab}, {r.group, 0}));
    EXPECT_EQ(terminal_expr_projected_quotient_from_root(u, 0), std::nullopt);
  }
  // A terminal beyond the DFA list.
  Tokenizer short_list = base;
  set_terminal_residual_coordinates(short_list, TerminalResidualCoordinates::from_rows_and_dfas(rows, {}));
  EXPECT_EQ(terminal_expr_projected_quotient_from_root(short_list, 0), std::nullopt);
}

TEST(TerminalQuotient, DenseMappingClassesAndValidationTexts) {
  // States 0 and 1 of a one-terminal automaton; every byte leads to 1.
  Tokenizer t = make_tokenizer(1, {{{{'a', 1}, {'b', 1}}, {}, {}, {0}}, {{{'a', 1}, {'b', 1}}, {}, {0}, {0}}});
  DFA all = DFA::new_(1);
  all.ensure_group_capacity(1);
  for (uint32_t b = 0; b < 256; ++b) all.add_transition(0, static_cast<uint8_t>(b), 0);
  all.overwrite_state_metadata(0, BitSet::from_sparse_u32(1, V{0}), BitSet::from_sparse_u32(1, V{}));
  auto one = TerminalProjectedQuotient::from_dense_mapping(all, {kNoQuotientState, 0});
  EXPECT_EQ(one.class_representatives, std::vector<uint8_t>{0});
  EXPECT_EQ(one.class_targets, V{0});
  EXPECT_EQ(one.projected_state(1), 0u);
  EXPECT_EQ(one.projected_state(0), std::nullopt);

  auto empty = TerminalProjectedQuotient::from_dense_mapping(all, {kNoQuotientState, kNoQuotientState});
  EXPECT_EQ(empty.validate_exact_projection(t, 0), "projected-terminal quotient has an invalid sparse state map");

  auto q = TerminalProjectedQuotient::from_source_terminal_subautomaton(t, 0, V{0, 1});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->validate_exact_projection(t, 0), std::nullopt);
  // Bytes 'a' and 'b' share a class; every other byte leads nowhere.
  EXPECT_EQ(q->class_representatives, (std::vector<uint8_t>{0, 'a'}));
  EXPECT_EQ(q->validate_exact_projection(t, 1),
            "projected-terminal quotient references terminal 1, but tokenizer has 1 terminals");

  struct Case {
    const char* name;
    void (*tamper)(TerminalProjectedQuotient&);
    const char* want;
  };
  const Case cases[] = {
      {"unsorted", [](TerminalProjectedQuotient& x) { std::swap(x.full_states[0], x.full_states[1]); },
       "projected-terminal quotient full-state map is not strictly sorted"},
      {"short classes", [](TerminalProjectedQuotient& x) { x.byte_to_class.pop_back(); },
       "projected-terminal quotient has 255 byte-class entries, expected 256"},
      {"bad representative", [](TerminalProjectedQuotient& x) { x.class_representatives[1] = 'c'; },
       "projected-terminal quotient class representative does not map to its class"},
      {"target count", [](TerminalProjectedQuotient& x) { x.class_targets.pop_back(); },
       "projected-terminal quotient has 3 class targets, expected 4"},
      {"target range", [](TerminalProjectedQuotient& x) { x.class_targets[0] = 7; },
       "projected-terminal quotient class target is out of bounds"},
      {"state range", [](TerminalProjectedQuotient& x) { x.full_states = {9, 10}; },
       "projected-terminal quotient references tokenizer state 9, but tokenizer has 2 states"},
      {"projected range", [](TerminalProjectedQuotient& x) { x.projected_states[0] = 5; },
       "projected-terminal quotient references projected state 5, but DFA has 2 states"},
      {"observation", [](TerminalProjectedQuotient& x) { x.projected_states = {1, 0}; },
       "projected-terminal quotient observation mismatch at tokenizer state 0"},
      {"transition", [](TerminalProjectedQuotient& x) { x.class_targets[1] = kNoQuotientState; },
       "projected-terminal quotient transition mismatch at tokenizer state 0 on byte 97"},
      {"extra target", [](TerminalProjectedQuotient& x) { x.class_targets[0] = 1; },
       "projected-terminal quotient transition mismatch at tokenizer state 0 on byte 0"},
  };
  for (const Case& c : cases) {
    TerminalProjectedQuotient x = *q;
    c.tamper(x);
    EXPECT_EQ(x.validate_exact_projection(t, 0), c.want) << c.name;
  }
  // Out-of-order or out-of-range component lists are refused, not read.
  EXPECT_EQ(TerminalProjectedQuotient::from_source_terminal_subautomaton(t, 0, V{1, 0}), std::nullopt);
  EXPECT_EQ(TerminalProjectedQuotient::from_source_terminal_subautomaton(t, 0, V{0, 5}), std::nullopt);
}

TEST(TerminalQuotient, SavedListLayoutRoundTripAndTruncation) {
  using test_support::Bytes;
  using test_support::cat;
  using test_support::le64;
  TerminalProjectedQuotient q;
  q.dfa = DFA::new_(1);
  q.dfa.ensure_group_capacity(1);
  q.full_states = {4};
  q.projected_states = {0};
  q.byte_to_class.assign(256, 0);
  q.class_representatives = {0};
  q.class_targets = {kNoQuotientState};
  const TerminalQuotientList list{{7, std::make_shared<const TerminalProjectedQuotient>(q)}};
  std::vector<uint8_t> out;
  util::RecordWriter w(out);
  ASSERT_TRUE(write_terminal_quotient_list(w, list).has_value());

  auto dfa = serialize_dfa(q.dfa);
  ASSERT_TRUE(dfa.has_value());
  const Bytes want = cat({le64(1), {7, 0, 0, 0}, *dfa, le64(1), {4, 0, 0, 0}, le64(1), {0, 0, 0, 0}, le64(256),
                          Bytes(256, 0), le64(1), {0}, le64(1), {0xFF, 0xFF, 0xFF, 0xFF}});
  EXPECT_EQ(out, want);

  auto back = util::read_record(out, [](util::RecordReader& r) { return read_terminal_quotient_list(r); });
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].first, 7u);
  EXPECT_EQ(*(*back)[0].second, q);
  for (size_t cut : {size_t{0}, size_t{5}, size_t{12}, out.size() - 1}) {
    auto r = util::read_record(std::span(out.data(), cut),
                               [](util::RecordReader& rr) { return read_terminal_quotient_list(rr); });
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
  }
  // A hostile count fails at the end of the input, without reserving it.
  const Bytes huge = cat({le64(~uint64_t{0}), {7, 0, 0, 0}});
  auto r = util::read_record(huge, [](util::RecordReader& rr) { return read_terminal_quotient_list(rr); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "io error: unexpected end of file");
}

TEST(TerminalQuotient, ProjectedSteps) {
  // 0 -a-> 1 (dead for terminal 0, epsilon to 2), 2 matches terminal 0.
  Tokenizer t = make_tokenizer(2, {{{{'a', 1}, {'b', 3}}, {}, {}, {0, 1}},
                                   {{}, {2}, {}, {}},
                                   {{}, {}, {0}, {}},
                                   {{}, {}, {1}, {}}});
  size_t work = 0;
  const V zero{0};
  EXPECT_EQ(terminal_projected_step(t, zero, 0, 'a', work, 10), V{2});
  EXPECT_EQ(work, 1u);
  EXPECT_EQ(terminal_projected_step(t, zero, 0, 'b', work, 10), V{});  // the target is dead for 0
  EXPECT_EQ(terminal_projected_step(t, {}, 0, 'a', work, 0), V{});
  EXPECT_EQ(work, 2u);
  EXPECT_EQ(terminal_projected_step(t, zero, 0, 'a', work, 2), std::nullopt);
  EXPECT_EQ(work, 3u);
  EXPECT_EQ(terminal_projected_scalar_step(t, 0, 0, 'a'), std::nullopt);
  EXPECT_EQ(terminal_projected_scalar_step(t, 0, 1, 'b'), 3u);
  EXPECT_EQ(terminal_projected_epsilon_closure(t, V{1, 0}, 0), (V{0, 2}));
}

TEST(ObservationPartition, RootExplorationLimitsAndUnreachedStates) {
  // No epsilon edges: state 0 is the root. 0 -a,b-> 1 -c-> 1; state 2 is
  // live but unreachable from the root.
  Tokenizer t = make_tokenizer(1, {{{{'a', 1}, {'b', 1}}, {}, {}, {0}},
                                   {{{'c', 1}}, {}, {0}, {0}},
                                   {{{'b', 1}}, {}, {}, {0}},
                                   {{}, {}, {}, {}}});
  auto p = exact_terminal_observation_partition(t, 0, 10, 3);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->explored, 2u);
  EXPECT_EQ(p->rounds, 0u);
  EXPECT_NE(p->classes[0], 0u);
  EXPECT_NE(p->classes[0], p->classes[1]);
  EXPECT_EQ(p->classes[2], std::max(p->classes[0], p->classes[1]) + 1);
  EXPECT_EQ(p->classes[3], 0u);
  EXPECT_EQ(exact_terminal_observation_partition(t, 0, 10, 2), std::nullopt);  // one unit short
  EXPECT_EQ(exact_terminal_observation_partition(t, 0, 1, 100), std::nullopt);  // two states explored
  EXPECT_EQ(exact_terminal_observation_partition(t, 1, 10, 10), std::nullopt);
  EXPECT_EQ(exact_terminal_observation_partition(t, 0, 0, 10), std::nullopt);
  EXPECT_EQ(exact_terminal_observation_partition(t, 0, 10, 0), std::nullopt);
  EXPECT_EQ(terminal_residual_coordinate_observation_partition(t, 0), std::nullopt);
}

TEST(ObservationPartition, StatesOfOneClassObserveAlike) {
  // Two states of one class have the same observation and, on every byte,
  // projected successors of one class (or none on both sides).
  const Tokenizer& t = partitioned().tokenizer;
  for (uint32_t term = 0; term < t.num_terminals(); ++term) {
    auto p = exact_terminal_observation_partition(t, term, 1000, 100000);
    ASSERT_TRUE(p.has_value()) << term;
    if (term == 1) {
      // [a-z]+ merges the states after "a" and after any other letter.
      std::map<uint32_t, int> sizes;
      for (uint32_t c : p->classes) sizes[c] += c != 0;
      EXPECT_TRUE(std::any_of(sizes.begin(), sizes.end(), [](const auto& e) { return e.second >= 2; }));
    }
    auto obs = [&](uint32_t s) {
      return std::pair(t.state_finalizers(s).contains(term), t.state_futures(s).contains(term));
    };
    for (uint32_t a = 0; a < t.num_states(); ++a) {
      EXPECT_EQ(p->classes[a] == 0, !state_live_for_terminal(t, a, term)) << term << " " << a;
      for (uint32_t b = a + 1; b < t.num_states(); ++b) {
        if (p->classes[a] == 0 || p->classes[a] != p->classes[b]) continue;
        EXPECT_EQ(obs(a), obs(b)) << term << ": " << a << " " << b;
        for (uint32_t byte = 0; byte < 256; ++byte) {
          const auto x = terminal_projected_scalar_step(t, a, term, static_cast<uint8_t>(byte));
          const auto y = terminal_projected_scalar_step(t, b, term, static_cast<uint8_t>(byte));
          ASSERT_EQ(x.has_value(), y.has_value()) << term << ": " << a << " " << b << " on " << byte;
          if (x) { EXPECT_EQ(p->classes[*x], p->classes[*y]); }
        }
      }
    }
  }
}

TEST(ObservationPartition, StateSetsWithoutARoot) {
  // The terminal lives below two dispatch roots, so it has no root: the
  // projected state sets are explored and refined by rounds.
  Tokenizer t = make_tokenizer(2, {{{}, {1, 3}, {}, {}},
                                   {{{'a', 2}}, {}, {}, {0}},
                                   {{}, {}, {0}, {}},
                                   {{{'a', 4}}, {}, {}, {0, 1}},
                                   {{}, {}, {0}, {}}});
  ASSERT_EQ(t.terminal_dispatch_root_candidate(0), std::nullopt);
  auto p = exact_terminal_observation_partition(t, 0, 100, 100);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->classes, (V{1, 1, 2, 1, 2}));
  EXPECT_EQ(p->explored, 6u);  // {1,3}, {1}, {2}, {3}, {4}, {2,4}
  EXPECT_EQ(p->rounds, 1u);
  EXPECT_EQ(exact_terminal_observation_partition(t, 0, 5, 100), std::nullopt);
  EXPECT_EQ(exact_terminal_observation_partition(t, 0, 100, 1), std::nullopt);
}

}  // namespace
}  // namespace zorvane::lexer
