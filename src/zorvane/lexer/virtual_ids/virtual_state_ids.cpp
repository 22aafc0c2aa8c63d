#include "zorvane/lexer/virtual_ids/virtual_state_ids.hpp"

#include <string>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::lexer {

std::optional<std::shared_ptr<VirtualRuntimeStateOwners>> VirtualRuntimeStateOwners::new_(
    uint32_t physical_state_count, std::span<const uint32_t> roots) {
  std::shared_ptr<VirtualRuntimeStateOwners> table(
      new VirtualRuntimeStateOwners(physical_state_count));
  table->root_owners_.reserve(roots.size());
  for (size_t i = 0; i < roots.size(); ++i) {
    uint32_t root = roots[i];
    if (root >= physical_state_count || i > 0xFFFFFFFFull) return std::nullopt;
    if (!table->root_owners_.emplace(root, static_cast<uint32_t>(i)).second) return std::nullopt;
  }
  return table;
}

std::optional<uint32_t> VirtualRuntimeStateOwners::owner_index(uint32_t state) const {
  if (state >= physical_state_count_) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t k = state - physical_state_count_;
    if (k < virtual_owners_.size() && virtual_owners_[k] != kNoVirtualOwner) {
      return virtual_owners_[k];
    }
    return std::nullopt;
  }
  if (root_owners_.empty()) return std::nullopt;
  auto it = root_owners_.find(state);
  if (it == root_owners_.end() || it->second == kNoVirtualOwner) return std::nullopt;
  return it->second;
}

bool VirtualRuntimeStateOwners::register_virtual(uint32_t state, uint32_t owner) {
  if (state < physical_state_count_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  size_t k = state - physical_state_count_;
  if (k >= virtual_owners_.size()) virtual_owners_.resize(k + 1, kNoVirtualOwner);
  uint32_t& entry = virtual_owners_[k];
  if (entry != kNoVirtualOwner && entry != owner) return false;
  entry = owner;
  return true;
}

std::optional<VirtualFamilyIds> new_virtual_family_ids(uint64_t old_count, uint64_t count) {
  constexpr uint64_t kU32 = 0xFFFFFFFFull;
  if (count == 0 || old_count > kU32 || count > kU32) return std::nullopt;
  const uint64_t physical = old_count + count;
  if (physical > kU32 || physical >= kDynamicNfaStateTag) return std::nullopt;
  std::vector<uint32_t> roots(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) roots[static_cast<size_t>(i)] = static_cast<uint32_t>(old_count + i);
  auto owners = VirtualRuntimeStateOwners::new_(static_cast<uint32_t>(physical), roots);
  if (!owners) return std::nullopt;
  VirtualFamilyIds ids;
  ids.first_root = static_cast<uint32_t>(old_count);
  ids.physical_state_count = static_cast<uint32_t>(physical);
  ids.allocator = std::make_shared<VirtualStateAllocator>(static_cast<uint32_t>(physical));
  ids.owners = std::move(*owners);
  return ids;
}

uint32_t allocate_virtual_state(VirtualStateAllocator& allocator,
                                VirtualRuntimeStateOwners& owners, uint32_t owner,
                                std::string_view exhausted_message,
                                std::string_view registration_message) {
  uint32_t v = allocator.next.load(std::memory_order_relaxed);
  for (;;) {
    if ((v & kDynamicNfaStateTag) != 0) {
      invariant::fail_internal_invariant(std::string(exhausted_message));
    }
    // On failure `v` is reloaded with the value another thread stored.
    if (allocator.next.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) break;
  }
  if (!owners.register_virtual(v, owner)) {
    invariant::fail_internal_invariant(std::string(registration_message));
  }
  return v;
}

}  // namespace zorvane::lexer
