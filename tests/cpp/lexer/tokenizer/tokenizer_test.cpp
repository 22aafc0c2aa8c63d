#include "zorvane/lexer/tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tokenizer_test_support.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/lexer.hpp"

namespace zorvane::lexer {
namespace {

using testing::bytes_of;
using testing::make_tokenizer;
using testing::members;
using testing::vec;
using V = std::vector<uint32_t>;

// Terminal 0 is a+, terminal 1 is ab, each in its own component under an
// epsilon root: 0 -eps-> 1 -a-> 2 (loops on a, accepts 0); 0 -eps-> 3 -a-> 4
// -b-> 5 (accepts 1).
Tokenizer two_components() {
  Tokenizer t = make_tokenizer(2, {
                                      {{}, {1, 3}, {}, {0, 1}},
                                      {{{'a', 2}}, {}, {}, {0}},
                                      {{{'a', 2}}, {}, {0}, {0}},
                                      {{{'a', 4}}, {}, {}, {1}},
                                      {{{'b', 5}}, {}, {}, {1}},
                                      {{}, {}, {1}, {}},
                                  });
  DFA dfa = t.dfa();
  dfa.set_group_u8set(0, U8Set::from_bytes({'a'}));
  dfa.set_group_u8set(1, U8Set::from_bytes({'a', 'b'}));
  return Tokenizer::from_parts(std::move(dfa), 2, nullptr);
}

template <Lexer L>
std::vector<std::pair<uint8_t, uint32_t>> pairs_of(const L& l, uint32_t s) {
  std::vector<std::pair<uint8_t, uint32_t>> out;
  auto it = l.transitions_from(s);
  while (auto p = it.next()) out.push_back(*p);
  return out;
}

TEST(TokenizerQueries, PerStateTable) {
  const Tokenizer t = two_components();
  EXPECT_EQ(t.num_states(), 6u);
  EXPECT_EQ(t.transition_count(), 4u);
  EXPECT_TRUE(t.has_epsilon_transitions());

  struct Case {
    uint32_t state;
    V finals;
    V futures;
    bool is_end;
    V eps;            // state_has_epsilon_transitions when non-empty
    V first_bytes;    // also the bytes of transitions_from
    V self_loops;
    std::vector<std::pair<uint8_t, uint32_t>> moves;
    V matched_in_closure;
  };
  const std::vector<Case> cases = {
      {0, {}, {0, 1}, false, {1, 3}, {}, {}, {}, {}},
      {1, {}, {0}, false, {}, {'a'}, {}, {{'a', 2}}, {}},
      {2, {0}, {0}, false, {}, {'a'}, {'a'}, {{'a', 2}}, {0}},
      {3, {}, {1}, false, {}, {'a'}, {}, {{'a', 4}}, {}},
      {4, {}, {1}, false, {}, {'b'}, {}, {{'b', 5}}, {}},
      {5, {1}, {}, true, {}, {}, {}, {}, {1}},
      // Past every source: nothing at all.
      {6, {}, {}, true, {}, {}, {}, {}, {}},
      {0x7FFFFFFF, {}, {}, true, {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(members(t.matched_terminals_iter(c.state)), c.finals);
    EXPECT_EQ(members(t.matched_terminal_bitset(c.state).iter()), c.finals);
    EXPECT_EQ(V(t.matched_terminals_slice(c.state).begin(), t.matched_terminals_slice(c.state).end()),
              c.finals);
    EXPECT_EQ(members(t.possible_future_terminals_iter(c.state)), c.futures);
    EXPECT_EQ(members(t.possible_future_terminals(c.state).iter()), c.futures);
    EXPECT_EQ(t.is_end(c.state), c.is_end);
    EXPECT_EQ(t.state_has_epsilon_transitions(c.state), !c.eps.empty());
    EXPECT_EQ(members(t.state_first_bytes(c.state)), c.first_bytes);
    EXPECT_EQ(members(t.self_loop_bytes(c.state)), c.self_loops);
    EXPECT_EQ(pairs_of(t, c.state), c.moves);
    auto it = t.transitions_from(c.state);
    EXPECT_EQ(it.size_hint().first, c.moves.size());
    EXPECT_EQ(it.size_hint().second, c.moves.size());
    EXPECT_EQ(it.count(), c.moves.size());
    EXPECT_EQ(t.dynamic_direct_transition_count(c.state),
              c.state < 6 ? std::optional<size_t>(c.moves.size()) : std::nullopt);
    TransitionRow row = t.transition_row(c.state);
    TransitionRow filled;
    filled.fill(7);
    t.fill_transition_row(c.state, filled);
    EXPECT_EQ(row, filled);
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t expected = kNoTransition;
      for (auto [mb, mt] : c.moves) {
        if (mb == b) expected = mt;
      }
      ASSERT_EQ(row[b], expected) << b;
      ASSERT_EQ(t.get_transition(c.state, static_cast<uint8_t>(b)), expected) << b;
      ASSERT_EQ(t.step(c.state, static_cast<uint8_t>(b)).value_or(kNoTransition), expected) << b;
    }
    EXPECT_EQ(members(t.matched_terminals(c.state)), c.matched_in_closure);
    EXPECT_EQ(t.contains_runtime_state(c.state), c.state < 6);
    EXPECT_FALSE(t.state_is_virtual_runtime(c.state));
    EXPECT_EQ(t.exact_dynamic_state_has_future(c.state), !c.futures.empty());
  }
  EXPECT_EQ(t.terminal_byte_support(0), U8Set::from_bytes({'a'}));
  EXPECT_EQ(t.terminal_byte_support(1), U8Set::from_bytes({'a', 'b'}));
  EXPECT_EQ(t.terminal_byte_support(2), std::nullopt);
}

TEST(TokenizerQueries, EpsilonClosuresAndFrontiers) {
  const Tokenizer t = two_components();
  struct Case {
    V in;
    V closed;
  };
  const std::vector<Case> cases = {
      {{}, {}}, {{5, 3, 5}, {3, 5}}, {{0}, {0, 1, 3}}, {{4, 0, 0}, {0, 1, 3, 4}},
      // Ids past the automaton have no epsilon edges but stay in the set.
      {{9, 0}, {0, 1, 3, 9}}, {{9, 2, 9}, {2, 9}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vec(t.epsilon_closure_states(c.in)), c.closed) << ::testing::PrintToString(c.in);
  }
  EXPECT_EQ(t.cached_singleton_epsilon_closures(), nullptr);
  auto table = t.all_singleton_epsilon_closures();
  ASSERT_EQ(t.cached_singleton_epsilon_closures(), table);
  for (uint32_t s = 0; s < 6; ++s) {
    auto row = (*table)[s];
    EXPECT_EQ(V(row.begin(), row.end()), t.singleton_epsilon_closure(s)) << s;
  }

  auto frontiers = t.initial_byte_frontiers();
  ASSERT_EQ(frontiers->size(), 256u);
  for (uint32_t b = 0; b < 256; ++b) {
    V expected = b == 'a' ? V{2, 4} : V{};
    EXPECT_EQ(vec((*frontiers)[b]), expected) << b;
  }
  auto loops = t.all_self_loop_bytes();
  ASSERT_EQ(loops->size(), 6u);
  EXPECT_EQ((*loops)[2], U8Set::from_bytes({'a'}));
  EXPECT_TRUE((*loops)[1].is_empty());
}

TEST(TokenizerQueries, EpsilonCycleAndFrontierOfEmptyTokenizer) {
  // 0 -eps-> 1 -eps-> 0, 1 -x-> 2.
  const Tokenizer t = make_tokenizer(1, {{{}, {1}, {}, {}}, {{{'x', 2}}, {0}, {}, {}}, {}});
  EXPECT_EQ(vec(t.epsilon_closure_states(V{0})), (V{0, 1}));
  EXPECT_EQ(vec(t.epsilon_closure_states(V{1})), (V{0, 1}));
  EXPECT_EQ(vec((*t.initial_byte_frontiers())['x']), V{2});
  EXPECT_EQ(vec(t.step_all(V{0}, 'x')), V{2});

  const Tokenizer none = Tokenizer::from_parts(DFA(), 0, nullptr);
  try {
    none.initial_byte_frontiers();
    FAIL() << "expected the reset-state failure";
  } catch (const invariant::InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "tokenizer reset state must have an epsilon closure");
  }
  // The failed fill leaves the cache empty.
  EXPECT_FALSE(none.derived_caches_filled_for_testing()[2]);
}

TEST(TokenizerExecution, RunsFromRootsAndStates) {
  const Tokenizer t = two_components();
  struct Case {
    std::string input;
    uint32_t start;
    V end_states;
    std::vector<TokenizerMatch> matches;
    TerminalMatchWidths widths;
  };
  const std::vector<Case> cases = {
      // The empty string from state 0 is the closure of {0}, never the roots.
      {"", 0, {0, 1, 3}, {}, {}},
      {"", 4, {4}, {}, {}},
      {"a", 0, {2, 4}, {{0, 1, 2}}, {{0, 1}}},
      {"ab", 0, {5}, {{0, 1, 2}, {1, 2, 5}}, {{0, 1}, {1, 2}}},
      {"aaa", 0, {2}, {{0, 3, 2}}, {{0, 3}}},
      // Dies at the third byte but keeps earlier matches.
      {"abb", 0, {}, {{0, 1, 2}, {1, 2, 5}}, {{0, 1}, {1, 2}}},
      {"b", 4, {5}, {{1, 1, 5}}, {{1, 1}}},
      {"a", 5, {}, {}, {}},
      {"a", 99, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " from " + std::to_string(c.start));
    TokenizerExecResult r = t.execute_from_state(bytes_of(c.input), c.start);
    EXPECT_EQ(vec(r.end_states), c.end_states);
    EXPECT_EQ(r.matches, c.matches);
    EXPECT_EQ(vec(t.execute_from_state_end_only(bytes_of(c.input), c.start)), c.end_states);
    TokenizerExecSummary s = t.execute_summary_from_state(bytes_of(c.input), c.start);
    EXPECT_EQ(vec(s.end_states), c.end_states);
    EXPECT_EQ(s.widths, c.widths);
  }
  EXPECT_EQ(TokenizerMatch({1, 2, 3}).debug(), "TokenizerMatch { id: 1, width: 2, end_state: 3 }");
}

TEST(TokenizerExecution, LongestWidthKeepsEveryEndState) {
  // Two paths accept terminal 0 at width 2 (states 3 and 4), one at width 1.
  const Tokenizer t = make_tokenizer(1, {
                                            {{{'x', 1}}, {2}, {}, {}},
                                            {{{'y', 3}}, {}, {0}, {}},
                                            {{{'x', 5}}, {}, {}, {}},
                                            {{}, {}, {0}, {}},
                                            {{}, {}, {0}, {}},
                                            {{{'y', 4}}, {}, {}, {}},
                                        });
  TokenizerExecResult r = t.execute_from_state(bytes_of("xy"), 0);
  EXPECT_EQ(vec(r.end_states), (V{3, 4}));
  EXPECT_EQ(r.matches, (std::vector<TokenizerMatch>{{0, 2, 3}, {0, 2, 4}}));
}

TEST(TokenizerStepAll, SetsAndDuplicates) {
  const Tokenizer t = two_components();
  EXPECT_EQ(vec(t.step_all(V{}, 'a')), V{});
  EXPECT_EQ(vec(t.step_all(V{0}, 'a')), (V{2, 4}));
  EXPECT_EQ(vec(t.step_all(V{1, 3, 1, 3}, 'a')), vec(t.step_all(V{1, 3}, 'a')));
  EXPECT_EQ(vec(t.step_all(V{4}, 'b')), V{5});
  EXPECT_EQ(vec(t.step_all(V{4}, 'a')), V{});
}

TEST(TokenizerCaches, FreshCloneAndInvalidate) {
  Tokenizer t = two_components();
  std::array<bool, 9> none{};
  EXPECT_EQ(t.derived_caches_filled_for_testing(), none);

  Tokenizer before = t.clone();
  t.all_singleton_epsilon_closures();
  t.matched_terminals_slice(2);
  t.initial_byte_frontiers();
  t.all_self_loop_bytes();
  t.transition_count();
  t.has_scalar_deterministic_dispatch();
  t.sorted_deterministic_dispatch_roots();
  t.state_first_bytes(1);
  std::array<bool, 9> built{true, true, true, true, true, false, true, true, true};
  EXPECT_EQ(t.derived_caches_filled_for_testing(), built);
  EXPECT_EQ(before.derived_caches_filled_for_testing(), none);

  Tokenizer after = t.clone();
  EXPECT_EQ(after.derived_caches_filled_for_testing(), built);
  EXPECT_EQ(after.all_singleton_epsilon_closures(), t.all_singleton_epsilon_closures());
  EXPECT_EQ(after.initial_byte_frontiers(), t.initial_byte_frontiers());

  // The debug text names every field, in order.
  std::string text = t.debug();
  EXPECT_EQ(text.rfind("Tokenizer { dfa: DFA { .. }, num_terminals: 2, ", 0), 0u);
  size_t at = 0;
  for (const char* field :
       {"packed_runtime_transitions", "packed_runtime_transition_segments",
        "compressed_transition_segments", "packed_runtime_metadata",
        "packed_runtime_metadata_segments", "packed_compressed_transition_segments",
        "virtual_unit_repeat", "virtual_repeat_intersections", "virtual_residuals", "exprs",
        "terminal_residual_coordinates", "singleton_epsilon_closures", "matched_terminals_cache",
        "initial_byte_frontiers", "all_self_loop_bytes_cache", "transition_count_cache: OnceCell(4)",
        "forced_minimized_state_count_cache: OnceCell(<uninit>)",
        "scalar_deterministic_dispatch_cache: OnceCell(true)", "sorted_dispatch_roots_cache",
        "state_first_bytes_cache"}) {
    size_t p = text.find(field, at);
    ASSERT_NE(p, std::string::npos) << field;
    at = p;
  }

  t.invalidate_derived_caches();
  EXPECT_EQ(t.derived_caches_filled_for_testing(), none);
  EXPECT_EQ(after.derived_caches_filled_for_testing(), built);

  // After a growth the slot array is rebuilt for the new state count.
  Tokenizer grown = two_components();
  EXPECT_TRUE(grown.state_first_bytes(6).is_empty());
  DFA dfa = grown.dfa();
  uint32_t extra = dfa.add_state();
  dfa.add_transition(extra, 'z', extra);
  grown = Tokenizer::from_parts(std::move(dfa), 2, nullptr);
  EXPECT_EQ(grown.state_first_bytes(6), U8Set::from_bytes({'z'}));
}

TEST(TokenizerCaches, ClonesShareFirstByteSlots) {
  const Tokenizer t = two_components();
  t.state_first_bytes(0);  // creates the slot array
  const Tokenizer copy = t.clone();
  EXPECT_EQ(copy.state_first_bytes(4), U8Set::from_bytes({'b'}));
  EXPECT_EQ(t.state_first_bytes(4), U8Set::from_bytes({'b'}));
}

TEST(TokenizerExprs, MergedTerminalExprs) {
  auto with_exprs = [](uint32_t n, char first) {
    auto exprs = std::make_shared<std::vector<Expr>>();
    for (uint32_t i = 0; i < n; ++i) exprs->push_back(Expr::u8seq(std::string(1, char(first + i))));
    DFA dfa = DFA::new_(1);
    dfa.ensure_group_capacity(n);
    return std::make_shared<const Tokenizer>(Tokenizer::from_parts(std::move(dfa), n, exprs));
  };
  auto a = with_exprs(3, 'a');
  auto b = with_exprs(2, 'x');
  std::vector<TokenizerPart> parts = {{a, 0}, {b, 3}};
  auto merged = Tokenizer::merged_terminal_exprs(parts, 5);
  ASSERT_TRUE(merged);
  std::vector<Expr> expected = {Expr::u8seq("a"), Expr::u8seq("b"), Expr::u8seq("c"),
                                Expr::u8seq("x"), Expr::u8seq("y")};
  EXPECT_EQ(*merged, expected);

  const std::vector<std::pair<std::vector<TokenizerPart>, uint32_t>> refused = {
      {{{a, 0}, {b, 2}}, 5},  // overlap
      {{{a, 0}, {b, 4}}, 6},  // gap
      {{{a, 0}, {b, 4}}, 5},  // past the end
      {{{a, 0}, {std::make_shared<const Tokenizer>(Tokenizer::from_parts(DFA::new_(1), 2, nullptr)),
                 3}},
       5},  // a part without expressions
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(Tokenizer::merged_terminal_exprs(refused[i].first, refused[i].second), nullptr) << i;
  }
}

}  // namespace
}  // namespace zorvane::lexer
