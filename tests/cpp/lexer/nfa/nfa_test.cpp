// Subset construction, byte classes, epsilon condensation, reachable groups
// and the tokenizer profile lines of the lexer NFA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <sstream>

#include "nfa_test_util.hpp"
#include "zorvane/error/catch.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/nfa/determinize.hpp"
#include "zorvane/lexer/nfa/nfa.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::lexer {
namespace {

using testing::bytes;
using testing::to_set;
using Row = std::vector<std::pair<uint8_t, uint32_t>>;
using Groups = std::set<uint32_t>;

Row row_of(const DFA& dfa, uint32_t s) {
  auto e = dfa.states()[s].transitions.entries();
  return Row(e.begin(), e.end());
}

// start 0; 0 -{a}-> 1, 0 -{a,b}-> 2; 1 accepts group 0; 2 -{b}-> 1.
NFA worked_example() {
  NFA nfa;
  nfa.states = build_states(3);
  nfa.states[0].transitions = {{bytes("a"), 1}, {bytes("ab"), 2}};
  nfa.states[1].finalizers = {0};
  nfa.states[2].transitions = {{bytes("b"), 1}};
  return nfa;
}

using EnvGuard = test_support::ScopedEnv;

TEST(LexerNfa, BuildStatesMakesEmptyStates) {
  auto states = build_states(3);
  ASSERT_EQ(states.size(), 3u);
  for (const auto& s : states) EXPECT_EQ(s, NFAState{});
  EXPECT_TRUE(build_states(0).empty());
}

TEST(LexerNfa, GeneralRoadWorkedExampleNumbering) {
  auto [dfa, classes] = worked_example().determinize_impl();
  ASSERT_TRUE(classes.has_value());
  ASSERT_EQ(classes->size(), 3u);
  EXPECT_EQ((*classes)[0], std::vector<uint8_t>{'a'});
  EXPECT_EQ((*classes)[1], std::vector<uint8_t>{'b'});
  EXPECT_EQ((*classes)[2].size(), 254u);

  ASSERT_EQ(dfa.states().size(), 4u);
  EXPECT_EQ(dfa.num_groups(), 1u);
  EXPECT_EQ(row_of(dfa, 0), (Row{{0, 1}, {1, 2}}));
  EXPECT_EQ(row_of(dfa, 1), (Row{{1, 3}}));
  EXPECT_EQ(row_of(dfa, 2), (Row{{1, 3}}));
  EXPECT_EQ(row_of(dfa, 3), Row{});
  const Groups fins[] = {{}, {0}, {}, {0}};
  for (uint32_t s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(dfa.states()[s].finalizers.len(), 1u);
    EXPECT_EQ(to_set(dfa.states()[s].finalizers), fins[s]);
    EXPECT_EQ(to_set(dfa.states()[s].possible_future_group_ids), Groups{0});
    EXPECT_TRUE(dfa.states()[s].epsilon_targets.empty());
  }
}

TEST(LexerNfa, WorkedExampleMinimisedAndExpandedToBytes) {
  DFA dfa = worked_example().to_minimized_dfa();
  ASSERT_EQ(dfa.states().size(), 4u);
  EXPECT_EQ(row_of(dfa, 0), (Row{{'a', 1}, {'b', 2}}));
  EXPECT_EQ(row_of(dfa, 1), (Row{{'b', 3}}));
  EXPECT_EQ(row_of(dfa, 2), (Row{{'b', 3}}));
  EXPECT_EQ(row_of(dfa, 3), Row{});
  const Groups futures[] = {{0}, {0}, {0}, {}};
  for (uint32_t s = 0; s < 4; ++s) {
    EXPECT_EQ(to_set(dfa.states()[s].possible_future_group_ids), futures[s]) << s;
  }
}

TEST(LexerNfa, DirectRoadPutsStartFirstAndKeepsUnreachableStates) {
  NFA nfa;
  nfa.states = build_states(3);
  nfa.start = 1;
  nfa.states[0].transitions = {{bytes("x"), 2}};
  nfa.states[1].transitions = {{bytes("b"), 2}, {bytes("a"), 1}, {U8Set{}, 0}};
  nfa.states[2].finalizers = {1};
  auto [dfa, classes] = nfa.determinize_impl();
  EXPECT_FALSE(classes.has_value());
  ASSERT_EQ(dfa.states().size(), 3u);
  EXPECT_EQ(row_of(dfa, 0), (Row{{'a', 0}, {'b', 2}}));  // old 1
  EXPECT_EQ(row_of(dfa, 1), (Row{{'x', 2}}));            // old 0, unreachable
  EXPECT_EQ(row_of(dfa, 2), Row{});
  EXPECT_EQ(dfa.num_groups(), 2u);
  EXPECT_EQ(to_set(dfa.states()[2].finalizers), Groups{1});
  EXPECT_EQ(to_set(dfa.states()[0].possible_future_group_ids), Groups{1});
  EXPECT_EQ(dfa.states()[0].finalizers.len(), 2u);
}

TEST(LexerNfa, RoadChoice) {
  struct Case {
    const char* name;
    NFA nfa;
    bool direct;
  };
  NFA overlapping;
  overlapping.states = build_states(2);
  overlapping.states[0].transitions = {{bytes("ab"), 1}, {bytes("b"), 1}};
  NFA with_eps;
  with_eps.states = build_states(2);
  with_eps.states[1].epsilon_targets = {1};
  NFA disjoint;
  disjoint.states = build_states(2);
  disjoint.states[0].transitions = {{bytes("a"), 1}, {U8Set{}, 1}, {bytes("b"), 0}};
  const Case cases[] = {{"overlap", overlapping, false},
                        {"epsilon", with_eps, false},
                        {"disjoint", disjoint, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(!c.nfa.determinize_impl().second.has_value(), c.direct) << c.name;
  }
}

TEST(LexerNfa, ByteClassesSplitInLabelOrder) {
  // Labels {a-z} then {a}; a repeated label splits nothing; epsilon forces
  // the class road.
  NFA nfa;
  nfa.states = build_states(2);
  nfa.states[0].transitions = {{U8Set::from_range('a', 'z'), 1}, {bytes("a"), 1},
                               {U8Set::from_range('a', 'z'), 0}};
  nfa.states[0].epsilon_targets = {1};
  auto classes = *nfa.determinize_impl().second;
  ASSERT_EQ(classes.size(), 3u);
  EXPECT_EQ(classes[0], std::vector<uint8_t>{'a'});
  EXPECT_EQ(classes[1].size(), 25u);
  EXPECT_EQ(classes[1].front(), 'b');
  EXPECT_EQ(classes[2].size(), 256u - 26u);
  EXPECT_EQ(classes[2].front(), 0);

  NFA bare;
  bare.states = build_states(1);
  bare.states[0].epsilon_targets = {0};
  auto one = *bare.determinize_impl().second;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 256u);
}

TEST(LexerNfa, GroupCountFollowsLargestFinalizer) {
  NFA nfa;
  nfa.states = build_states(2);
  nfa.states[0].transitions = {{bytes("a"), 1}, {bytes("a"), 0}};
  nfa.states[1].finalizers = {5};
  auto [dfa, classes] = nfa.determinize_impl();
  EXPECT_EQ(dfa.num_groups(), 6u);
  for (const DFAState& s : dfa.states()) {
    EXPECT_EQ(s.finalizers.len(), 6u);
    EXPECT_EQ(s.possible_future_group_ids.len(), 6u);
    for (uint32_t g : to_set(s.finalizers)) EXPECT_EQ(g, 5u);
  }
}

TEST(LexerNfa, EmptyStartClosureAndIrrelevantRegions) {
  // 0 -ε-> 1 (1 has nothing): the start subset is empty. 2 -a-> 3 -ε-> 4,
  // where 3 and 4 are irrelevant: the transition contributes nothing.
  NFA nfa;
  nfa.states = build_states(5);
  nfa.states[0].epsilon_targets = {1};
  nfa.states[2].transitions = {{bytes("a"), 3}};
  nfa.states[3].epsilon_targets = {4};
  auto [dfa, classes] = nfa.determinize_impl();
  ASSERT_EQ(dfa.states().size(), 1u);
  EXPECT_TRUE(dfa.states()[0].transitions.empty());
  EXPECT_EQ(dfa.states()[0].finalizers, BitSet(0));
  EXPECT_EQ(dfa.states()[0].possible_future_group_ids, BitSet(0));

  nfa.start = 2;
  auto [dfa2, classes2] = nfa.determinize_impl();
  ASSERT_EQ(dfa2.states().size(), 1u);
  EXPECT_TRUE(dfa2.states()[0].transitions.empty());
}

TEST(LexerNfa, ExpandedRowsSendEveryByteOfAClassAlike) {
  NFA nfa;
  nfa.states = build_states(3);
  nfa.states[0].transitions = {{U8Set::from_range('0', '9'), 1}, {U8Set::from_range('5', 'z'), 2}};
  nfa.states[1].finalizers = {0};
  nfa.states[2].finalizers = {1};
  DFA dfa = nfa.to_minimized_dfa();
  for (int b = '0'; b <= '4'; ++b) EXPECT_EQ(dfa.step(0, b), dfa.step(0, '0'));
  for (int b = '5'; b <= '9'; ++b) EXPECT_EQ(dfa.step(0, b), dfa.step(0, '5'));
  for (int b = ':'; b <= 'z'; ++b) EXPECT_EQ(dfa.step(0, b), dfa.step(0, 'a'));
  EXPECT_FALSE(dfa.step(0, '/').has_value());
  EXPECT_EQ(to_set(dfa.states()[*dfa.step(0, '7')].finalizers), (Groups{0, 1}));
  EXPECT_EQ(dfa.transition_count(), ('z' - '0' + 1u));
}

TEST(LexerNfa, ExpandRejectsUnknownClass) {
  DFA dfa = DFA::new_(1);
  dfa.add_transition(0, 3, 0);
  ByteClassTable table{{0}, {1}};
  EXPECT_THROW(expand_byte_class_transitions(dfa.states(), table),
               invariant::InternalInvariantViolation);
}

TEST(LexerNfa, BrokenPreconditionsUnwind) {
  NFA empty;
  EXPECT_THROW(empty.determinize_impl(), invariant::InternalInvariantViolation);
  NFA bad_target;
  bad_target.states = build_states(1);
  bad_target.states[0].transitions = {{bytes("a"), 7}};
  EXPECT_THROW(bad_target.to_minimized_dfa(), invariant::InternalInvariantViolation);
  NFA bad_eps;
  bad_eps.states = build_states(2);
  bad_eps.states[0].epsilon_targets = {2};
  EXPECT_THROW(bad_eps.condense_epsilon_sccs(), invariant::InternalInvariantViolation);
  NFA bad_start;
  bad_start.states = build_states(1);
  bad_start.start = 1;
  EXPECT_THROW(bad_start.determinize_impl(), invariant::InternalInvariantViolation);
}

TEST(LexerNfa, SelectivePostOrderVisitsTargetsFirst) {
  // 0 -> 1, 2; 1 -> 2; 2 -> (none); 3 -> 0.
  EpsilonTable eps{{0, 2, 3, 3, 4}, {1, 2, 2, 0}};
  std::vector<uint32_t> count{2, 1, 0, 1};
  std::vector<uint8_t> visited(4, 0);
  std::vector<uint32_t> out;
  for (uint32_t s = 0; s < 4; ++s) {
    if (count[s] != 0) dfs_selective_post_order(s, eps, count, visited, out);
  }
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 0, 3}));
  EpsilonTable broken{{0, 5}, {0}};
  std::vector<uint8_t> v1(1, 0);
  std::vector<uint32_t> c1{5};
  EXPECT_THROW(dfs_selective_post_order(0, broken, c1, v1, out),
               invariant::InternalInvariantViolation);
}

