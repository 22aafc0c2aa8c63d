// The full-walk router: the one place where a mask request (a state map and
// the vocabulary trie) is handed to a walk kernel.
//
// Route selection looks at the shape of the lexer (whether it has epsilon
// transitions), the vocabulary's flat transition layout, the trie's deepest
// walk edge and whether there is anything to walk:
//   no root                       -> special tokens only;
//   epsilon lexer with scalar deterministic dispatch, depth < 255
//                                 -> scalar dispatch (which may decline);
//   Flat16/Flat32, no epsilon     -> dense kernel (depth < 255) or the flat
//                                    configuration instance (depth >= 255);
//   anything else                 -> configuration kernel.
// Every kernel must give the same mask bit for bit. The scalar dispatch is
// served by the dense kernel (runtime/dynamic_mask/full_walk_dense), which
// may decline; the configuration kernel then walks. The flat-table kernels
// are not part of this build: every flat route is served by the
// configuration kernel. ZORVANE_FORCE_FULL_WALK_KERNEL (read per call)
// forces one kernel on every route: "configuration", or "dense" (tried on
// any route whose trie is shallow enough, still falling back when declined).
//
// The configuration kernel walks the trie once for all roots: every pair of
// the state map becomes root branches (its stacks split by their exclusion
// sets, the exclusions carried as longest-match memories), so guarded roots
// need no separate per-root walks. After the walk, tokens with empty bytes
// are asked of the commit engine, then special-token bits are set.
//
// Outcome: an error text, or handled (the output holds the finished mask).
// Threads: caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorvane/error/error.hpp"

namespace zorvane::runtime {
class Constraint;
class ParserStateMap;
class DynamicMaskVocab;
}  // namespace zorvane::runtime

namespace zorvane::runtime::dynamic_kernel {

enum class FullWalkRoute : uint8_t {
  kNoRoots,
  kScalarDispatch,
  kDenseFlat16,
  kFlatConfig16,
  kDenseFlat32,
  kFlatConfig32,
  kConfiguration,
};
const char* full_walk_route_name(FullWalkRoute route);

// Layout tags of the vocabulary's full-walk transitions.
inline constexpr uint8_t kLayoutFlat16 = 2;
inline constexpr uint8_t kLayoutFlat32 = 3;

struct FullWalkRouteShape {
  size_t roots = 0;
  bool scalar = true;                    // the lexer has no epsilon transitions
  bool scalar_dispatch_available = false;  // tokenizer has scalar deterministic dispatch
  bool scalar_dispatch_disabled = false;   // ZORVANE_DISABLE_SCALAR_DISPATCH_FULL_WALK
  uint8_t layout = 0;                    // 2 Flat16, 3 Flat32, anything else absent
  uint32_t max_walk_depth = 0;           // deepest walk edge of the trie
};

// The first route the shape asks for (the scalar dispatch is tried first and
// falls through to the table dispatch when it declines).
FullWalkRoute select_full_walk_route(const FullWalkRouteShape& shape);
// The table dispatch after a declined (or skipped) scalar dispatch.
FullWalkRoute table_dispatch_route(const FullWalkRouteShape& shape);
// The kernel that serves a route in this build.
FullWalkRoute serving_route(FullWalkRoute route);

// The reading of ZORVANE_FORCE_FULL_WALK_KERNEL: exactly "configuration" or
// "dense" force that kernel; unset or anything else leaves the route's.
enum class FullWalkKernelChoice : uint8_t { kByRoute, kConfiguration, kDense };
FullWalkKernelChoice full_walk_kernel_choice_from(std::optional<std::string_view> value);
FullWalkKernelChoice full_walk_kernel_choice();

// How the configuration kernel steps the trie: over lexer configurations
// (the walk's own transition table and parser cache), or by committing each
// edge's bytes with the commit engine (the reference: exact by construction,
// also the road for shapes the configuration stepper declines).
enum class FullWalkStepping : uint8_t { kConfigurations, kCommitReference };

// Walks the state map's mask into `out` (every word written). `taken`
// receives the kernel that produced the mask (kScalarDispatch: the dense
// kernel; kConfiguration: the configuration kernel). The commit-reference
// stepping always walks with the configuration kernel's walk.
[[nodiscard]] Result<void> try_full_walk_mask(
    const Constraint& constraint, const DynamicMaskVocab& vocab, const ParserStateMap& state_map,
    std::span<uint32_t> out, uint64_t generation = 0,
    FullWalkStepping stepping = FullWalkStepping::kConfigurations, FullWalkRoute* taken = nullptr);

}  // namespace zorvane::runtime::dynamic_kernel
