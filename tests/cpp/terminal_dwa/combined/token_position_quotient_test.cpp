// Pieces of the token-position quotient. Packing per-position partial
// partitions into one total state map: states that disagree where both are
// active, or that are two different tail-active states, never share a class;
// a signature that others extend joins the first maximal one (by lowest
// state). The configuration view of a lexer with epsilon edges: dense ids,
// closures, memoised steps and outputs. The quotient itself: its classes
// behave alike at token boundaries (so it refines the brute-force
// partition), and handed to the combined analysis as a token-position
// partition it yields the brute-force map.
#include <gtest/gtest.h>

#include <vector>

#include "terminal_dwa/combined/nfa_oracle.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/vocab_of.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/combined.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/disallowed_follows/disallowed_follows.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/nfa_view.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/quotient.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/partial_partition_packing.hpp"

namespace zorvane::terminal_dwa::state_equivalence {
namespace {

constexpr uint32_t U = 0xFFFFFFFFu;

PartialPositionPartition partition(std::vector<uint32_t> classes) {
  PartialPositionPartition p;
  uint32_t count = 0;
  for (uint32_t c : classes) {
    if (c != U) count = std::max(count, c + 1);
  }
  p.class_by_state = std::move(classes);
  p.class_count = count;
  return p;
}

TEST(PartialPartitionPacking, Cases) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> positions;  // position 0 first
    std::vector<bool> tail;
    std::vector<std::vector<uint32_t>> classes;
    std::vector<uint32_t> representatives;
  };
  // Ten later positions with one hole: the pairwise maximality test.
  std::vector<std::vector<uint32_t>> wide{{0, 0, 0}};
  for (int p = 0; p < 10; ++p) wide.push_back({1, p == 4 ? U : 1, 2});
  const Case cases[] = {
      {"inactive state folds into the first maximal extension",
       {{0, 0, 0, 0}, {0, 0, U, 1}}, {false, false, false, false}, {{0, 1, 2}, {3}}, {0, 3}},
      {"tail-active states stay apart", {{0, 0, 0}, {U, U, U}}, {true, true, false}, {{0, 2}, {1}}, {0, 1}},
      {"the representative is the lowest state of the maximal group",
       {{0, 0, 0}, {U, 5, 5}}, {false, false, false}, {{0, 1, 2}}, {1}},
      {"position-zero classes never merge", {{0, 1}, {U, U}}, {false, false}, {{0}, {1}}, {0, 1}},
      {"one-state blocks", {{1, 0}}, {false, false}, {{0}, {1}}, {0, 1}},
      {"wide signatures", wide, {false, false, false}, {{0, 1}, {2}}, {0, 2}},
  };
  for (const auto& c : cases) {
    std::vector<PartialPositionPartition> parts;
    for (const auto& p : c.positions) parts.push_back(partition(p));
    const auto map = pack_partial_partitions_impl(parts, c.tail);
    EXPECT_EQ(map.internal_to_originals, c.classes) << c.name;
    EXPECT_EQ(map.representative_original_ids, c.representatives) << c.name;
    for (size_t k = 0; k < map.internal_to_originals.size(); ++k) {
      for (uint32_t s : map.internal_to_originals[k]) EXPECT_EQ(map.original_to_internal[s], k) << c.name;
    }
  }
}

TEST(PartialPartitionPacking, BrokenInputs) {
  try {
    pack_partial_partitions_impl({}, {});
    ADD_FAILURE() << "no partition must not pass";
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "position-one partition must exist");
  }
  const std::vector<PartialPositionPartition> partial{partition({0, U})};
  EXPECT_THROW(pack_partial_partitions_impl(partial, {false, false}), invariant::InternalInvariantViolation);
  const std::vector<PartialPositionPartition> total{partition({0, 0})};
  EXPECT_THROW(pack_partial_partitions_impl(total, {false}), invariant::InternalInvariantViolation);
}

