#include "zorvane/runtime/commit/commit_buffers.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zorvane/runtime/commit/commit_work.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {

CommitBuffers::CommitBuffers() : work_(std::make_unique<commit::CommitWork>()) {}
CommitBuffers::~CommitBuffers() = default;
CommitBuffers::CommitBuffers(CommitBuffers&&) noexcept = default;
CommitBuffers& CommitBuffers::operator=(CommitBuffers&&) noexcept = default;

CommitBuffers CommitBuffers::with_flat_frontier_preallocation(size_t flat_frontier_entries) {
  CommitBuffers b;
  b.admission_cache_.reserve(kAdmissionCacheEntries);
  b.mask_eq_cache_.reserve(kMaskEqCacheEntries);
  b.work_->state_ids_a.reserve(64);
  b.work_->state_ids_b.reserve(64);
  b.work_->exec_scratch_a = commit::ReusableTokenizerExecScratch::with_capacity(512);
  b.work_->exec_scratch_b = commit::ReusableTokenizerExecScratch::with_capacity(512);
  b.flat_frontier_reservation_ = flat_frontier_entries;
  return b;
}

CommitBuffers CommitBuffers::for_mask_only_shadow() {
  CommitBuffers b;
  b.flat_frontier_reservation_ = 0;
  return b;
}

void CommitBuffers::clear_all() { work_->clear(); }

void CommitBuffers::reset_all() {
  clear_all();
  // Last first, as the entries were created.
  while (!admission_cache_.empty()) admission_cache_.pop_back();
  while (!mask_eq_cache_.empty()) mask_eq_cache_.pop_back();
}

void CommitBuffers::push_mask_eq_entry(ParserRelativeMaskEqCacheEntry entry) {
  if (mask_eq_cache_.size() >= kMaskEqCacheEntries) mask_eq_cache_.erase(mask_eq_cache_.begin());
  mask_eq_cache_.push_back(std::move(entry));
}

bool lazy_mask_commit_scratch_enabled() {
  static const bool enabled = [] {
    const auto v = util::switches::lazy_mask_commit_scratch();
    if (!v) return true;
    return *v == "1" || *v == "true";
  }();
  return enabled;
}

size_t MaskScratch::body_mask_words(const Constraint& constraint) {
  std::optional<uint32_t> m = constraint.body_max_original_token_id();
  return m ? static_cast<size_t>(*m) / 32 + 1 : 0;
}

MaskScratch MaskScratch::for_constraint(const Constraint& constraint) {
  const size_t w = constraint.static_road().internal_token_dense_words;
  const size_t b = body_mask_words(constraint);
  MaskScratch s;
  s.internal_dense_acc_a.reserve(w);
  s.internal_dense_acc_b.reserve(w);
  s.vocab_mask_words.reserve(b);
  s.internal_dense_set_a.assign(w, 0);
  s.internal_dense_set_b.assign(w, 0);
  return s;
}

}  // namespace zorvane::runtime
