// Virtual state ids: how the run-time lexers of one tokenizer number the
// states they create on demand, and how a caller finds the runtime that owns
// a state id.
//
// Id space (u32):
//   0 .. physical_state_count-1     physical states, held in the tokenizer's
//                                   tables; this includes one root state per
//                                   virtual runtime, from which it is entered
//   physical_state_count .. 2^31-1  virtual states, dense, in creation order
//   bit 31 set                      reserved as the tag of dynamic-NFA state
//                                   ids; never handed out here
//
// One `VirtualStateAllocator` per group of runtimes hands ids out upward from
// the physical state count; one `VirtualRuntimeStateOwners` table maps every
// root and every handed-out id to the index of its runtime (its position in
// the tokenizer's list of runtimes of that kind). 0xFFFFFFFF is never a
// runtime index: an entry holding it has no owner.
//
// Invariants: roots are below the physical state count and distinct; an id
// once owned keeps its owner for the life of the table; `virtual_owners` only
// grows (its length is one more than the highest offset ever registered).
//
// Cost: `owner_index` of a physical id takes no lock (one hash lookup, or
// nothing when there are no roots); of a virtual id, one short lock and one
// vector index. Allocation is a lock-free compare-and-swap.
//
// Ownership and threads: both records are shared by reference count between
// the tokenizer, its copies and the runtimes of the group. The root map and
// the physical count are immutable after construction and read without a
// lock; `virtual_owners` is guarded by its own mutex. Lock order: a runtime's
// store lock, then the owner table's lock; the table never calls back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace zorvane::lexer {

// The value of an unowned `virtual_owners` entry.
inline constexpr uint32_t kNoVirtualOwner = 0xFFFFFFFFu;
// The first id with the dynamic-NFA tag bit set.
inline constexpr uint32_t kDynamicNfaStateTag = 0x80000000u;

// The texts with which the two state-creating runtimes abort: the id space is
// used up, or the owner table refused a freshly drawn id.
inline constexpr std::string_view kRepeatStateIdsExhausted =
    "exact virtual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag";
inline constexpr std::string_view kRepeatStateOwnerRefused =
    "virtual repeat state owner index must follow shared allocator";
inline constexpr std::string_view kResidualStateIdsExhausted =
    "exact residual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag";
inline constexpr std::string_view kResidualStateOwnerRefused =
    "residual virtual state owner index must follow shared allocator";

struct VirtualStateAllocator {
  explicit VirtualStateAllocator(uint32_t first) : next(first) {}
  // The next id to hand out; never reset, ids are never returned.
  std::atomic<uint32_t> next;
};

class VirtualRuntimeStateOwners {
 public:
  // Root i of `roots` is the root state of runtime i. Absent when a root is
  // at or above `physical_state_count`, a position does not fit in u32, or a
  // root occurs twice.
  static std::optional<std::shared_ptr<VirtualRuntimeStateOwners>> new_(
      uint32_t physical_state_count, std::span<const uint32_t> roots);

  uint32_t physical_state_count() const { return physical_state_count_; }

  // The index of the runtime that owns `state`; absent for a physical state
  // that is no runtime's root and for an unregistered virtual id.
  std::optional<uint32_t> owner_index(uint32_t state) const;

  // Records `owner` for the virtual id `state`. False for a physical id and
  // for an id owned by another runtime (which keeps its owner); true when the
  // entry was unowned or already held `owner`.
  bool register_virtual(uint32_t state, uint32_t owner);

 private:
  explicit VirtualRuntimeStateOwners(uint32_t physical_state_count)
      : physical_state_count_(physical_state_count) {}

  uint32_t physical_state_count_;
  absl::flat_hash_map<uint32_t, uint32_t> root_owners_;
  mutable std::mutex mutex_;
  // Entry k: the owner of id physical_state_count + k, or kNoVirtualOwner.
  std::vector<uint32_t> virtual_owners_;
};

// The shared id machinery of one family of `count` runtimes installed into a
// tokenizer of `old_count` states: proxy roots old_count .. old_count+count-1,
// physical state count P = old_count + count, an allocator starting at P and
// an owner table giving root i to runtime i.
struct VirtualFamilyIds {
  uint32_t first_root = 0;
  uint32_t physical_state_count = 0;
  std::shared_ptr<VirtualStateAllocator> allocator;
  std::shared_ptr<VirtualRuntimeStateOwners> owners;
};
// Absent when `count` is 0, either number exceeds 2^32-1, or P wraps around
// 32 bits or reaches 2^31 (the dynamic-NFA tag bit).
std::optional<VirtualFamilyIds> new_virtual_family_ids(uint64_t old_count, uint64_t count);

// Creates a new virtual state for runtime `owner`: draws the next id from the
// allocator (compare-and-swap, no lock) and registers it in the owner table.
// Called by a runtime while it holds its own store lock. Unwinds as a broken
// internal invariant with `exhausted_message` when the next id would carry the
// dynamic-NFA tag bit, and with `registration_message` when the table refuses
// the id (allocator and table disagree, or two runtimes claim one id).
uint32_t allocate_virtual_state(VirtualStateAllocator& allocator,
                                VirtualRuntimeStateOwners& owners, uint32_t owner,
                                std::string_view exhausted_message,
                                std::string_view registration_message);

}  // namespace zorvane::lexer