// ---- Epsilon condensation ----

TEST(LexerNfaCondense, WorkedExample) {
  NFA nfa;
  nfa.states = build_states(3);
  nfa.states[0].epsilon_targets = {1};
  nfa.states[0].transitions = {{bytes("a"), 2}};
  nfa.states[0].finalizers = {1};
  nfa.states[1].epsilon_targets = {0, 2};
  nfa.states[1].transitions = {{bytes("b"), 0}, {bytes("c"), 2}};
  nfa.states[1].finalizers = {0};
  nfa.states[2].finalizers = {3};
  nfa.condense_epsilon_sccs();
  ASSERT_EQ(nfa.states.size(), 2u);
  EXPECT_EQ(nfa.start, 1u);
  EXPECT_EQ(nfa.states[0].finalizers, (std::set<uint32_t>{3}));
  EXPECT_TRUE(nfa.states[0].epsilon_targets.empty());
  EXPECT_EQ(nfa.states[1].epsilon_targets, std::vector<uint32_t>{0});
  EXPECT_EQ(nfa.states[1].finalizers, (std::set<uint32_t>{0, 1}));
  const std::vector<std::pair<U8Set, uint32_t>> want{
      {bytes("a"), 0}, {bytes("b"), 1}, {bytes("c"), 0}};
  EXPECT_EQ(nfa.states[1].transitions, want);
}

