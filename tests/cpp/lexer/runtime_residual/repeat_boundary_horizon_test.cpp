// The repeat horizon a residual runtime reports for its oracle's body.
#include "zorvane/lexer/runtime_residual/repeat_boundary_horizon.hpp"

#include <gtest/gtest.h>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/repeat_horizon.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::lexer {
namespace {

std::shared_ptr<VirtualResidualRuntime> runtime(const Expr& e, bool skip_oracle) {
  auto rt = VirtualResidualRuntime::new_impl(
      e, {.runtime_index = 0, .terminal = 0, .terminal_count = 1, .physical_state_count = 2,
          .root_state = 1, .state_allocator = std::make_shared<VirtualStateAllocator>(2),
          .state_owners = *VirtualRuntimeStateOwners::new_(2, std::vector<uint32_t>{1}),
          .preserve_oracle_coordinate = !skip_oracle, .skip_liveness_oracle = skip_oracle});
  if (!rt) ADD_FAILURE() << "runtime refused";
  return rt.value_or(nullptr);
}

TEST(ResidualRepeatBoundaryHorizon, OracleBodyOverVocabulary) {
  // "[a-z]{0,5000}" within "[a-y]*": the oracle counts single letters, so the horizon is the
  // longest run of letters inside one token.
  const Expr e = Expr::intersect(
      Expr::seq({Expr::u8seq("\""), Expr::repeat(parse_regex("[a-z]", false), 0, 5000), Expr::u8seq("\"")}),
      parse_regex("\"[a-y]*\"", false));
  std::vector<vocab::TokenBytes> pairs;
  for (std::string_view t : {"ab", "\"xyz\"", "q1rstu"}) {
    pairs.emplace_back(static_cast<uint32_t>(pairs.size()), std::vector<uint8_t>(t.begin(), t.end()));
  }
  const auto v = vocab::Vocab::new_(std::move(pairs));
  VocabularyRepeatHorizonCache cache;
  const auto with_oracle = runtime(e, false);
  ASSERT_NE(with_oracle, nullptr);
  EXPECT_EQ(vocabulary_repeat_boundary_horizon(*with_oracle, v, cache), 4u);
  EXPECT_EQ(cache.size(), 1u);
  // Without an oracle there is no body to measure.
  const auto without = runtime(e, true);
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(vocabulary_repeat_boundary_horizon(*without, v, cache), std::nullopt);
}

}  // namespace
}  // namespace zorvane::lexer
