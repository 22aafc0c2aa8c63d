// Restoring the residual runtimes' mask projections from their stored
// artifacts against the finite mask tokenizer saved with them.
#include <fmt/format.h>

#include "zorvane/lexer/virtual_restore/virtual_restore.hpp"

namespace zorvane::lexer {

namespace {

struct ProjectionTexts {
  const char* offsets;
  const char* empty;
};

// Checks shared by both restorers; the component width of artifact i, or
// the text of the first failed check.
std::expected<std::vector<uint32_t>, std::string> component_widths(
    const Tokenizer& mask_tokenizer, std::span<const VirtualResidualMaskProjectionArtifact> artifacts,
    const ProjectionTexts& texts) {
  for (size_t i = 0; i + 1 < artifacts.size(); ++i) {
    if (artifacts[i].state_offset >= artifacts[i + 1].state_offset) return std::unexpected(texts.offsets);
  }
  const uint32_t physical = mask_tokenizer.num_states();
  if (!artifacts.empty() && artifacts.back().state_offset >= physical) return std::unexpected(texts.offsets);
  std::vector<uint32_t> widths;
  for (size_t i = 0; i < artifacts.size(); ++i) {
    const uint32_t end = i + 1 < artifacts.size() ? artifacts[i + 1].state_offset : physical;
    // Strictly increasing offsets below the state count make every width
    // positive; the check stays for the texts' sake.
    if (end <= artifacts[i].state_offset) return std::unexpected(texts.empty);
    widths.push_back(end - artifacts[i].state_offset);
  }
  return widths;
}

std::shared_ptr<VirtualResidualRuntime> residual_runtime(const std::shared_ptr<const VirtualResidualLexer>& r) {
  return std::const_pointer_cast<VirtualResidualRuntime>(std::dynamic_pointer_cast<const VirtualResidualRuntime>(r));
}

using Projections = std::expected<std::vector<VirtualResidualMaskProjection>, std::string>;

// The offset checks, then each runtime restores its own projection with
// `restore_one(runtime, width, artifact)`.
template <class RestoreOne>
Projections restore_each(const Tokenizer& t, const Tokenizer& mask_tokenizer,
                         std::vector<VirtualResidualMaskProjectionArtifact> artifacts, const ProjectionTexts& texts,
                         RestoreOne restore_one) {
  const auto widths = component_widths(mask_tokenizer, artifacts, texts);
  if (!widths) return std::unexpected(widths.error());
  std::vector<VirtualResidualMaskProjection> out;
  for (size_t i = 0; i < artifacts.size(); ++i) {
    // Every residual runtime is a VirtualResidualRuntime; a null here would
    // be a foreign implementation of the tokenizer's residual interface.
    auto runtime = residual_runtime(t.virtual_residuals()[i]);
    if (!runtime) return std::unexpected("virtual residual projection runtime is not a residual runtime");
    auto p = restore_one(runtime, (*widths)[i], std::move(artifacts[i]));
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

std::expected<std::vector<VirtualResidualMaskProjection>, std::string> restore_virtual_residual_mask_projections(
    const Tokenizer& t, uint64_t horizon, const Tokenizer& mask_tokenizer,
    std::vector<VirtualResidualMaskProjectionArtifact> artifacts) {
  const auto& runtimes = t.virtual_residuals();
  if (artifacts.size() != runtimes.size()) {
    return std::unexpected(fmt::format("virtual residual projection count mismatch: artifact={} runtime={}",
                                       artifacts.size(), runtimes.size()));
  }
  if (mask_tokenizer.num_terminals() != t.num_terminals()) {
    return std::unexpected(fmt::format("virtual residual mask tokenizer terminal mismatch: mask={} source={}",
                                       mask_tokenizer.num_terminals(), t.num_terminals()));
  }
  if (mask_tokenizer.has_virtual_runtimes()) {
    return std::unexpected("serialized virtual residual mask tokenizer must be finite");
  }
  return restore_each(t, mask_tokenizer, std::move(artifacts),
                      {"virtual residual projection offsets are invalid",
                       "virtual residual projection component is empty"},
                      [horizon](const auto& runtime, uint32_t width, VirtualResidualMaskProjectionArtifact a) {
                        return restore_finite_mask_projection(runtime, horizon, width, std::move(a));
                      });
}

std::expected<std::vector<VirtualResidualMaskProjection>, std::string>
restore_compiled_virtual_residual_mask_projections(const Tokenizer& t, const Tokenizer& mask_tokenizer,
                                                   std::vector<VirtualResidualMaskProjectionArtifact> artifacts) {
  const auto& runtimes = t.virtual_residuals();
  if (artifacts.size() != runtimes.size()) {
    return std::unexpected(fmt::format("compiled virtual residual projection count mismatch: artifact={} runtime={}",
                                       artifacts.size(), runtimes.size()));
  }
  if (mask_tokenizer.num_terminals() != t.num_terminals() || mask_tokenizer.has_virtual_runtimes()) {
    return std::unexpected("compiled virtual residual mask tokenizer is incompatible");
  }
  return restore_each(t, mask_tokenizer, std::move(artifacts),
                      {"compiled virtual residual projection offsets are invalid",
                       "compiled virtual residual projection component is empty"},
                      [](const auto& runtime, uint32_t width, VirtualResidualMaskProjectionArtifact a) {
                        return restore_compiled_finite_mask_projection(runtime, width, std::move(a));
                      });
}

}  // namespace zorvane::lexer
