// VirtualStack: the one live stack of the deterministic parser, held as a
// concrete run of states above a shared GSS floor, plus at most one pushed
// state held back (`pending`) so that a push followed by a reduction costs no
// write. It stands for every stack of `floor` followed by `states` and then
// `pending`, all carrying `acc`.
//
// Visible part: the pending state, the run, and the runs of the segment chain
// below the floor down to the first General node; its length is the concrete
// depth. Pops inside the visible part are exact; a pop that reaches a General
// node stops and reports how many pops are left over.
//
// Also here: the rebuilds that turn a virtual stack back into a graph after a
// shared pop and several pushed branches, without listing stacks.
//
// Ownership: the run is a DynStackVec (plain: owned; shared kind: a view of a
// shared array that is appended in place only when held alone); the floor is
// a shared immutable node. Cost: pushes and pops are O(1) amortised; a pop
// that crosses into a floor segment copies (plain) or shares (shared kind)
// that segment's run. Threads: a value is private to its holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/glr/gss/leveled_gss.hpp"

namespace zorvane::glr {

using ParserGSS = LeveledGSS<TerminalsDisallowed>;

// How a push onto a shared run that another view also holds is done, chosen
// once per process from `PUSH_MODE` ("harder" or "eager": copy the run;
// anything else: fold the run into the floor and start a new one).
enum class PushMode : uint8_t { kNormal, kHarder };
PushMode push_mode();
PushMode push_mode_from_env_value(const char* value);

struct VirtualStack {
  DynStackVec states;
  std::optional<uint32_t> pending;
  TerminalsDisallowed acc;
  LowerPtr floor;

  // The pending state, else the last state of the run.
  std::optional<uint32_t> top() const;
  // Writes `state` on top of the run (ignores `pending`; callers clear it).
  void realize_push(uint32_t state);
  // Writes a pending state into the run, then holds `state` as pending.
  void push(uint32_t state);
  // Replaces the top; false (nothing changed) when there is no top.
  bool replace_top(uint32_t state);
  // Pops up to n states through the run and the floor's segment chain;
  // returns the pops left over at the first General node.
  size_t pop(size_t n);
  // Pending (1) + run + the floor's chain length when the floor is a segment.
  uint64_t concrete_depth() const;
  // The first General node below the floor.
  const Lower& general_floor() const;
  // True when that node has no children: the whole stack is visible.
  bool whole_stack_visible() const { return general_floor().general().children.empty(); }
  // The visible state at `depth` (0 = top); nothing below the visible part.
  std::optional<uint32_t> state_at_depth(uint64_t depth) const;
  // Writes the pending state and wraps run and floor as an Interface.
  ParserGSS into_gss() &&;
  ParserGSS to_gss() const { return VirtualStack(*this).into_gss(); }
};

// A view of a graph whose root is an Interface over a Segment.
std::optional<VirtualStack> try_virtual_stack(const ParserGSS& gss);

// The virtual stack's stacks with `pops` states removed (pops below the
// visible part done on the graph).
ParserGSS into_gss_after_popping(VirtualStack v, size_t pops);

// Pops `pops` states, then pushes each branch (bottom first) on the popped
// stack. Absent when the pops would cross a General node or a branch is empty.
std::optional<ParserGSS> into_gss_after_popping_and_pushing_branches(
    VirtualStack v, size_t pops, std::span<const std::span<const uint32_t>> branches);
// One state per branch; repeated states count once (first occurrence order).
std::optional<ParserGSS> into_gss_after_popping_and_pushing_single_branches(
    VirtualStack v, size_t pops, std::span<const uint32_t> states);
// As above for states the caller guarantees pairwise distinct.
std::optional<ParserGSS> into_gss_after_popping_and_pushing_unique_single_branches(
    VirtualStack v, size_t pops, std::span<const uint32_t> states);

}  // namespace zorvane::glr
