// The accumulator-free lower level of the leveled GSS.
//
// A `Lower` node denotes a set of stacks of u32 parser states (read top
// first). Two forms:
//   General  child map (top value -> child max depth -> child), `max_depth`,
//            `has_empty` (the empty stack is a member);
//   Segment  a run of states (bottom first, at least one) over a `base`,
//            the compressed form of a single path; its payload sits behind
//            its own shared handle (its identity) and caches its popped-by-one
//            form in `rest_cache`, filled at most once.
// Invariants kept by the constructors here (canonical form): every child
// stored under its own max depth; a node without the empty stack holding one
// top value with one child is a Segment; a Segment is never built on a
// Segment (runs are appended); equal children of one node are one handle.
// Nodes are immutable once a second handle exists (the owner of the only
// handle may edit in place). Handles are std::shared_ptr (atomic counts), so
// graphs may be read from many threads. Releasing a graph never recurses
// through it: node destructors hand their children to a per-thread release
// list drained in a loop, so a very deep graph cannot exhaust the stack.
// Operations that walk a graph run on an explicit stack on the heap
// (walk.hpp), so any depth fits the caller's stack and no thread is started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/glr/gss/child_maps.hpp"
#include "zorvane/glr/gss/stack_vec.hpp"
#include "zorvane/util/once_cell.hpp"

namespace zorvane::glr {

struct Lower;
struct Segment;
using LowerPtr = std::shared_ptr<Lower>;
using LowerChildren = CompactMap<LowerPtr>;
using LowerOrd = CompactOrdMap<LowerPtr>;

struct General {
  LowerChildren children;
  uint32_t max_depth = 0;
  bool has_empty = false;
};

struct Segment {
  DynStackVec states;
  LowerPtr base;
  uint64_t chain_len = 0;
  util::OnceCell<LowerPtr> rest_cache;
  uint32_t max_depth = 0;

  Segment() = default;
  Segment(DynStackVec s, LowerPtr b, uint64_t chain, uint32_t depth)
      : states(std::move(s)), base(std::move(b)), chain_len(chain), max_depth(depth) {}
  Segment(const Segment& o)
      : states(o.states), base(o.base), chain_len(o.chain_len), max_depth(o.max_depth) {}
  ~Segment();
};

struct Lower {
  std::variant<General, std::shared_ptr<Segment>> node;

  explicit Lower(General g) : node(std::move(g)) {}
  explicit Lower(std::shared_ptr<Segment> s) : node(std::move(s)) {}
  Lower(const Lower&) = default;
  ~Lower();

  bool is_segment() const { return node.index() == 1; }
  const General& general() const { return std::get<0>(node); }
  General& general() { return std::get<0>(node); }
  const Segment& segment() const { return *std::get<1>(node); }
  const std::shared_ptr<Segment>& segment_handle() const { return std::get<1>(node); }
  uint32_t max_depth() const { return is_segment() ? segment().max_depth : general().max_depth; }
  bool has_empty() const { return !is_segment() && general().has_empty; }
  // Identity used by memo tables: the segment payload for a Segment.
  const void* identity() const {
    return is_segment() ? static_cast<const void*>(std::get<1>(node).get())
                        : static_cast<const void*>(this);
  }
  // A General node with no member at all.
  bool is_empty_lower() const {
    return !is_segment() && !general().has_empty && general().children.empty();
  }
};

namespace detail {
// Hands handles to the per-thread release list and, unless a drain is already
// running on this thread, drains it in a loop.
void release_deferred(ReleaseList& handles);
}  // namespace detail

// ---- constructors (canonical form) ----
LowerPtr new_lower(LowerChildren children, bool has_empty);
LowerPtr new_lower_precanonicalized(LowerChildren children, bool has_empty);
LowerPtr new_segment(DynStackVec run, LowerPtr base);
// The General node whose only member is the empty stack.
LowerPtr bottom_lower();
// The General node with no member.
LowerPtr empty_lower();

std::optional<LowerPtr> find_equal_lower_child(const LowerChildren& children, uint32_t depth,
                                               const LowerPtr& child);
uint32_t max_depth_from_lower_children(const LowerChildren& children);

// ---- accessors ----
bool lower_eq(const LowerPtr& a, const LowerPtr& b);
LowerChildren lower_children(const LowerPtr& node);
bool lower_children_contains_key(const Lower& node, uint32_t top);
struct LowerParts {
  LowerChildren children;
  bool has_empty;
  uint32_t max_depth;
};
LowerParts lower_into_parts(LowerPtr node);
uint32_t segment_top_value(const Lower& node);
LowerPtr segment_rest_arc(const Lower& node);
LowerPtr segment_next(const Lower& node);
std::optional<std::pair<uint32_t, LowerPtr>> nonempty_deterministic_top_step(
    const LowerPtr& node);
struct SharedPrefix {
  std::vector<uint32_t> prefix;  // top first
  LowerPtr rest_a;
  LowerPtr rest_b;
};
SharedPrefix shared_nonempty_deterministic_prefix(const LowerPtr& a, const LowerPtr& b);
// Top values of a lower node (a Segment: its one top value).
std::vector<uint32_t> lower_top_values(const Lower& node);

// ---- merge ----
LowerPtr merge_lower(const LowerPtr& a, const LowerPtr& b);
LowerChildren merge_lower_children(const LowerChildren& a, const LowerChildren& b);
void insert_lower_child_shared(LowerChildren& children, uint32_t top, uint32_t depth,
                               LowerPtr child);

// Pinned: every parser advance allocates and walks these nodes, so their size
// is part of the hot path's memory traffic; a change must be deliberate.
// (Not trivially copyable: they hold shared handles.)
static_assert(sizeof(Lower) == 72);
static_assert(sizeof(Segment) == 136);

}  // namespace zorvane::glr