TEST(NfaTokenPositionView, InternsStepsAndObserves) {
  // Two states with one epsilon edge each into the same pair of states.
  lexer::DFA dfa = lexer::DFA::new_(5);
  dfa.ensure_group_capacity(2);
  dfa.add_epsilon_transition(0, 2);
  dfa.add_epsilon_transition(1, 2);
  dfa.add_epsilon_transition(0, 1);
  dfa.add_transition(2, 'a', 3);
  dfa.add_transition(3, 'b', 4);
  dfa.states_mut()[4].finalizers.set(1);
  dfa.recompute_possible_futures();
  const lexer::Tokenizer tok =
      lexer::Tokenizer::from_parts(std::move(dfa), 2, std::make_shared<const std::vector<lexer::Expr>>());
  global_token_position::NfaTokenPositionView view(tok);
  // Closures take the lowest ids in state order; state 2 alone is a
  // singleton, and interning it again returns its id.
  EXPECT_EQ(view.state_config(0), 0u);
  EXPECT_EQ(view.state_config(1), 1u);
  EXPECT_EQ(view.config(1), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(view.intern_config({2}), view.state_config(2));
  EXPECT_EQ(view.intern_config(std::vector<uint32_t>(view.config(1))), 1u);
  // Another order of the same states is another configuration.
  const uint32_t reordered = view.intern_config({2, 1});
  EXPECT_NE(reordered, 1u);
  EXPECT_EQ(view.intern_config({2, 1}), reordered);

  // A dead step returns no configuration and is not memoised.
  const size_t cached = view.cached_steps();
  EXPECT_EQ(view.step(0, 'z'), global_token_position::kNoConfig);
  EXPECT_EQ(view.cached_steps(), cached);
  const uint32_t after_a = view.step(0, 'a');
  EXPECT_EQ(view.config(after_a), (std::vector<uint32_t>{3}));
  EXPECT_EQ(view.cached_steps(), cached + 1);
  EXPECT_EQ(view.step(1, 'a'), after_a);
  const uint32_t end = view.step(after_a, 'b');
  const auto [matched, futures] = view.output_pair(end);
  EXPECT_TRUE(matched.contains(1));
  EXPECT_EQ(matched.len(), 2u);
  // A configuration that matches nothing: two empty sets of the terminal count.
  const auto [none, later] = view.output_pair(view.state_config(3));
  EXPECT_TRUE(none.is_zero());
  EXPECT_EQ(none.len(), 2u);
  EXPECT_TRUE(later.contains(1));
}

using test_support::vocab_of;

TEST(GlobalTokenPositionQuotient, FeedsTheTokenPositionRoadSoundly) {
  namespace t = terminal_dwa::testing;
  for (const auto& g : t::grammar_cases()) {
    std::vector<std::string> tokens;
    for (const auto& tok : g.vocab) {
      if (!tok.empty()) tokens.push_back(tok);
    }
    const vocab::Vocab vocab = vocab_of(tokens);
    for (bool epsilon : {true, false}) {
      for (size_t tail : {3, 5}) {
        SCOPED_TRACE(std::string(g.name) + (epsilon ? "/epsilon/" : "/deterministic/") + std::to_string(tail));
        const lexer::Tokenizer tok = epsilon ? t::nfa_tokenizer_of(g.terminals) : t::tokenizer_of(g.terminals);
        const auto views =
            global_token_position::compute_global_token_position_state_views_with_tail_start(tok, vocab, tail,
                                                                                             std::nullopt);
        ASSERT_TRUE(views.has_value());
        EXPECT_EQ(views->profile.position_bytes.size(), std::min<size_t>(vocab.max_token_byte_len() + 1, tail));
        EXPECT_EQ(views->quotient.map(), views->state_map);
        std::vector<bool> filter(g.terminals.size(), true);
        const t::SubsetView sv = t::subset_view(tok, &filter);
        const std::vector<lexer::BitSet> rows = equivalence::normalize_disallowed_follows(g.terminals.size(), {});
        const auto exact = t::oracle_raw_partition(sv, tokens, rows);
        EXPECT_TRUE(t::refines(t::partition_of(views->state_map), exact)) << "quotient merges states tokens tell apart";

        equivalence::CombinedEquivalenceRequest req;
        req.partition = "p1";
        req.tokenizer = &tok;
        req.vocab = &vocab;
        req.follows_prepared = true;
        req.group_filter = filter;
        req.token_position_partition = &views->state_map;
        const auto res = equivalence::analyze_equivalences_with_group_filter(req);
        EXPECT_EQ(t::partition_of(res.id_map.tokenizer_states), exact);
        t::expect_token_classes_match(sv, tokens, rows, res.id_map.vocab_tokens);
        EXPECT_EQ(res.restricted_observation_reps, views->state_map.num_internal());
      }
    }
  }
}

TEST(GlobalTokenPositionQuotient, TailStartSwitch) {
  struct Case {
    const char* value;
    size_t tail_start;  // 0: refused
    const char* shown;
  };
  const Case cases[] = {{nullptr, 3, ""}, {"4", 4, ""},      {"+4", 4, ""},     {"3", 3, ""},
                        {"2", 0, "\"2\""}, {" 4", 0, "\" 4\""}, {"", 0, "\"\""}, {"x", 0, "\"x\""}};
  for (const auto& c : cases) {
    test_support::ScopedEnv env("ZORVANE_GLOBAL_TOKEN_POSITION_TAIL_START", c.value);
    if (c.tail_start != 0) {
      EXPECT_EQ(global_token_position::configured_tail_start_position(), c.tail_start) << c.value;
      continue;
    }
    try {
      global_token_position::configured_tail_start_position();
      ADD_FAILURE() << "accepted " << c.value;
    } catch (const util::EnvFlagError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("ZORVANE_GLOBAL_TOKEN_POSITION_TAIL_START must be at least 3; got ") + c.shown);
    }
  }
  test_support::ScopedEnv env("ZORVANE_GLOBAL_TOKEN_POSITION_TAIL_START", "\xff");
  EXPECT_THROW(global_token_position::configured_tail_start_position(), util::EnvFlagError);
}

