// Mask projections: an exact coordinate and its folded component state
// observe the same acceptance and live bytes along every string up to the
// horizon; restores and their refusals; stored records and descriptors.
#include "zorvane/lexer/runtime_residual/mask_projection.hpp"

#include <gtest/gtest.h>

#include <random>

#include <fmt/core.h>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "test_support/finite_mask_component.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kPhysical = 5;
constexpr uint32_t kRoot = 2;

Expr quoted(uint64_t min, uint64_t max, std::string_view pattern) {
  return Expr::intersect(
      Expr::seq({Expr::u8seq("\""),
                 Expr::repeat(Expr::choice({Expr::u8seq("a"), Expr::u8seq("bc")}), min, max),
                 Expr::u8seq("\"")}),
      parse_regex(pattern, false));
}

std::shared_ptr<VirtualResidualRuntime> preserving(const Expr& e) {
  return test_support::preserving_residual_runtime(e, kPhysical, kRoot);
}

using Component = test_support::FiniteMaskComponent;

// From exact states deep inside a giant count, every string of at most
// `horizon` bytes is accepted by the runtime exactly when the component
// accepts it from the projected state.
TEST(VirtualResidualMaskProjection, ExactAndMaskStatesAgreeUpToTheHorizon) {
  const uint64_t horizon = 6;
  for (const Expr& e : {quoted(0, 1000000, ".*bc.*"), quoted(3, 40, "[^a]*(a[^a]*a[^a]*)*"),
                        quoted(2, 12, ".*")}) {
    auto rt = preserving(e);
    auto built = build_finite_mask_projection(rt, horizon, 0);
    ASSERT_TRUE(built);
    Component comp{*built};
    const auto& proj = built->projection;
    std::mt19937 rng(21);
    const std::string alphabet = "\"abc";
    int compared = 0;
    for (int walk = 0; walk < 40; ++walk) {
      // An exact state after a random prefix of the terminal.
      // '"' and then whole codes.
      uint32_t s = *rt->step(kRoot, '"').value();
      const int codes = static_cast<int>(rng() % 40);
      for (int i = 0; i < codes; ++i) {
        const std::string code = rng() % 2 ? "a" : "bc";
        std::optional<uint32_t> n = s;
        for (char ch : code) n = n ? rt->step(*n, ch).value() : std::nullopt;
        if (!n || rt->exact_has_future(*n) != 1) break;
        s = *n;
      }
      auto x = rt->oracle_coordinate(s);
      ASSERT_TRUE(x);
      auto key = proj.local_state_for_coordinate(*x);
      ASSERT_TRUE(key);
      ASSERT_LT(*key, proj.local_to_mask_state->size());
      const uint32_t m0 = (*proj.local_to_mask_state)[*key];
      ASSERT_NE(m0, 0xFFFFFFFFu);
      for (int probe = 0; probe < 30; ++probe) {
        uint32_t es = s, ms = m0;
        for (uint64_t i = 0; i < horizon; ++i) {
          // Mostly bytes that keep the exact state alive.
          std::vector<uint8_t> live;
          for (uint8_t c : alphabet) {
            auto t = rt->step(es, c).value();
            if (t && (rt->accepting_now(*t) == 1 || rt->exact_has_future(*t) == 1)) live.push_back(c);
          }
          const uint8_t b = !live.empty() && rng() % 6 != 0 ? live[rng() % live.size()]
                                                            : alphabet[rng() % alphabet.size()];
          auto en = rt->step(es, b).value();
          auto mn = comp.step(ms, b);
          // A live exact step needs a mask step; a mask step the runtime
          // lacks leads nowhere either.
          const bool exact_live = en && (rt->accepting_now(*en) == 1 || rt->exact_has_future(*en) == 1);
          if (exact_live) { ASSERT_TRUE(mn.has_value()); }
          if (!en || !mn) break;
          EXPECT_EQ(rt->accepting_now(*en) == 1, comp.accepting(*mn));
          ++compared;
          es = *en;
          ms = *mn;
        }
      }
    }
    EXPECT_GT(compared, 1000);  // the walks do reach past the first bytes
    // Records and descriptors.
    VirtualResidualMaskProjectionArtifact artifact{
        .terminal = 1, .state_offset = 0, .local_to_mask_state = *proj.local_to_mask_state,
        .oracle_bytes = *rt->serialized_bounded_code_oracle()};
    std::vector<uint8_t> bytes;
    util::RecordWriter w(bytes);
    artifact.write(w);
    EXPECT_EQ(bytes.size(), 4 + 4 + 8 + 4 * artifact.local_to_mask_state.size() + 8 +
                                artifact.oracle_bytes.size());
    auto read = util::read_record(bytes, [](util::RecordReader& r) {
      return VirtualResidualMaskProjectionArtifact::read(r);
    });
    ASSERT_TRUE(read);
    EXPECT_EQ(read->local_to_mask_state, artifact.local_to_mask_state);
    EXPECT_EQ(proj.observation_descriptor().size(), 80 + 4 * proj.local_to_mask_state->size());
    auto restored = restore_finite_mask_projection(rt, horizon, built->dfa.num_states(), *read);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->mask_max, proj.mask_max);
    EXPECT_EQ(restored->crossed_boundaries, proj.crossed_boundaries);
    EXPECT_EQ(restored->observation_descriptor(), proj.observation_descriptor());
  }
}