TEST(LexerNfaCondense, LeavesAcyclicEpsilonGraphsUntouched) {
  NFA self_loops;
  self_loops.states = build_states(3);
  self_loops.states[0].epsilon_targets = {0, 2, 2};
  self_loops.states[2].epsilon_targets = {1};
  self_loops.start = 2;
  NFA one;
  one.states = build_states(1);
  one.states[0].epsilon_targets = {0, 0};
  for (NFA nfa : {self_loops, one}) {
    NFA before = nfa;
    nfa.condense_epsilon_sccs();
    EXPECT_EQ(nfa, before);
  }
}

TEST(LexerNfaCondense, RebuiltEpsilonEdgesPointDownward) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    NFA nfa = testing::random_nfa(rng, 8, "ab", 2, 0.9);
    for (auto& st : nfa.states) st.epsilon_targets.push_back(std::uniform_int_distribution<uint32_t>(0, 7)(rng));
    NFA before = nfa;
    nfa.condense_epsilon_sccs();
    if (nfa.states.size() == before.states.size()) {
      EXPECT_EQ(nfa, before);
      continue;
    }
    for (uint32_t s = 0; s < nfa.states.size(); ++s) {
      const auto& e = nfa.states[s].epsilon_targets;
      EXPECT_TRUE(std::is_sorted(e.begin(), e.end()));
      EXPECT_EQ(std::adjacent_find(e.begin(), e.end()), e.end());
      for (uint32_t t : e) EXPECT_LT(t, s);
    }
    for (const auto& w : testing::all_strings("ab", 4)) {
      ASSERT_EQ(testing::nfa_accepts(nfa, w), testing::nfa_accepts(before, w)) << round << " " << w;
    }
  }
}

