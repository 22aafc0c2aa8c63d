// Terminal residual coordinates: the record's layout and the direct-
// coordinate, exclusion and first-byte queries over a small product lexer.
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"

#include <gtest/gtest.h>

#include "restore_test_support.hpp"

namespace zorvane::lexer {
namespace {

using Pair = TerminalResidualCoordinates::Pair;
using Rows = std::vector<std::vector<Pair>>;

// A one-group DFA from (from, byte, to) moves, final states and live states.
std::shared_ptr<const DFA> small_dfa(uint32_t n, std::vector<std::tuple<uint32_t, char, uint32_t>> moves,
                                     std::vector<uint32_t> finals, std::vector<uint32_t> futures) {
  DFA d = DFA::new_(n);
  d.ensure_group_capacity(1);
  for (auto [f, b, t] : moves) d.add_transition(f, static_cast<uint8_t>(b), t);
  for (uint32_t s = 0; s < n; ++s) {
    BitSet fin(1), fut(1);
    if (std::find(finals.begin(), finals.end(), s) != finals.end()) fin.set(0);
    if (std::find(futures.begin(), futures.end(), s) != futures.end()) fut.set(0);
    d.overwrite_state_metadata(s, fin, fut);
  }
  return std::make_shared<const DFA>(std::move(d));
}

// Terminal 0 is "ab", terminal 1 is "a+". Merged states: 0 start, 1 after
// "a", 2 after "ab", 3 after "aa...". With `eps_from_1`, state 1 also has an
// epsilon edge to 3.
Tokenizer product(bool eps_from_1 = false) {
  DFA d = DFA::new_(4);
  d.ensure_group_capacity(2);
  d.set_group_u8set(0, U8Set::from_bytes({'a', 'b'}));
  d.set_group_u8set(1, U8Set::from_bytes({'a'}));
  d.add_transition(0, 'a', 1);
  d.add_transition(1, 'b', 2);
  d.add_transition(1, 'a', 3);
  d.add_transition(3, 'a', 3);
  if (eps_from_1) d.add_epsilon_transition(1, 3);
  const std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> sets = {
      {{}, {0, 1}}, {{1}, {0, 1}}, {{0}, {}}, {{1}, {1}}};
  for (uint32_t s = 0; s < 4; ++s) {
    d.overwrite_state_metadata(s, BitSet::from_sparse_u32(2, sets[s].first), BitSet::from_sparse_u32(2,
        sets[s].second));
  }
  return Tokenizer::from_parts(std::move(d), 2, nullptr);
}

std::vector<std::shared_ptr<const DFA>> residual_dfas() {
  // "ab" with a dead state 3 that no path reaches.
  return {small_dfa(4, {{0, 'a', 1}, {1, 'b', 2}}, {2}, {0, 1}), small_dfa(2, {{0, 'a', 1}, {1, 'a', 1}}, {1}, {0, 1})};
}

const Rows kRows = {{}, {{0, 1}, {1, 1}}, {{0, 2}}, {{1, 1}}};

Tokenizer with_coordinates(Rows rows = kRows, bool eps_from_1 = false) {
  Tokenizer t = product(eps_from_1);
  set_terminal_residual_coordinates(t, TerminalResidualCoordinates::from_rows_and_dfas(std::move(rows),
      residual_dfas()));
  return t;
}

TEST(TerminalResidualCoordinates, Layout) {
  std::vector<std::shared_ptr<const DFA>> three(3, residual_dfas()[0]);
  const auto c = TerminalResidualCoordinates::from_rows_and_dfas({{}, {{2, 5}, {7, 0}}, {}}, three);
  EXPECT_EQ(*c.offsets, (std::vector<uint32_t>{0, 0, 2, 2}));
  EXPECT_EQ(*c.entries, (std::vector<Pair>{{2, 5}, {7, 0}}));
  EXPECT_EQ(*c.terminal_groups, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(c.exclusion_certificates->size(), 3u);
  for (const auto& cert : *c.exclusion_certificates) EXPECT_EQ(cert, nullptr);
  EXPECT_EQ(c.residual_in_row(1, 7), 0u);
  EXPECT_EQ(c.residual_in_row(1, 3), std::nullopt);
  EXPECT_EQ(c.residual_in_row(3, 2), std::nullopt);

  const auto empty = TerminalResidualCoordinates::from_rows_and_dfas({}, {});
  EXPECT_EQ(*empty.offsets, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(empty.entries->empty());

  auto copy = c;
  EXPECT_FALSE(std::move(copy).with_exclusion_certificates({nullptr, nullptr}).has_value());
  EXPECT_FALSE(TerminalExclusionCertificate::new_(residual_dfas()[0], {}).has_value());
  EXPECT_EQ(c.debug(),
            "TerminalResidualCoordinates { offsets: [0, 0, 2, 2], entries: [(2, 5), (7, 0)], terminal_dfas: 3, "
            "terminal_groups: [0, 0, 0], exclusion_certificates: [None, None, None] }");

  // A tokenizer's debug text shows the record it holds.
  Tokenizer t = product();
  EXPECT_NE(t.debug().find("terminal_residual_coordinates: None, "), std::string::npos);
  set_terminal_residual_coordinates(t, c);
  EXPECT_NE(t.debug().find("terminal_residual_coordinates: Some(" + c.debug() + "), "), std::string::npos);
}

TEST(TerminalResidualCoordinates, DirectCoordinates) {
  const Tokenizer t = with_coordinates();
  using C = TerminalResidualDirectCoordinate;
  EXPECT_EQ(terminal_residual_direct_coordinate(t, 1, 0), (C{1, 0, 1}));
  EXPECT_EQ(terminal_residual_direct_coordinate(t, 0, 0), std::nullopt);  // empty row
  EXPECT_EQ(terminal_residual_direct_coordinate(t, 9, 0), std::nullopt);  // not a state
  // Walking "ab" on terminal 0 and "aaa" on terminal 1.
  const auto ab = terminal_residual_direct_coordinate_step(t, C{1, 0, 1}, 'b');
  EXPECT_EQ(ab, (C{2, 0, 2}));
  EXPECT_EQ(terminal_residual_direct_coordinate_accepting(t, *ab), true);
  EXPECT_EQ(terminal_residual_direct_coordinate_has_future(t, *ab), false);
  EXPECT_EQ(terminal_residual_direct_coordinate_step(t, *ab, 'a'), std::nullopt);
  EXPECT_EQ(terminal_residual_direct_coordinate_step(t, C{1, 0, 1}, 'a'), std::nullopt);  // residual DFA dead
  EXPECT_EQ(terminal_residual_direct_coordinate_step(t, C{1, 1, 1}, 'a'), (C{3, 1, 1}));
  EXPECT_EQ(terminal_residual_direct_coordinate_step(t, C{3, 1, 1}, 'a'), (C{3, 1, 1}));
  // Past the residual DFA list the answer is absent, not false.
  EXPECT_EQ(terminal_residual_direct_coordinate_accepting(t, C{1, 5, 0}), std::nullopt);
  EXPECT_EQ(terminal_residual_direct_coordinate_has_future(t, C{1, 5, 0}), std::nullopt);
  EXPECT_EQ(terminal_residual_direct_coordinate_accepting(t, C{1, 0, 99}), std::nullopt);

  // A state with epsilon edges never has a coordinate.
  EXPECT_EQ(terminal_residual_direct_coordinate(with_coordinates(kRows, true), 1, 0), std::nullopt);
  // A row naming a residual state where the terminal is neither final nor live.
  Rows dead = kRows;
  dead[2] = {{0, 3}};
  EXPECT_EQ(terminal_residual_direct_coordinate(with_coordinates(dead), 2, 0), std::nullopt);
  // The residual DFA moves but the tokenizer's target records another
  // residual state: the walk would leave the recorded product.
  Rows other = kRows;
  other[3] = {{1, 0}};
  EXPECT_EQ(terminal_residual_direct_coordinate_step(with_coordinates(other), C{1, 1, 1}, 'a'), std::nullopt);
  // Without coordinates nothing answers.
  const Tokenizer bare = product();
  EXPECT_EQ(terminal_residual_direct_coordinate(bare, 1, 0), std::nullopt);
  EXPECT_EQ(terminal_residual_direct_coordinate_accepting(bare, C{1, 0, 1}), std::nullopt);
}

TEST(TerminalResidualCoordinates, ExclusionContinuation) {
  Tokenizer t = product();
  const auto left = residual_dfas()[1];
  auto cert = TerminalExclusionCertificate::new_(left, {{0, kNoRightState, kNoRightState}, {1, 5, 2}, {1,
      kNoRightState, kNoRightState}});
  ASSERT_TRUE(cert.has_value());
  auto coords = TerminalResidualCoordinates::from_rows_and_dfas(kRows, residual_dfas())
                    .with_exclusion_certificates({*cert, nullptr});
  ASSERT_TRUE(coords.has_value());
  set_terminal_residual_coordinates(t, std::move(*coords));
  EXPECT_EQ(terminal_exclusion_left_dfa(t, 0), left.get());
  EXPECT_EQ(terminal_exclusion_left_dfa(t, 1), nullptr);
  EXPECT_EQ(terminal_exclusion_continuation(t, 1, 0), (TerminalExclusionContinuation{5, 2, 1, 1}));
  EXPECT_EQ(terminal_exclusion_continuation(t, 2, 0),
            (TerminalExclusionContinuation{std::nullopt, std::nullopt, 2, 1}));
  EXPECT_EQ(terminal_exclusion_continuation(t, 3, 1), std::nullopt);  // no certificate
  EXPECT_EQ(terminal_exclusion_continuation(t, 0, 0), std::nullopt);  // not in the row
}

TEST(TerminalResidualCoordinates, CoversFirstBytes) {
  const Tokenizer t = with_coordinates();
  EXPECT_EQ(physical_terminal_residual_covers_first_bytes(t, 1, 0, U8Set::from_bytes({'b'})), true);
  // 'a' leads to a state where "ab" can no longer match.
  EXPECT_EQ(physical_terminal_residual_covers_first_bytes(t, 1, 0, U8Set::from_bytes({'a', 'b'})), false);
  EXPECT_EQ(physical_terminal_residual_covers_first_bytes(t, 1, 0, U8Set()), true);
  EXPECT_EQ(physical_terminal_residual_covers_first_bytes(t, 2, 1, U8Set()), std::nullopt);  // terminal 1 dead at 2
  EXPECT_EQ(physical_terminal_residual_covers_first_bytes(with_coordinates(kRows, true), 1, 0, U8Set()), std::nullopt);
  // The proxy root of a unit-repeat component belongs to its runtime.
  const Tokenizer unit = testing::installed(testing::Family::Unit);
  EXPECT_EQ(physical_terminal_residual_covers_first_bytes(unit, 3, 1, U8Set()), std::nullopt);
}

TEST(TerminalResidualCoordinates, ReplacingReleasesTheOldRecordAndKeepsCaches) {
  Tokenizer t = with_coordinates();
  (void)t.transition_count();
  const auto filled = t.derived_caches_filled_for_testing();
  std::weak_ptr<const TerminalResidualCoordinates> first = terminal_residual_coordinates(t);
  set_terminal_residual_coordinates(t, TerminalResidualCoordinates::from_rows_and_dfas({}, {}));
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(t.derived_caches_filled_for_testing(), filled);
  // Copies share the record.
  const Tokenizer copy = t;
  EXPECT_EQ(terminal_residual_coordinates(copy), terminal_residual_coordinates(t));
}

}  // namespace
}  // namespace zorvane::lexer
