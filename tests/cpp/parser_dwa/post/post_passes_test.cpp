// The passes between support determinisation and the runtime form of a
// parser DWA, on small hand-made automata: possible outgoing labels, default
// edges, final-weight subtraction, the fallback determiniser, the leaf
// collapse and trim, and the immediate-completion shortcuts.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <stdlib.h>

#include <random>

#include "parser_dwa/post/post_support.hpp"
#include "zorvane/glr/table/action.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/post/defaults.hpp"
#include "zorvane/parser_dwa/post/fallback.hpp"
#include "zorvane/parser_dwa/post/immediate.hpp"

namespace zorvane::parser_dwa {
namespace {

using namespace testing;
using lexer::BitSet;
using weighted_automata::DWAState;
using weighted_automata::TerminalAutomaton;
constexpr Label D = kDefaultStackLabel;

struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) { ::setenv(name.c_str(), value, 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

DWA with_states(size_t n) {
  DWA d;
  while (d.num_states() < n) d.add_state();
  return d;
}

// (label, target, token mask) of a row, in label order.
std::vector<std::tuple<Label, uint32_t, uint64_t>> row(const DWA& d, uint32_t s) {
  std::vector<std::tuple<Label, uint32_t, uint64_t>> out;
  for (const auto& [l, e] : d.states()[s].transitions.deref()) out.emplace_back(l, e.target, bits(e.weight));
  return out;
}

TEST(PossibleOutgoingIds, FromSupports) {
  NWA nwa;
  for (int i = 0; i < 4; ++i) nwa.add_state();
  nwa.add_transition(0, 1, 3, T({1}));
  nwa.add_transition(0, D, 3, T({1}));  // a default edge: everything
  nwa.add_transition(1, 0, 3, T({1}));
  nwa.add_transition(1, -5, 3, T({1}));  // a push is no id
  nwa.add_transition(2, 1, 3, T({1}));
  nwa.add_transition(2, 2, 3, T({1}));
  nwa.add_transition(2, 9, 3, T({1}));  // beyond the label count
  const auto p = build_possible_outgoing_ids_by_state(nwa, {{0}, {1, 2}, {1}, {}, {3}, {1, 7}, {2}}, 3);
  ASSERT_EQ(p.size(), 7u);
  EXPECT_EQ(p[0], PossibleOutgoingIds::all());
  EXPECT_EQ(p[1], PossibleOutgoingIds::all()) << "members covering every id give All, not a full set";
  EXPECT_EQ(p[2], PossibleOutgoingIds::of_set(BitSet::from_sparse_u32(3, std::vector<uint32_t>{0})));
  EXPECT_EQ(p[3], PossibleOutgoingIds::empty());
  EXPECT_EQ(p[4], PossibleOutgoingIds::empty());
  EXPECT_EQ(p[5], p[2]) << "a member that is no NWA state is skipped";
  EXPECT_EQ(p[6], PossibleOutgoingIds::of_set(BitSet::from_sparse_u32(3, std::vector<uint32_t>{1, 2})));
}

TEST(DefaultEdges, SharedTargetGetsTheCommonWeight) {
  // Ids 0 and 1 lead to 1 with {a,b} and {b,c}: the default carries {b} and
  // the explicit edges keep only what the default does not.
  DWA d = with_states(2);
  d.add_transition(0, 0, 1, T({1, 2}));
  d.add_transition(0, 1, 1, T({2, 3}));
  d.set_final_weight(1, Weight::all());
  DWA one_label = d;
  std::vector<PossibleOutgoingIds> all{PossibleOutgoingIds::all(), PossibleOutgoingIds::empty()};
  optimize_parser_dwa_defaults_mode(d, all, 2, false);
  EXPECT_EQ(row(d, 0), (std::vector<std::tuple<Label, uint32_t, uint64_t>>{{0, 1, 1 << 1}, {1, 1, 1 << 3}, {D, 1, 1 << 2}}));

  optimize_parser_dwa_defaults_mode(one_label, all, 1, false);
  EXPECT_FALSE(one_label.states()[0].transitions.find(D)) << "one label never makes a default";
}

TEST(DefaultEdges, SkippedStates) {
  // Possible {1, 3} but explicit 1, 2, 3: skipped though 1 and 3 share a target.
  DWA d = with_states(3);
  d.add_transition(0, 1, 1, T({1}));
  d.add_transition(0, 2, 2, T({1}));
  d.add_transition(0, 3, 1, T({1}));
  // State 1 already defaults elsewhere: kept as is.
  d.add_transition(1, 0, 2, T({4}));
  d.add_transition(1, 1, 2, T({4}));
  d.add_transition(1, D, 0, T({5}));
  const DWA before = d;
  const std::vector<PossibleOutgoingIds> p{PossibleOutgoingIds::of_set(BitSet::from_sparse_u32(4, std::vector<uint32_t>{1, 3})),
                                           PossibleOutgoingIds::of_set(BitSet::from_sparse_u32(4, std::vector<uint32_t>{0, 1}))};
  optimize_parser_dwa_defaults_mode(d, p, 4, false);
  EXPECT_EQ(row(d, 0), row(before, 0));
  EXPECT_EQ(row(d, 1), row(before, 1));

  const std::vector<PossibleOutgoingIds> too_many(4, PossibleOutgoingIds::all());
  EXPECT_THROW(optimize_parser_dwa_defaults_mode(d, too_many, 4, false), invariant::InternalInvariantViolation);
}

TEST(DefaultEdges, DefaultTargetFinalsFoldIntoTheSource) {
  // Default (1, {x, y}), state 1 final {y, z}: state 0 gains final {y} and
  // every edge of state 0 loses y; a default left empty disappears.
  DWA d = with_states(3);
  d.add_transition(0, D, 1, T({1, 2}));
  d.add_transition(0, 0, 2, T({2, 5}));
  d.set_final_weight(1, T({2, 3}));
  d.add_transition(2, D, 1, T({3}));
  DWA reads_some = d;
  optimize_parser_dwa_defaults_mode(d, {}, 2, true);
  EXPECT_EQ(bits(d.states()[0].final_weight), 1u << 2);
  EXPECT_EQ(row(d, 0), (std::vector<std::tuple<Label, uint32_t, uint64_t>>{{0, 2, 1 << 5}, {D, 1, 1 << 1}}));
  EXPECT_EQ(bits(d.states()[2].final_weight), 1u << 3);
  EXPECT_TRUE(row(d, 2).empty());

  // A state that reads only label 0 may stop on label 1: nothing folds.
  const std::vector<PossibleOutgoingIds> p{PossibleOutgoingIds::of_set(BitSet::from_sparse_u32(2, std::vector<uint32_t>{0}))};
  optimize_parser_dwa_defaults_mode(reads_some, p, 2, true);
  EXPECT_FALSE(reads_some.states()[0].final_weight);
  EXPECT_EQ(row(reads_some, 0), (std::vector<std::tuple<Label, uint32_t, uint64_t>>{{0, 2, 0b100100}, {D, 1, 0b110}}));
}

TEST(FinalSubtraction, EdgesLoseWhatTheStateAccepts) {
  DWA d = with_states(3);
  d.set_final_weight(0, T({1, 2}));
  d.add_transition(0, 0, 1, T({1, 2}));  // equal: removed
  d.add_transition(0, 1, 1, T({3}));     // disjoint: unchanged
  d.add_transition(0, 2, 2, T({2, 3}));
  d.set_final_weight(1, Weight::empty());  // present but empty: no part
  d.add_transition(1, 0, 2, T({4}));
  subtract_final_weights_from_outgoing_dwa_impl(d, false);
  EXPECT_EQ(row(d, 0), (std::vector<std::tuple<Label, uint32_t, uint64_t>>{{1, 1, 1 << 3}, {2, 2, 1 << 3}}));
  EXPECT_EQ(row(d, 1), (std::vector<std::tuple<Label, uint32_t, uint64_t>>{{0, 2, 1 << 4}}));
}

TEST(FinalSubtraction, ParallelFormsEqualTheSequentialOne) {
  std::mt19937 rng(222);
  DWA d = with_states(300);
  std::vector<Weight> pool;
  for (int i = 0; i < 12; ++i) pool.push_back(M(rng() & 0xFF));
  for (uint32_t s = 0; s < 300; ++s) {
    if (rng() % 3) d.set_final_weight(s, pool[rng() % pool.size()]);
    for (int k = 0; k < 4; ++k) d.add_transition(s, static_cast<Label>(rng() % 6), rng() % 300, pool[rng() % pool.size()]);
  }
  DWA sequential = d;
  subtract_final_weights_from_outgoing_dwa_impl(sequential, false);
  tbb::task_arena arena(4);
  for (const char* min_states : {"0", "100000"}) {  // global difference table, per-task caches
    ScopedEnv env("ZORVANE_FINAL_SUBTRACTION_GLOBAL_CACHE_MIN_STATES", min_states);
    DWA parallel = d;
    arena.execute([&] { subtract_final_weights_from_outgoing_dwa_impl(parallel, true); });
    ASSERT_EQ(parallel.num_states(), sequential.num_states());
    for (uint32_t s = 0; s < 300; ++s) {
      EXPECT_EQ(parallel.states()[s], sequential.states()[s]) << "state " << s << " min " << min_states;
    }
  }
}

TEST(LeafCollapse, EdgesIntoLeavesMeetTheLeafAndShareOneSink) {
  DWA d = with_states(5);
  d.add_transition(0, 0, 1, T({1, 2}));
  d.add_transition(0, 1, 2, T({3}));  // disjoint from leaf 2: removed
  d.add_transition(0, 2, 3, T({4}));
  d.set_final_weight(1, T({2}));
  d.set_final_weight(2, T({5}));
  d.add_transition(3, 0, 1, T({2, 6}));
  d.set_final_weight(4, T({7}));  // a leaf nothing reaches
  EXPECT_EQ(collapse_final_leaf_targets(d), 3u);
  ASSERT_EQ(d.num_states(), 6u);
  EXPECT_TRUE(d.states()[5].final_weight->is_full());
  EXPECT_EQ(row(d, 0), (std::vector<std::tuple<Label, uint32_t, uint64_t>>{{0, 5, 1 << 2}, {2, 3, 1 << 4}}));
  EXPECT_EQ(row(d, 3), (std::vector<std::tuple<Label, uint32_t, uint64_t>>{{0, 5, 1 << 2}}));
  trim_unreachable_dwa(d);
  EXPECT_EQ(d.num_states(), 3u) << "the old leaves are gone";
  EXPECT_EQ(row(d, 0), (std::vector<std::tuple<Label, uint32_t, uint64_t>>{{0, 2, 1 << 2}, {2, 1, 1 << 4}}));

  DWA unreached = with_states(2);
  unreached.set_final_weight(1, T({1}));
  EXPECT_EQ(collapse_final_leaf_targets(unreached), 0u);
  EXPECT_EQ(unreached.num_states(), 2u) << "the sink is removed again";
}

TEST(Trim, EmptyEdgesReachNothing) {
  DWA d = with_states(4);
  d.set_start_state(2);
  d.add_transition(2, 0, 3, T({1}));
  d.add_transition(2, 1, 0, Weight::empty());
  d.add_transition(3, 0, 1, Weight::empty());
  trim_unreachable_dwa(d);
  ASSERT_EQ(d.num_states(), 2u);
  EXPECT_EQ(d.start_state(), 0u);
  EXPECT_EQ(row(d, 0), (std::vector<std::tuple<Label, uint32_t, uint64_t>>{{0, 1, 1 << 1}}));
  EXPECT_TRUE(row(d, 1).empty());

  DWA lone = with_states(3);
  lone.set_start_state(1);
  trim_unreachable_dwa(lone);
  EXPECT_EQ(lone.num_states(), 1u) << "the start stays even without edges";
}

TEST(Fallback, DefaultsSpreadOverTheLabelsTheStateCanRead) {
  // State 0: 1 -> (2, w1), default (3, D), possible {1, 4}, six labels. The
  // default serves labels 1 and 4 only: no output default edge, which would
  // let labels 0, 2, 3 and 5 through.
  DWA d = with_states(4);
  d.add_transition(0, 1, 2, T({1}));
  d.add_transition(0, D, 3, T({2}));
  d.set_final_weight(2, T({1}));
  d.set_final_weight(3, T({2}));
  const std::vector<PossibleOutgoingIds> p{PossibleOutgoingIds::of_set(BitSet::from_sparse_u32(6, std::vector<uint32_t>{1, 4}))};
  auto out = determinize_parser_dwa_with_fallbacks_and_classes_publication(d, p, 6, true, nullptr, kNoEdgeLimit);
  ASSERT_TRUE(out);
  const auto r = row(*out, 0);
  ASSERT_EQ(r.size(), 2u);
  const auto [l1, t1, w1] = r[0];
  const auto [l4, t4, w4] = r[1];
  EXPECT_EQ(l1, 1);
  EXPECT_EQ(w1, (1u << 1) | (1u << 2));
  EXPECT_EQ(l4, 4);
  EXPECT_EQ(w4, 1u << 2);
  EXPECT_NE(t1, t4);
  EXPECT_EQ(bits(out->states()[t1].final_weight), (1u << 1) | (1u << 2));
  EXPECT_EQ(bits(out->states()[t4].final_weight), 1u << 2);
  for (uint32_t label = 0; label < 6; ++label) {
    EXPECT_EQ(dwa_accepts(*out, {label}), label == 1 ? 0b110u : label == 4 ? 0b100u : 0u) << label;
  }

  // A state reading every label keeps its default for the untouched ones.
  const std::vector<PossibleOutgoingIds> all{PossibleOutgoingIds::all()};
  auto spread = determinize_parser_dwa_with_fallbacks_and_classes_publication(d, all, 6, true, nullptr, kNoEdgeLimit);
  ASSERT_TRUE(spread);
  EXPECT_TRUE(spread->states()[0].transitions.find(D));
  for (uint32_t label = 0; label < 6; ++label) {
    EXPECT_EQ(dwa_accepts(*spread, {label}), label == 1 ? 0b110u : 0b100u) << label;
  }

  // With every label touched no default is published.
  DWA full = with_states(3);
  full.add_transition(0, 0, 1, T({1}));
  full.add_transition(0, 1, 1, T({1}));
  full.add_transition(0, D, 2, T({2}));
  auto all_touched = determinize_parser_dwa_with_fallbacks_and_classes_publication(full, {}, 2, true, nullptr,
                                                                                   kNoEdgeLimit);
  ASSERT_TRUE(all_touched);
  EXPECT_FALSE(all_touched->states()[0].transitions.find(D));
}

TEST(Fallback, LegacyRowsKeepWeightedSingletonsApart) {
  // Two states each reach state 3 alone, with different weights.
  DWA d = with_states(4);
  d.add_transition(0, 0, 1, T({1}));
  d.add_transition(0, 1, 2, T({2}));
  d.add_transition(1, 0, 3, T({1, 3}));
  d.add_transition(2, 0, 3, T({2, 3}));
  d.set_final_weight(3, Weight::all());
  for (const bool normalize : {true, false}) {
    auto out = determinize_parser_dwa_with_fallbacks_and_classes_publication(d, {}, 2, normalize, nullptr,
                                                                             kNoEdgeLimit);
    ASSERT_TRUE(out);
    const uint32_t a = out->states()[0].transitions.find(0)->target;
    const uint32_t b = out->states()[0].transitions.find(1)->target;
    const bool shared = out->states()[a].transitions.find(0)->target == out->states()[b].transitions.find(0)->target;
    EXPECT_EQ(shared, normalize);
    for (const std::vector<uint32_t>& stack : {std::vector<uint32_t>{0, 0}, {1, 0}}) {
      EXPECT_EQ(dwa_accepts(*out, stack), dwa_accepts(d, stack));
    }
  }
}

TEST(Fallback, FixedSingletonIdsAndParallelWaves) {
  // A chain 0 -> 1 -> ... with fixed ids: singleton state s keeps number s.
  std::mt19937 rng(105);
  DWA d = with_states(64);
  for (uint32_t s = 0; s + 1 < 64; ++s) {
    d.add_transition(s, 0, s + 1, M(rng() | 1));
    if (s % 5 == 0) d.add_transition(s, 1, std::min<uint32_t>(63, s + 3), M(rng() | 1));
    if (s % 7 == 0) d.set_final_weight(s, M(rng()));
  }
  auto plain = determinize_parser_dwa_with_fallbacks_and_classes_publication(d, {}, 2, true, nullptr, kNoEdgeLimit);
  ScopedEnv fixed("ZORVANE_FALLBACK_FIXED_SINGLETON_MIN_STATES", "0");
  ScopedEnv frontier("ZORVANE_FALLBACK_PARALLEL_MIN_FRONTIER", "2");
  tbb::task_arena arena(4);
  std::expected<DWA, std::string> waved = std::unexpected(std::string());
  arena.execute([&] {
    waved = determinize_parser_dwa_with_fallbacks_and_classes_publication(d, {}, 2, true, nullptr, kNoEdgeLimit);
  });
  ASSERT_TRUE(plain && waved);
  EXPECT_EQ(waved->num_states(), 64u);
  for (uint32_t s = 0; s < 64; ++s) EXPECT_EQ(waved->states()[s], d.states()[s]) << s;
  std::vector<uint32_t> stack;
  for (int k = 0; k < 70; ++k) {
    stack.push_back(rng() % 3);
    EXPECT_EQ(dwa_accepts(*waved, stack), dwa_accepts(*plain, stack));
  }
}

TEST(Fallback, PopClassesFoldIntoSymbolRows) {
  // State 0 pops "every symbol of [0, 6) but 2" with one class label.
  auto classes = PopLabelClasses::create(6);
  ASSERT_TRUE(classes);
  const auto cls = classes->intern_scoped_complement(0, 6, {2});
  ASSERT_TRUE(cls && *cls);
  DWA d = with_states(3);
  d.add_transition(0, **cls, 1, T({1}));
  d.add_transition(0, 3, 2, T({2}));
  d.set_final_weight(1, Weight::all());
  d.set_final_weight(2, Weight::all());
  auto out = determinize_parser_dwa_with_pop_classes(d, *classes, kNoEdgeLimit);
  ASSERT_TRUE(out);
  for (uint32_t s = 0; s < out->num_states(); ++s) {
    for (const auto& [l, e] : out->states()[s].transitions.deref()) EXPECT_TRUE(l < 6 || l == D) << l;
  }
  const uint64_t expect[6] = {1u << 1, 1u << 1, 0, (1u << 1) | (1u << 2), 1u << 1, 1u << 1};
  for (uint32_t sym = 0; sym < 6; ++sym) EXPECT_EQ(dwa_accepts(*out, {sym}), expect[sym]) << sym;

  auto refused = determinize_parser_dwa_with_pop_classes(d, *classes, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "class derivative representation budget exceeded; no partial predicate returned");
}

glr::GLRTable table_with_rows(std::vector<std::vector<uint32_t>> terminals_by_state) {
  glr::GLRTable t;
  t.num_states = static_cast<uint32_t>(terminals_by_state.size());
  for (const auto& terms : terminals_by_state) {
    std::vector<std::pair<uint32_t, glr::Action>> pairs;
    for (uint32_t a : terms) pairs.emplace_back(a, glr::Action::shift(0, false));
    t.action.push_back(glr::ActionRow::from_pairs(std::move(pairs)));
  }
  t.goto_rows.resize(t.num_states);
  return t;
}

TEST(Immediate, CertificatesAndTheTopReadingDwa) {
  // Terminal 0 by tokens {1, 2}, terminal 1 by {3}, terminal 2 by nothing.
  DWA ta = with_states(3);
  ta.add_transition(0, 0, 1, T({1, 2}));
  ta.add_transition(0, 1, 2, T({3}));
  ta.set_final_weight(1, T({1, 2, 9}));
  ta.set_final_weight(2, T({3}));
  const TerminalAutomaton automaton(ta);
  glr::AnalyzedGrammar grammar;
  grammar.num_terminals = 3;
  // Rows 0 and 2 act on 0 and 1 (in different orders), row 1 only on 2.
  glr::GLRTable table = table_with_rows({{0, 1}, {2}, {1, 0}});
  const auto certificates = immediate_acceptance_certificates(automaton, 3, table);
  ASSERT_EQ(certificates.size(), 3u);
  EXPECT_EQ(bits(certificates[0]), 0b1110u);
  EXPECT_TRUE(certificates[1].is_empty());
  EXPECT_TRUE(certificates[2].same(certificates[0])) << "one cached union for equal part lists";
  {
    ScopedEnv off("ZORVANE_DISABLE_IMMEDIATE_ACCEPT_SIGNATURE_CACHE", "");
    const auto uncached = immediate_acceptance_certificates(automaton, 3, table);
    EXPECT_EQ(uncached, certificates);
  }
  const auto dwa = try_build_immediate_parser_dwa(automaton, grammar, table);
  ASSERT_TRUE(dwa);
  EXPECT_EQ(row(*dwa, 0), (std::vector<std::tuple<Label, uint32_t, uint64_t>>{{0, 1, 0b1110}, {2, 1, 0b1110}}));
  EXPECT_TRUE(dwa->states()[1].final_weight->is_full());

  table.admission_policy = glr::AdmissionPolicy::ExactSimulation;
  EXPECT_FALSE(try_build_immediate_parser_dwa(automaton, grammar, table));
  for (const Weight& c : immediate_acceptance_certificates(automaton, 3, table)) EXPECT_TRUE(c.is_empty());
}

TEST(Immediate, RefusedShapes) {
  const auto refused = [](DWA ta) {
    return !terminal_automaton_is_immediate_completion(TerminalAutomaton(std::move(ta)), 3,
                                                       glr::AdmissionPolicy::RowPresenceExact);
  };
  DWA base = with_states(2);
  base.add_transition(0, 0, 1, T({1}));
  base.set_final_weight(1, T({1}));
  EXPECT_FALSE(refused(base));
  DWA final_start = base;
  final_start.set_final_weight(0, T({4}));
  EXPECT_TRUE(refused(final_start));
  DWA only_empty = with_states(2);
  only_empty.add_transition(0, 0, 1, Weight::empty());
  only_empty.set_final_weight(1, T({1}));
  EXPECT_TRUE(refused(only_empty));
  DWA continues = base;
  continues.add_transition(1, 1, 0, T({1}));
  EXPECT_TRUE(refused(continues));
  DWA not_covered = base;
  not_covered.set_final_weight(1, T({2}));
  EXPECT_TRUE(refused(not_covered));
  DWA big_label = base;
  big_label.add_transition(0, 3, 1, T({1}));
  EXPECT_TRUE(refused(big_label));
}

TEST(DirectRegular, TopAcceptPartsPerAutomatonState) {
  // Regular automaton over terminals: 0 -a-> 1 -b-> 0 (states 0, 1; start 0).
  glr::AnalyzedGrammar grammar;
  grammar.num_terminals = 2;
  grammar::DirectRegularAutomaton dr;
  dr.states.resize(2);
  dr.states[0].transitions[0] = {1};
  dr.states[1].transitions[1] = {0};
  dr.start_states = {0};
  grammar.direct_regular_automaton = dr;
  glr::GLRTable table = table_with_rows({{}, {}, {}});  // entry state plus one per automaton state
  // Token 1 is "a", token 2 is "a b", token 3 is "b".
  DWA ta = with_states(4);
  ta.add_transition(0, 0, 1, T({1, 2}));
  ta.add_transition(1, 1, 2, T({2}));
  ta.add_transition(0, 1, 3, T({3}));
  ta.set_final_weight(1, T({1}));
  ta.set_final_weight(2, T({2}));
  ta.set_final_weight(3, T({3}));
  const auto parts = try_build_direct_regular_parser_top_accept_parts(TerminalAutomaton(ta), grammar, table);
  ASSERT_TRUE(parts);
  const auto united = [&](int32_t k) {
    uint64_t m = 0;
    if (auto it = parts->find(k); it != parts->end()) {
      for (const Weight& w : it->second) m |= bits(w);
    }
    return m;
  };
  EXPECT_EQ(united(0), 0b110u) << "entry: the automaton's start reads a, or a b";
  EXPECT_EQ(united(1), 0b110u);
  EXPECT_EQ(united(2), 0b1000u) << "after a only b";

  glr::GLRTable wrong = table_with_rows({{}, {}});
  EXPECT_FALSE(try_build_direct_regular_parser_top_accept_parts(TerminalAutomaton(ta), grammar, wrong));
  grammar.direct_regular_automaton->states[1].transitions[1] = {5};
  EXPECT_FALSE(try_build_direct_regular_parser_top_accept_parts(TerminalAutomaton(ta), grammar, table));
}

}  // namespace
}  // namespace zorvane::parser_dwa