// ---- Reachable groups and subset metadata ----

TEST(LexerNfaGroups, ReachableGroupsExamples) {
  // g = 1: chain 0 -a-> 1 -ε-> 2 with 2 final; 3 cannot reach it.
  std::vector<NFAState> chain = build_states(4);
  chain[0].transitions = {{bytes("a"), 1}};
  chain[1].epsilon_targets = {2};
  chain[2].finalizers = {0};
  chain[3].transitions = {{bytes("a"), 3}};
  auto one = compute_reachable_groups(chain, 1);
  const Groups want_one[] = {{0}, {0}, {0}, {}};
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(one[s].len(), 1u);
    EXPECT_EQ(to_set(one[s]), want_one[s]) << s;
  }
  // g = 2: cycle 0 -> 1 -> 0, 1 -> 2; 0 accepts 1, 2 accepts 0.
  std::vector<NFAState> cyc = build_states(3);
  cyc[0].transitions = {{bytes("a"), 1}};
  cyc[1].epsilon_targets = {0};
  cyc[1].transitions = {{bytes("b"), 2}};
  cyc[0].finalizers = {1};
  cyc[2].finalizers = {0};
  auto two = compute_reachable_groups(cyc, 2);
  EXPECT_EQ(to_set(two[0]), (Groups{0, 1}));
  EXPECT_EQ(to_set(two[1]), (Groups{0, 1}));
  EXPECT_EQ(to_set(two[2]), (Groups{0}));
  // g = 0.
  for (const BitSet& b : compute_reachable_groups(cyc, 0)) EXPECT_EQ(b, BitSet(0));
  EXPECT_TRUE(compute_reachable_groups({}, 3).empty());
  chain[3].epsilon_targets = {9};
  EXPECT_THROW(compute_reachable_groups(chain, 1), invariant::InternalInvariantViolation);
  EXPECT_THROW(compute_reachable_groups(chain, 2), invariant::InternalInvariantViolation);
}