TEST(VirtualResidualMaskProjection, FoldingRules) {
  VirtualResidualMaskProjection p;
  p.pattern_states = 2;
  p.body_states = 3;
  p.prefix_len = 1;
  p.suffix_len = 1;
  p.min = 2;
  p.full_max = 100;
  p.crossed_boundaries = 5;
  p.mask_max = 8;
  using Env = BoundedCodeEnvelopeState;
  auto label_of = [&](uint64_t completed) -> std::optional<uint64_t> {
    auto key = p.local_state_for_coordinate({0, Env{Env::Body{completed, 0}}});
    if (!key) return std::nullopt;
    return (*key - 2) / 6;
  };
  EXPECT_EQ(label_of(1), 1u);    // below min
  EXPECT_EQ(label_of(50), 2u);   // middle -> min
  EXPECT_EQ(label_of(94), 2u);   // 6 from the top: still middle
  EXPECT_EQ(label_of(95), 3u);   // within W of max: distance kept
  EXPECT_EQ(label_of(100), 8u);  // max -> mask_max
  EXPECT_EQ(label_of(101), std::nullopt);
  EXPECT_EQ(p.local_state_for_coordinate({2, Env{Env::Done{}}}), std::nullopt);
  EXPECT_EQ(p.local_state_for_coordinate({0, Env{Env::Suffix{0}}}), std::nullopt);
}

TEST(VirtualResidualMaskProjection, RestoreRefusals) {
  const Expr e = quoted(0, 1000000, ".*bc.*");
  auto rt = preserving(e);
  auto built = *build_finite_mask_projection(rt, 6, 0);
  const uint32_t width = static_cast<uint32_t>(built.dfa.num_states());
  const VirtualResidualMaskProjectionArtifact good{
      .terminal = 1, .local_to_mask_state = *built.projection.local_to_mask_state};
  auto bad_terminal = good;
  bad_terminal.terminal = 0;
  EXPECT_EQ(restore_finite_mask_projection(rt, 6, width, bad_terminal).error(),
            "virtual residual projection terminal mismatch: artifact=0 runtime=1");
  auto short_map = good;
  short_map.local_to_mask_state.pop_back();
  auto r = restore_finite_mask_projection(rt, 6, width, short_map);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("virtual residual projection map has ")) << r.error();
  auto wide = good;
  wide.local_to_mask_state[0] = width;
  EXPECT_EQ(restore_finite_mask_projection(rt, 6, width, wide).error(),
            fmt::format("virtual residual projection references state outside component width {}",
                        width));
  auto residual_mode = VirtualResidualRuntime::new_impl(
      e, {.terminal = 1, .terminal_count = 3, .physical_state_count = kPhysical, .root_state = kRoot,
          .state_allocator = std::make_shared<VirtualStateAllocator>(kPhysical),
          .state_owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot})});
  EXPECT_EQ(restore_finite_mask_projection(*residual_mode, 6, width, good).error(),
            "virtual residual projection requires coordinate-preserving residual runtime");

  // Compiled artifacts carry their folding.
  auto compiled = good;
  compiled.compiled_mask_max = built.projection.mask_max;
  compiled.compiled_crossed_boundaries = built.projection.crossed_boundaries;
  EXPECT_TRUE(restore_compiled_finite_mask_projection(rt, width, compiled));
  auto inconsistent = compiled;
  inconsistent.compiled_mask_max += 1;
  EXPECT_EQ(restore_compiled_finite_mask_projection(rt, width, inconsistent).error(),
            "compiled virtual residual projection stencil is inconsistent");
  // A validated width skips the entry scan.
  auto validated = compiled;
  validated.local_to_mask_state[0] = width;
  EXPECT_FALSE(restore_compiled_finite_mask_projection(rt, width, validated));
  validated.validated_component_width = width;
  EXPECT_TRUE(restore_compiled_finite_mask_projection(rt, width, validated));

  // Equivalent runtimes share the projection; others do not.
  EXPECT_TRUE(built.projection.clone_for_equivalent_runtime(preserving(e)));
  EXPECT_FALSE(built.projection.clone_for_equivalent_runtime(preserving(quoted(0, 999999, ".*bc.*"))));
}

TEST(VirtualResidualMaskProjection, CompactWindowSwitch) {
  const Expr e = quoted(0, 1000000, ".*bc.*");
  std::optional<uint64_t> default_window;
  for (const char* value : {"1", " on ", "yes", "true", "TRUE", "0", ""}) {
    test_support::ScopedEnv env("ZORVANE_DISABLE_COMPACT_FINITE_FUTURE_WITNESS", value);
    auto built = build_finite_mask_projection(preserving(e), 6, 0);
    ASSERT_TRUE(built);
    const bool disabled = std::string_view(value) != "TRUE" && std::string_view(value) != "0" &&
                          std::string_view(value) != "";
    if (disabled) {
      default_window = built->projection.crossed_boundaries;
    } else {
      ASSERT_TRUE(default_window);
      EXPECT_LE(built->projection.crossed_boundaries, *default_window) << value;
    }
  }
}

}  // namespace
}  // namespace zorvane::lexer
