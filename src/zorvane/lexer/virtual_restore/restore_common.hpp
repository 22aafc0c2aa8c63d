// Internal to the restore module: the id space of a rebuilt family, the
// future-metadata check and the texts' set printing, shared by the metadata,
// compiled and rediscovery roads.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/lexer/runtime_repeat_product/binary_repeat_runtime.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/lexer/virtual_ids/virtual_state_ids.hpp"

namespace zorvane::lexer {

// Virtual ids stay below the dynamic-NFA tag bit.
inline constexpr uint64_t kVirtualIdLimit = uint64_t{1} << 31;

// A unit repeat's block of `max` ids fits above `physical` physical states.
inline bool unit_block_fits(uint64_t physical, uint64_t max) {
  return physical >= 1 && physical < kVirtualIdLimit && max <= UINT32_MAX && physical + max <= kVirtualIdLimit;
}

// {terminal} as a set of num_terminals() bits.
inline BitSet terminal_singleton(const Tokenizer& t, uint32_t terminal) {
  BitSet b(t.num_terminals());
  b.set(terminal);
  return b;
}

// "{1, 3}"; "{}" when empty.
inline std::string format_terminal_set(const std::set<uint32_t>& s) {
  return fmt::format("{{{}}}", fmt::join(s, ", "));
}

// The shared allocator and owner table of one rebuilt family.
struct FamilyIds {
  std::shared_ptr<VirtualStateAllocator> allocator;
  std::shared_ptr<VirtualRuntimeStateOwners> owners;
  uint32_t physical = 0;

  VirtualResidualRuntimeParams params(uint32_t index, uint32_t terminal, uint32_t terminal_count,
                                      uint32_t root) const {
    return {.runtime_index = index, .terminal = terminal, .terminal_count = terminal_count,
            .physical_state_count = physical, .root_state = root, .state_allocator = allocator,
            .state_owners = owners};
  }
};

// Roots in the given order; none when the owner table refuses them.
inline std::optional<FamilyIds> new_family_ids_for_roots(uint32_t physical, std::span<const uint32_t> roots) {
  auto owners = VirtualRuntimeStateOwners::new_(physical, roots);
  if (!owners) return std::nullopt;
  return FamilyIds{std::make_shared<VirtualStateAllocator>(physical), std::move(*owners), physical};
}
inline std::optional<FamilyIds> new_family_ids(uint32_t physical,
                                               std::span<const VirtualTokenizerRuntimeMetadata> metadata) {
  std::vector<uint32_t> roots;
  for (const auto& m : metadata) roots.push_back(m.root_state);
  return new_family_ids_for_roots(physical, roots);
}

// The root's stored future set is exactly {terminal} when the component can
// reach acceptance (empty otherwise), and then state 0 can reach it too.
// Otherwise the text "{family} root {r} has inconsistent future metadata" or
// "{family} terminal {t} is missing from reset-state futures".
inline std::optional<std::string> future_metadata_error(const Tokenizer& t, std::string_view family, uint32_t terminal,
                                                        uint32_t root, bool has_future) {
  const BitSet expected = has_future ? terminal_singleton(t, terminal) : BitSet(t.num_terminals());
  if (t.state_futures(root) != expected) {
    return fmt::format("{} root {} has inconsistent future metadata", family, root);
  }
  if (has_future && !t.state_futures(0).contains(terminal)) {
    return fmt::format("{} terminal {} is missing from reset-state futures", family, terminal);
  }
  return std::nullopt;
}

// The repeat-intersection descriptor of a terminal: an intersection of two
// bounded repeats, else one large bounded repeat.
inline std::optional<VirtualBinaryRepeatIntersectionDescriptor> repeat_intersection_descriptor(const Expr& e) {
  if (auto d = virtual_binary_bounded_repeat_intersection_descriptor(e)) return d;
  return virtual_large_bounded_repeat_descriptor(e);
}

// Whether acceptance is reachable from the runtime's start residual.
inline bool intersection_root_has_future(VirtualBinaryRepeatIntersectionRuntime& r) {
  const auto start = r.residual_for_state(r.root_state());
  return start.has_value() && r.residual_has_future(*start);
}

}  // namespace zorvane::lexer