TEST(LexerNfaGroups, SubsetMetadata) {
  std::vector<NFAState> states = build_states(3);
  states[1].finalizers = {0};
  std::vector<BitSet> reach = compute_reachable_groups(states, 1);
  // g = 0: two empty sets of length 0.
  auto [f0, u0] = compute_subset_metadata(states, std::vector<StateWord>{{0, 0b111}}, 0, reach,
                                          nullptr, nullptr);
  EXPECT_EQ(f0, BitSet(0));
  EXPECT_EQ(u0, BitSet(0));
  // g = 1: only the masks count.
  std::vector<uint64_t> final_mask{0b010}, future_mask{0b011};
  auto [f1, u1] = compute_subset_metadata(states, std::vector<StateWord>{{0, 0b100}}, 1, {},
                                          &final_mask, &future_mask);
  EXPECT_EQ(to_set(f1), Groups{});
  EXPECT_EQ(to_set(u1), Groups{});
  EXPECT_EQ(f1.len(), 1u);
  auto [f2, u2] = compute_subset_metadata(states, std::vector<StateWord>{{0, 0b110}}, 1, {},
                                          &final_mask, &future_mask);
  EXPECT_EQ(to_set(f2), Groups{0});
  EXPECT_EQ(to_set(u2), Groups{0});
  // Missing masks.
  try {
    (void)compute_subset_metadata(states, {}, 1, reach, nullptr, &future_mask);
    FAIL();
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "single-group finalizer mask missing");
  }
  try {
    (void)compute_subset_metadata(states, {}, 1, reach, &final_mask, nullptr);
    FAIL();
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "single-group future mask missing");
  }
  // A member past the states is a broken invariant.
  EXPECT_THROW((void)compute_subset_metadata(states, std::vector<StateWord>{{1, 1}}, 2, reach,
                                             nullptr, nullptr),
               invariant::InternalInvariantViolation);
}

TEST(LexerNfaGroups, CompressedStateSetHashIgnoresPairOrder) {
  SparseStateSet a(200), b(200);
  for (uint32_t s : {130u, 3u, 70u}) a.set(s);
  for (uint32_t s : {3u, 70u, 130u}) b.set(s);
  std::vector<uint64_t> all(4, ~uint64_t{0});
  auto x = CompressedStateSet::from_sparse_masked(a, all);
  auto y = CompressedStateSet::from_sparse_masked(b, all);
  EXPECT_EQ(x, y);
  ASSERT_EQ(x.pairs().size(), 3u);
  EXPECT_EQ(x.pairs()[0].word, 0u);
  EXPECT_EQ(x.pairs()[2].word, 2u);
  EXPECT_EQ(x.member_count(), 3u);
  std::vector<uint64_t> only_low{~uint64_t{0}, 0, 0, 0};
  auto masked = CompressedStateSet::from_sparse_masked(a, only_low);
  EXPECT_EQ(masked.pairs().size(), 1u);
  EXPECT_EQ(masked.hash(), state_word_hash(0, 1u << 3));
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(a.contains(3));
}

// ---- Profile lines ----

// Splits "[zorvane/profile][tokenizer] <event> k=v k=v ..." into the event
// and the ordered (key, value) pairs; empty event when the prefix is wrong.
struct ParsedLine {
  std::string event;
  std::vector<std::pair<std::string, std::string>> fields;
};

ParsedLine parse_line(const std::string& line) {
  ParsedLine out;
  const std::string prefix = "[zorvane/profile][tokenizer] ";
  if (!line.starts_with(prefix)) return out;
  std::istringstream in(line.substr(prefix.size()));
  in >> out.event;
  std::string tok;
  while (in >> tok) {
    size_t eq = tok.find('=');
    out.fields.emplace_back(tok.substr(0, eq), eq == std::string::npos ? "" : tok.substr(eq + 1));
  }
  return out;
}

// A duration: digits, a point and exactly `decimals` digits.
bool is_fixed(const std::string& v, size_t decimals) {
  size_t dot = v.find('.');
  if (dot == std::string::npos || dot == 0 || v.size() - dot - 1 != decimals) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return std::isdigit(c) || c == '.'; });
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    EXPECT_NE(nl, std::string::npos) << "line without newline";
    if (nl == std::string::npos) break;
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Checks the keys in order; "ms" values must have three decimals, "f2"
// values two, everything else must equal the given text.
void expect_fields(const ParsedLine& line,
                   const std::vector<std::pair<std::string, std::string>>& want) {
  ASSERT_EQ(line.fields.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(line.fields[i].first, want[i].first);
    if (want[i].second == "ms") {
      EXPECT_TRUE(is_fixed(line.fields[i].second, 3)) << line.fields[i].second;
    } else {
      EXPECT_EQ(line.fields[i].second, want[i].second);
    }
  }
}

