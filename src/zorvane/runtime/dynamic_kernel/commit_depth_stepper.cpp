#include "zorvane/runtime/dynamic_kernel/commit_depth_stepper.hpp"

#include <string_view>

#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::runtime::dynamic_kernel {

CommitDepthStepper::CommitDepthStepper(const Constraint& constraint, const ParserStateMap& root)
    : constraint_(constraint),
      buffers_(CommitBuffers::for_mask_only_shadow()),
      confirm_endpoints_(constraint.ignore_terminal.has_value()) {
  frames_.reserve(16);
  frames_.push_back(root);
  path_ends_.push_back(0);
}

void CommitDepthStepper::set_path_end(uint32_t depth, size_t end) {
  if (depth >= path_ends_.size()) path_ends_.resize(static_cast<size_t>(depth) + 1, 0);
  path_ends_[depth] = end;
}

ParserStateMap& CommitDepthStepper::frame(uint32_t depth) {
  if (depth >= frames_.size()) frames_.resize(static_cast<size_t>(depth) + 1);
  return frames_[depth];
}

Result<bool> CommitDepthStepper::step(uint32_t depth,
                                      std::span<const uint8_t> label) {
  ParserStateMap& next = frame(depth + 1);  // may grow the frames: index after it
  next = frames_[depth];
  if (confirm_endpoints_) {
    path_.resize(path_ends_.at(depth));
    path_.insert(path_.end(), label.begin(), label.end());
    set_path_end(depth + 1, path_.size());
  }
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
  if (confirm_endpoints_) set_path_end(depth + 1, path_ends_.at(depth));
}

bool CommitDepthStepper::endpoint_allowed(uint32_t depth) {
  if (!confirm_endpoints_ || depth <= 1) return true;  // one edge is one whole commit
  ParserStateMap whole = frames_[0];
  const size_t end = path_ends_.at(depth);
  const std::string_view bytes(reinterpret_cast<const char*>(path_.data()), end);
  if (!commit::commit_bytes_impl(constraint_, whole, bytes, buffers_)) {
    buffers_.reset_all();
    return false;
  }
  return !whole.empty();
}

uint64_t CommitDepthStepper::weight(uint32_t depth) const {
  return depth < frames_.size() ? frames_[depth].size() : 1;
}

}  // namespace zorvane::runtime::dynamic_kernel
