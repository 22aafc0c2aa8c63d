// The three state-level entry points of the dynamic mask engine: fill the
// body words, OR the engine's tokens into them, or OR only those of a
// candidate list. Each checks two invariants, then calls the kernel driver
// (dynamic_kernel/dynamic_mask_driver.hpp) with the state's constraint,
// parser-state map and generation.
//
// Invariants (InternalInvariant errors, fixed texts):
// - strict-static trap: a constraint whose masks do not come from the
//   dynamic engine, reached with no `PermitStrictStaticDynamic` scope active
//   on the thread while ZORVANE_STRICT_STATIC_TRAP_DYNAMIC is set (any value,
//   read at every call): "ZORVANE_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask
//   fallback '{}' fired on a strict-static path" with the entry's name;
// - a recursive composition cannot be walked by this engine ("unified
//   dynamic walker cannot consume recursive provider coordinates" and its two
//   siblings);
// - a driver error is an invariant break too, since the driver runs without
//   a deadline: "unbounded dynamic mask generation cannot time out: {}" and
//   its two siblings.
// Threads: caller's thread; the engine's caches lock themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "zorvane/error/error.hpp"

namespace zorvane::runtime {

class ConstraintState;
class Constraint;

[[nodiscard]] Result<void> fill_mask_dynamic(const ConstraintState& state, std::span<uint32_t> words);
[[nodiscard]] Result<void> or_mask_dynamic_additions(const ConstraintState& state,
                                                     std::span<uint32_t> words);
[[nodiscard]] Result<void> or_mask_dynamic_candidate_additions(const ConstraintState& state,
                                                               std::span<uint32_t> words,
                                                               std::span<const uint32_t> candidates);

// Per-thread permission for dynamic fallbacks on a strict-static path: the
// counter is raised for the scope's life and lowered after (never below 0).
class PermitStrictStaticDynamic {
 public:
  PermitStrictStaticDynamic();
  ~PermitStrictStaticDynamic();
  PermitStrictStaticDynamic(const PermitStrictStaticDynamic&) = delete;
  PermitStrictStaticDynamic& operator=(const PermitStrictStaticDynamic&) = delete;
};
uint32_t strict_static_permit_dynamic_depth();

// The trap itself: an InternalInvariant error naming `label` when the
// switch is present and no permission scope is active; success otherwise.
// `respect_permission` false tests the switch alone.
[[nodiscard]] Result<void> strict_static_trap(std::string_view label, bool respect_permission = true);

namespace detail {
// Test seam: when set on a thread, the state's dynamic fill calls this in
// place of the engine (the mask fill's own rules stay in force). Tests of the
// fill's buffer, cache and fix-up rules use it to count and script engine
// answers; nothing else sets it.
using DynamicFillHook = std::function<Result<void>(const ConstraintState&, std::span<uint32_t>)>;
void set_dynamic_fill_hook_for_testing(DynamicFillHook hook);
const DynamicFillHook& dynamic_fill_hook();
}  // namespace detail

}  // namespace zorvane::runtime