const char* kTiming = "ZORVANE_PROFILE_TOKENIZER_TIMING";

TEST(LexerNfaProfile, LinesFollowTheSwitch) {
  const std::vector<std::pair<std::string, std::string>> detail{
      {"alphabet", "class"}, {"nfa_states", "3"}, {"nfa_transitions", "3"},
      {"epsilon_edges", "0"}, {"groups", "1"}, {"classes", "3"}, {"dfa_states", "4"},
      {"dfa_transitions", "4"}, {"avg_subset_members", "1.25"}, {"max_subset_members", "2"},
      {"avg_used_classes", "1.00"}, {"avg_closed_target_members", "1.25"},
      {"max_closed_target_members", "2"}, {"avg_target_words", "1.00"},
      {"max_target_words", "1"}, {"reachable_ms", "ms"}, {"classes_ms", "ms"},
      {"remap_ms", "ms"}, {"compact_ms", "ms"}, {"closure_precompute_ms", "ms"},
      {"collect_closed_ms", "ms"}, {"compress_ms", "ms"}, {"lookup_ms", "ms"},
      {"metadata_ms", "ms"}, {"transition_ms", "ms"}, {"loop_ms", "ms"}, {"total_ms", "ms"}};
  auto minimise = [](const std::string& pre, const std::string& post,
                     const std::string& post_bytes) {
    return std::vector<std::pair<std::string, std::string>>{
        {"pre_states", pre}, {"pre_class_transitions", pre}, {"post_states", post},
        {"post_class_transitions", post}, {"post_byte_transitions", post_bytes},
        {"determinize_ms", "ms"}, {"minimize_ms", "ms"}, {"expand_ms", "ms"},
        {"total_ms", "ms"}};
  };
  {
    EnvGuard env(kTiming, nullptr);
    ::testing::internal::CaptureStderr();
    (void)worked_example().to_minimized_dfa();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    EnvGuard env(kTiming, "");
    ::testing::internal::CaptureStderr();
    (void)worked_example().to_minimized_dfa();
    auto lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    ParsedLine first = parse_line(lines[0]);
    EXPECT_EQ(first.event, "nfa_determinize_detail") << lines[0];
    expect_fields(first, detail);
    ParsedLine second = parse_line(lines[1]);
    EXPECT_EQ(second.event, "class_alphabet_minimize") << lines[1];
    expect_fields(second, minimise("4", "4", "4"));
  }
  {
    EnvGuard env(kTiming, "1");
    NFA direct;
    direct.states = build_states(2);
    direct.states[0].transitions = {{bytes("ab"), 1}};
    direct.states[1].finalizers = {0};
    ::testing::internal::CaptureStderr();
    (void)direct.to_minimized_dfa();
    auto lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 1u);
    ParsedLine only = parse_line(lines[0]);
    EXPECT_EQ(only.event, "class_alphabet_minimize") << lines[0];
    // The direct road is keyed by byte already: two transitions throughout.
    auto want = minimise("2", "2", "2");
    expect_fields(only, want);
  }
}

}  // namespace
}  // namespace zorvane::lexer

namespace zorvane::lexer {
namespace {

// [ab]*a[ab]{k}: the subset construction needs 2^(k+1) DFA states.
NFA exponential_nfa(uint32_t k) {
  NFA nfa;
  nfa.states = build_states(k + 2);
  nfa.states[0].transitions.push_back({testing::bytes("ab"), 0});
  nfa.states[0].transitions.push_back({testing::bytes("a"), 1});
  for (uint32_t i = 1; i <= k; ++i) nfa.states[i].transitions.push_back({testing::bytes("ab"), i + 1});
  nfa.states[k + 1].finalizers.insert(0);
  return nfa;
}

TEST(LexerNfa, SubsetConstructionStopsAtItsStateBudget) {
  detail::set_subset_state_budget_for_testing(1000);
  auto blown = error::catch_internal_invariant([] { return exponential_nfa(12).to_minimized_dfa(); });
  auto fits = error::catch_internal_invariant([] { return exponential_nfa(8).to_minimized_dfa(); });
  detail::set_subset_state_budget_for_testing(0);
  ASSERT_FALSE(blown.has_value());
  EXPECT_EQ(blown.error().display(),
            "Compilation error: resource limit exceeded: subset construction exceeds 1000 DFA states");
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->states().size(), 512u);
}

}  // namespace
}  // namespace zorvane::lexer