TEST(GlobalTokenPositionQuotient, EdgeCases) {
  const lexer::Tokenizer tok = terminal_dwa::testing::nfa_tokenizer_of({"ab", "[a-c]+", "c"});
  // An empty token anywhere: no quotient.
  EXPECT_FALSE(global_token_position::compute_global_token_position_map_with_tail_start_and_flat_trans(
                   tok, vocab_of({"a", "", "b"}), 3, std::nullopt)
                   .has_value());
  // Longest token one byte: two positions, the second without bytes, and no
  // tail-active state.
  const auto short_tokens = global_token_position::compute_global_token_position_map_with_tail_start_and_flat_trans(
      tok, vocab_of({"a", "b"}), 3, std::nullopt);
  ASSERT_TRUE(short_tokens.has_value());
  EXPECT_EQ(short_tokens->second.position_bytes, (std::vector<size_t>{2, 0}));
  EXPECT_EQ(short_tokens->second.tail_active_states, 0u);
  // Position 0 sees every state; the lowest active state has class 0.
  EXPECT_EQ(short_tokens->second.position_active_states.front(), tok.num_states());
  // Bytes at index 3 and beyond form the tail.
  const auto sets = global_token_position::position_byte_sets(vocab_of({"abcde", "c"}), 3);
  EXPECT_EQ(sets.positions.size(), 3u);
  EXPECT_EQ(sets.positions[0], (std::vector<uint8_t>{'a', 'c'}));
  EXPECT_EQ(sets.tail, (std::vector<uint8_t>{'d', 'e'}));

  // A flat table of the wrong length is ignored; the right one changes nothing.
  const lexer::Tokenizer dfa = terminal_dwa::testing::tokenizer_of({"ab", "[a-c]+", "c"});
  const vocab::Vocab vocab = vocab_of({"ab", "abc", "ca", "cab", "b"});
  const auto plain =
      global_token_position::compute_global_token_position_map_with_tail_start_and_flat_trans(dfa, vocab, 3, std::nullopt);
  const auto table = *equivalence::FlatDfa::from_tokenizer(dfa).transitions;
  const auto with_table = global_token_position::compute_global_token_position_map_with_tail_start_and_flat_trans(
      dfa, vocab, 3, std::span<const uint32_t>(table));
  const auto short_table = global_token_position::compute_global_token_position_map_with_tail_start_and_flat_trans(
      dfa, vocab, 3, std::span<const uint32_t>(table).first(table.size() - 1));
  ASSERT_TRUE(plain && with_table && short_table);
  EXPECT_EQ(with_table->first, plain->first);
  EXPECT_EQ(short_table->first, plain->first);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::state_equivalence
