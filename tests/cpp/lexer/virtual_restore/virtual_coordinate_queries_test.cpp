// The tokenizer's forwarding of residual-state queries to the owning runtime.
#include "zorvane/lexer/virtual_restore/virtual_coordinate_queries.hpp"

#include <gtest/gtest.h>

#include "restore_test_support.hpp"

namespace zorvane::lexer {
namespace {

using namespace testing;

uint32_t walk(const Tokenizer& t, std::string_view text) {
  const uint32_t zero = 0;
  StateIdList s = t.epsilon_closure_states(std::span(&zero, 1));
  for (const char c : text) s = t.step_all(s, static_cast<uint8_t>(c));
  EXPECT_FALSE(s.empty());
  // The residual runtime's state is the largest id (virtual ids sit above the physical ones).
  return s.empty() ? 0 : s.back();
}

TEST(VirtualCoordinateQueries, ForwardToTheOwningRuntime) {
  const Tokenizer t = installed(Family::Residual);
  const uint32_t s = walk(t, "\"ab");
  EXPECT_GE(s, t.num_states());
  EXPECT_EQ(virtual_residual_terminal_for_state(t, s), 1u);
  const auto coordinate = virtual_residual_direct_coordinate(t, s);
  ASSERT_TRUE(coordinate.has_value());
  EXPECT_EQ(coordinate->runtime_index, 0u);
  EXPECT_EQ(virtual_residual_state_for_direct_coordinate(t, *coordinate).value(), s);
  EXPECT_EQ(virtual_residual_direct_coordinate_has_future(t, *coordinate), true);
  EXPECT_TRUE(virtual_residual_direct_coordinate_finite_mask_dense_key(t, *coordinate, 8).has_value());
  EXPECT_TRUE(virtual_residual_direct_coordinate_mask_result_dense_key(t, *coordinate, 8).has_value());
  const auto oracles = virtual_residual_runtime_oracles(t);
  ASSERT_TRUE(oracles.has_value());
  ASSERT_EQ(oracles->size(), 1u);
  EXPECT_EQ((*oracles)[0].first, 1u);
  const auto& runtime = dynamic_cast<const VirtualResidualRuntime&>(*t.virtual_residuals()[0]);
  EXPECT_EQ((*oracles)[0].second, runtime.serialized_bounded_code_oracle().value());

  // A physical state, and a coordinate naming a runtime that does not exist.
  EXPECT_EQ(virtual_residual_terminal_for_state(t, 1), std::nullopt);
  EXPECT_EQ(virtual_residual_direct_coordinate(t, 1), std::nullopt);
  auto stray = *coordinate;
  stray.runtime_index = 1;
  EXPECT_EQ(virtual_residual_state_for_direct_coordinate(t, stray).value(), std::nullopt);
  EXPECT_EQ(virtual_residual_direct_coordinate_has_future(t, stray), std::nullopt);
  EXPECT_EQ(virtual_residual_direct_coordinate_finite_mask_dense_key(t, stray, 8), std::nullopt);
  EXPECT_EQ(virtual_residual_direct_coordinate_mask_result_dense_key(t, stray, 8), std::nullopt);
  const std::array<uint8_t, 256> classes{};
  const std::vector<uint32_t> moves = {1, 1};
  const bool flags[2] = {false, true};
  const SliceAtom atom{.start = 0, .class_count = 1, .byte_to_class = classes, .transitions = moves,
                       .accepting = std::span(flags, 2), .can_reach_accepting = std::span(flags, 2)};
  EXPECT_EQ(virtual_residual_direct_coordinate_parser_transparent_byte_dfa(t, stray, atom, true, 100), 2);
  EXPECT_EQ(virtual_residual_parser_transparent_byte_dfa(t, 1, atom, true, 100), 2);
  EXPECT_EQ(virtual_residual_parser_transparent_byte_dfa_repeat_radius(t, 1, atom, 4, 100), std::nullopt);
  EXPECT_EQ(virtual_residual_safe_atom_length_upper_bound(t, 1, atom), std::nullopt);
}

TEST(VirtualCoordinateQueries, NoResidualRuntimes) {
  const Tokenizer t = installed(Family::Unit);
  const VirtualResidualDirectCoordinate c{};
  EXPECT_EQ(virtual_residual_terminal_for_state(t, 3), std::nullopt);
  EXPECT_EQ(virtual_residual_direct_coordinate(t, 4), std::nullopt);
  EXPECT_EQ(virtual_residual_direct_coordinate_has_future(t, c), std::nullopt);
  EXPECT_TRUE(virtual_residual_runtime_oracles(t).value().empty());
}

}  // namespace
}  // namespace zorvane::lexer
