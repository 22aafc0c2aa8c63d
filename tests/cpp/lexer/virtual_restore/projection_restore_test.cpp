// Residual mask projections restored from their stored artifacts against a
// loaded tokenizer: round trip through the record form, and the refusals.
#include <gtest/gtest.h>

#include "restore_test_support.hpp"
#include "test_support/finite_mask_component.hpp"
#include "zorvane/lexer/virtual_restore/virtual_coordinate_queries.hpp"
#include "zorvane/lexer/virtual_restore/virtual_restore.hpp"

namespace zorvane::lexer {
namespace {

using namespace testing;

constexpr uint64_t kHorizon = 6;

Tokenizer preserving_residual() {
  Tokenizer t = Tokenizer::from_parts(literal_ab(), 2, nullptr);
  const std::pair<Expr, uint32_t> c(giant_expr(Family::Residual), 1);
  EXPECT_TRUE(install_virtual_residual_components_preserving_oracle_coordinates(t, std::span(&c, 1)));
  return t;
}

std::shared_ptr<VirtualResidualRuntime> runtime_of(const Tokenizer& t) {
  return std::const_pointer_cast<VirtualResidualRuntime>(
      std::dynamic_pointer_cast<const VirtualResidualRuntime>(t.virtual_residuals().at(0)));
}

// A finite tokenizer of `states` states over the source's terminals.
Tokenizer finite(uint32_t states, uint32_t terminals = 2) {
  DFA d = DFA::new_(states);
  d.ensure_group_capacity(terminals);
  return Tokenizer::from_parts(std::move(d), terminals, nullptr);
}

struct Saved {
  FiniteMaskProjectionBuild built;
  VirtualResidualMaskProjectionArtifact artifact;
  Tokenizer mask;
};

Saved save(const Tokenizer& source) {
  const uint32_t offset = source.num_states();
  auto built = build_finite_mask_projection(runtime_of(source), kHorizon, offset);
  EXPECT_TRUE(built.has_value());
  VirtualResidualMaskProjectionArtifact a{.terminal = 1, .state_offset = offset,
                                          .local_to_mask_state = *built->projection.local_to_mask_state,
                                          .oracle_bytes = runtime_of(source)->serialized_bounded_code_oracle().value()};
  // Through the record form.
  std::vector<uint8_t> bytes;
  util::RecordWriter w(bytes);
  a.write(w);
  auto read = util::read_record(bytes,
      [](util::RecordReader& r) { return VirtualResidualMaskProjectionArtifact::read(r); });
  EXPECT_TRUE(read.has_value());
  const auto width = static_cast<uint32_t>(built->dfa.num_states());
  return {std::move(*built), std::move(*read), finite(offset + width)};
}

// A loaded copy of `source` whose runtime is rebuilt from the saved oracle.
Tokenizer restored_from(const Tokenizer& source, const Saved& saved) {
  Tokenizer loaded = loaded_copy(source);
  EXPECT_EQ(error_of(restore_terminal_exprs_with_precompiled_static_residual_oracles(
                loaded, exprs_for(Family::Residual), source.virtual_runtime_metadata(),
                std::span(&saved.artifact, 1))),
            "ok");
  return loaded;
}

// Coordinates reached by walking quoted letter runs fold to the same mask
// state under both projections.
void expect_same_folding(const Tokenizer& t, const VirtualResidualMaskProjection& a,
                         const VirtualResidualMaskProjection& b) {
  const uint32_t zero = 0;
  StateIdList s = t.epsilon_closure_states(std::span(&zero, 1));
  s = t.step_all(s, '"');
  for (int i = 0; i < 40 && !s.empty(); ++i) {
    const auto x = runtime_of(t)->oracle_coordinate(s.back());
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(a.local_state_for_coordinate(*x), b.local_state_for_coordinate(*x)) << i;
    s = t.step_all(s, static_cast<uint8_t>('a' + i % 3));
  }
}

TEST(ResidualProjectionRestore, RoundTrip) {
  const Tokenizer source = preserving_residual();
  auto saved = save(source);
  Tokenizer loaded = restored_from(source, saved);
  auto restored = restore_virtual_residual_mask_projections(loaded, kHorizon, saved.mask, {saved.artifact});
  ASSERT_TRUE(restored.has_value()) << restored.error();
  ASSERT_EQ(restored->size(), 1u);
  EXPECT_EQ((*restored)[0].observation_descriptor(), saved.built.projection.observation_descriptor());
  expect_same_folding(loaded, saved.built.projection, (*restored)[0]);

  auto compiled_artifact = saved.artifact;
  compiled_artifact.compiled_mask_max = saved.built.projection.mask_max;
  compiled_artifact.compiled_crossed_boundaries = saved.built.projection.crossed_boundaries;
  auto compiled = restore_compiled_virtual_residual_mask_projections(loaded, saved.mask, {compiled_artifact});
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  EXPECT_EQ((*compiled)[0].observation_descriptor(), saved.built.projection.observation_descriptor());

  // No runtimes and no artifacts: nothing to restore.
  EXPECT_TRUE(restore_virtual_residual_mask_projections(finite(3), kHorizon, finite(3), {}).value().empty());
}

using Component = test_support::FiniteMaskComponent;

// Every string of at most `depth` bytes over `alphabet` is accepted from the
// exact state exactly when it is accepted from the mask state.
void expect_agree(const Tokenizer& t, const Component& comp, std::optional<uint32_t> exact,
                  std::optional<uint32_t> mask, uint64_t depth, std::string& path) {
  const bool exact_accepts = exact && t.state_finalizers(*exact).contains(1);
  const bool mask_accepts = mask && comp.accepting(*mask);
  ASSERT_EQ(exact_accepts, mask_accepts) << "after \"" << path << "\"";
  if (depth == 0 || (!exact && !mask)) return;
  for (const char c : std::string_view("\"ayz")) {
    path.push_back(c);
    const auto e = exact ? t.step(*exact, static_cast<uint8_t>(c)) : std::nullopt;
    const auto m = mask ? comp.step(*mask, static_cast<uint8_t>(c)) : std::nullopt;
    expect_agree(t, comp, e, m, depth - 1, path);
    path.pop_back();
  }
}

// After the restore, an exact state deep inside the giant and its mask state
// under the restored projection agree on every string up to the horizon.
TEST(ResidualProjectionRestore, ExactAndRestoredMaskStatesAgreeUpToTheHorizon) {
  const Tokenizer source = preserving_residual();
  auto saved = save(source);
  Tokenizer loaded = restored_from(source, saved);
  auto restored = restore_virtual_residual_mask_projections(loaded, kHorizon, saved.mask, {saved.artifact});
  ASSERT_TRUE(restored.has_value()) << restored.error();
  const auto& projection = (*restored)[0];
  const Component comp{saved.built};
  const uint32_t root = loaded.virtual_residuals()[0]->root_state();
  for (const size_t letters : {size_t{0}, size_t{1}, size_t{7}, size_t{4990}, size_t{4996}, size_t{5000}}) {
    std::optional<uint32_t> s = loaded.step(root, '"');
    for (size_t i = 0; i < letters && s; ++i) s = loaded.step(*s, 'a');
    ASSERT_TRUE(s.has_value()) << letters;
    const auto x = runtime_of(loaded)->oracle_coordinate(*s);
    ASSERT_TRUE(x.has_value());
    const auto key = projection.local_state_for_coordinate(*x);
    ASSERT_TRUE(key.has_value()) << letters;
    const uint32_t m0 = projection.local_to_mask_state->at(*key);
    std::string path;
    expect_agree(loaded, comp, s, m0, kHorizon, path);
  }
}

TEST(ResidualProjectionRestore, Refusals) {
  const Tokenizer source = preserving_residual();
  auto saved = save(source);
  const uint32_t states = saved.mask.num_states();
  auto plain = [&](const Tokenizer& mask, std::vector<VirtualResidualMaskProjectionArtifact> artifacts) {
    auto r = restore_virtual_residual_mask_projections(source, kHorizon, mask, std::move(artifacts));
    return r ? std::string("ok") : r.error();
  };
  auto compiled = [&](const Tokenizer& mask, std::vector<VirtualResidualMaskProjectionArtifact> artifacts) {
    auto r = restore_compiled_virtual_residual_mask_projections(source, mask, std::move(artifacts));
    return r ? std::string("ok") : r.error();
  };
  const auto a = saved.artifact;
  auto at = [&](uint32_t offset) {
    auto b = a;
    b.state_offset = offset;
    return b;
  };
  EXPECT_EQ(plain(saved.mask, {a, a}), "virtual residual projection count mismatch: artifact=2 runtime=1");
  EXPECT_EQ(compiled(saved.mask, {}), "compiled virtual residual projection count mismatch: artifact=0 runtime=1");
  EXPECT_EQ(plain(finite(states, 3), {a}), "virtual residual mask tokenizer terminal mismatch: mask=3 source=2");
  EXPECT_EQ(compiled(finite(states, 3), {a}), "compiled virtual residual mask tokenizer is incompatible");
  EXPECT_EQ(plain(installed(Family::Unit), {a}), "serialized virtual residual mask tokenizer must be finite");
  EXPECT_EQ(compiled(installed(Family::Unit), {a}), "compiled virtual residual mask tokenizer is incompatible");
  // The last offset must lie below the mask tokenizer's state count.
  EXPECT_EQ(plain(saved.mask, {at(states)}), "virtual residual projection offsets are invalid");
  EXPECT_EQ(compiled(saved.mask, {at(states)}), "compiled virtual residual projection offsets are invalid");
  // A component too narrow for the stored map: the runtime's own refusal.
  EXPECT_TRUE(plain(saved.mask, {at(states - 1)}).starts_with("virtual residual projection references state outside"));
}

}  // namespace
}  // namespace zorvane::lexer
