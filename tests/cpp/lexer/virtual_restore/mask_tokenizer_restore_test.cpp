// The whole saved road of a residual family's mask tokenizer: build it with
// its projections, store them as artifacts, load the tokenizer (runtimes
// rebuilt from the stored oracles), restore the projections against the
// saved mask tokenizer, and check that every exact state and its mask state
// accept the same strings up to the horizon.
#include <gtest/gtest.h>

#include "restore_test_support.hpp"

namespace zorvane::lexer {
namespace {

using namespace testing;

constexpr uint64_t kHorizon = 5;

// Terminal 0 "ab"; terminals 1 and 2 giant quoted runs of two languages.
std::vector<Expr> three_exprs() {
  const Expr with_b = Expr::intersect(
      Expr::seq({Expr::u8seq("\""), Expr::repeat(parse_regex("[a-z]", false), 0, 6000), Expr::u8seq("\"")}),
      parse_regex("\"[a-y]*b[a-y]*\"", false));
  return {Expr::u8seq("ab"), residual_expr(5000), with_b};
}

Tokenizer source_family() {
  Tokenizer t = Tokenizer::from_parts(literal_ab(3), 3, nullptr);
  const auto exprs = three_exprs();
  const std::vector<std::pair<Expr, uint32_t>> components = {{exprs[1], 1}, {exprs[2], 2}};
  EXPECT_TRUE(install_virtual_residual_components_preserving_oracle_coordinates(t, components));
  return t;
}

// Acceptance of `terminal` after every string of at most `depth` bytes over
// a small alphabet, from an exact state and from its mask state.
void expect_agree(const Tokenizer& exact, const Tokenizer& mask, uint32_t terminal, std::optional<uint32_t> e,
                  std::optional<uint32_t> m, uint64_t depth, std::string& path) {
  const bool exact_accepts = e && exact.state_finalizers(*e).contains(terminal);
  const bool mask_accepts = m && mask.state_finalizers(*m).contains(terminal);
  ASSERT_EQ(exact_accepts, mask_accepts) << "terminal " << terminal << " after \"" << path << "\"";
  if (depth == 0 || (!e && !m)) return;
  for (const char c : std::string_view("\"abz")) {
    path.push_back(c);
    expect_agree(exact, mask, terminal, e ? exact.step(*e, static_cast<uint8_t>(c)) : std::nullopt,
                 m ? mask.step(*m, static_cast<uint8_t>(c)) : std::nullopt, depth - 1, path);
    path.pop_back();
  }
}

TEST(ResidualMaskTokenizerRestore, ExactAndMaskStatesAgreeAfterTheRoundTrip) {
  const Tokenizer source = source_family();
  auto built = virtual_residuals_mask_tokenizer(source, kHorizon);
  ASSERT_TRUE(built.has_value());
  const Tokenizer& mask = built->first;
  std::vector<VirtualResidualMaskProjectionArtifact> artifacts;
  for (size_t i = 0; i < built->second.size(); ++i) {
    const auto& p = built->second[i];
    const auto& runtime = dynamic_cast<const VirtualResidualRuntime&>(*source.virtual_residuals()[i]);
    artifacts.push_back({.terminal = runtime.terminal(), .state_offset = p.state_offset,
                         .local_to_mask_state = *p.local_to_mask_state,
                         .oracle_bytes = runtime.serialized_bounded_code_oracle().value()});
  }
  Tokenizer loaded = loaded_copy(source);
  ASSERT_EQ(error_of(restore_terminal_exprs_with_precompiled_static_residual_oracles(
                loaded, three_exprs(), source.virtual_runtime_metadata(), artifacts)),
            "ok");
  auto restored = restore_virtual_residual_mask_projections(loaded, kHorizon, mask, artifacts);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  ASSERT_EQ(restored->size(), 2u);

  for (const uint32_t terminal : {1u, 2u}) {
    const uint32_t root = loaded.virtual_residuals()[terminal - 1]->root_state();
    for (const size_t letters : {size_t{0}, size_t{3}, size_t{4997}, size_t{5000}}) {
      std::optional<uint32_t> s = loaded.step(root, '"');
      for (size_t i = 0; i < letters && s; ++i) s = loaded.step(*s, i == 1 ? 'b' : 'a');
      if (!s) continue;  // past the bound of the smaller giant
      const auto m = residual_mask_state(*restored, *s);
      ASSERT_TRUE(m.has_value()) << terminal << " " << letters;
      std::string path;
      expect_agree(loaded, mask, terminal, s, m, kHorizon, path);
    }
  }
}

}  // namespace
}  // namespace zorvane::lexer
