#include "zorvane/runtime/state/dynamic_mask_entry.hpp"

#include <string>

#include <fmt/format.h>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_driver.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_switches.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/recursive_layout_queries.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {

namespace {

thread_local uint32_t strict_static_permit_depth = 0;

// The three entries differ only in their names and texts.
struct EntryTexts {
  const char* label;
  const char* recursive;
  const char* timeout;
};

constexpr EntryTexts kFill{"fill_mask_dynamic",
                           "unified dynamic walker cannot consume recursive provider coordinates",
                           "unbounded dynamic mask generation cannot time out"};
constexpr EntryTexts kAdditions{
    "or_mask_dynamic_additions",
    "unified dynamic additions cannot consume recursive provider coordinates",
    "unbounded additive dynamic mask generation cannot time out"};
constexpr EntryTexts kCandidates{
    "or_mask_dynamic_candidate_additions",
    "unified dynamic candidate additions cannot consume recursive provider coordinates",
    "unbounded candidate dynamic mask generation cannot time out"};

Result<void> run_entry(const EntryTexts& texts, const ConstraintState& state,
                       std::span<uint32_t> words, bool additive,
                       std::optional<std::span<const uint32_t>> candidates) {
  const Constraint& constraint = state.constraint();
  if (constraint.runtime_backend != ConstraintRuntimeBackend::Dynamic) {
    Result<void> trap = strict_static_trap(texts.label);
    if (!trap) return trap;
  }
  if (uses_compact_segmented_parser_runtime(constraint)) {
    return std::unexpected(Error::internal_invariant(texts.recursive));
  }
  dynamic_kernel::DynamicMaskRequest request{constraint, state.state_map(), state.generation()};
  Result<void> done = dynamic_kernel::fill_mask_dynamic_impl(request, words, additive, candidates);
  if (!done) {
    // The engine set the kind where it failed; the entry only names itself.
    return std::unexpected(
        Error(done.error().kind(), fmt::format("{}: {}", texts.timeout, done.error().message())));
  }
  return {};
}

}  // namespace

namespace detail {
namespace {
thread_local DynamicFillHook fill_hook;
}
void set_dynamic_fill_hook_for_testing(DynamicFillHook hook) { fill_hook = std::move(hook); }
const DynamicFillHook& dynamic_fill_hook() { return fill_hook; }
}  // namespace detail

PermitStrictStaticDynamic::PermitStrictStaticDynamic() { ++strict_static_permit_depth; }

PermitStrictStaticDynamic::~PermitStrictStaticDynamic() {
  if (strict_static_permit_depth > 0) --strict_static_permit_depth;
}

uint32_t strict_static_permit_dynamic_depth() { return strict_static_permit_depth; }

Result<void> strict_static_trap(std::string_view label, bool respect_permission) {
  if (respect_permission && strict_static_permit_depth > 0) return {};
  if (!dynamic_kernel::strict_static_trap_dynamic()) return {};
  return std::unexpected(Error::internal_invariant(fmt::format(
      "{}: dynamic mask fallback '{}' fired on a strict-static path",
      util::switches::names::strict_static_trap_dynamic, label)));
}

Result<void> fill_mask_dynamic(const ConstraintState& state, std::span<uint32_t> words) {
  return run_entry(kFill, state, words, false, std::nullopt);
}

Result<void> or_mask_dynamic_additions(const ConstraintState& state, std::span<uint32_t> words) {
  return run_entry(kAdditions, state, words, true, std::nullopt);
}

Result<void> or_mask_dynamic_candidate_additions(const ConstraintState& state,
                                                 std::span<uint32_t> words,
                                                 std::span<const uint32_t> candidates) {
  return run_entry(kCandidates, state, words, true, candidates);
}

}  // namespace zorvane::runtime
