#include "zorvane/runtime/dynamic_kernel/commit_depth_stepper.hpp"

#include <string_view>

#include "zorvane/runtime/commit/commit.hpp"

namespace zorvane::runtime::dynamic_kernel {

CommitDepthStepper::CommitDepthStepper(const Constraint& constraint, const ParserStateMap& root)
    : constraint_(constraint), buffers_(CommitBuffers::for_mask_only_shadow()) {
  frames_.reserve(16);
  frames_.push_back(root);
}

ParserStateMap& CommitDepthStepper::frame(uint32_t depth) {
  if (depth >= frames_.size()) frames_.resize(static_cast<size_t>(depth) + 1);
  return frames_[depth];
}

std::expected<bool, std::string> CommitDepthStepper::step(uint32_t depth,
                                                          std::span<const uint8_t> label) {
  ParserStateMap& next = frame(depth + 1);  // may grow the frames: index after it
  next = frames_[depth];
  if (next.empty()) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(label.data()), label.size());
  auto r = commit::commit_bytes_impl(constraint_, next, bytes, buffers_);
  if (!r) {
    // A failed byte commit rejects the token (the token commit empties the
    // map); the buffers may hold the failed run's leftovers.
    buffers_.reset_all();
    next.clear();
    return false;
  }
  return !next.empty();
}

void CommitDepthStepper::carry(uint32_t depth) {
  ParserStateMap& next = frame(depth + 1);
  next = frames_[depth];
}

uint64_t CommitDepthStepper::weight(uint32_t depth) const {
  return depth < frames_.size() ? frames_[depth].size() : 1;
}

}  // namespace zorvane::runtime::dynamic_kernel
