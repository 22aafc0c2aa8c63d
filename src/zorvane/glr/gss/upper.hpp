// The accumulator-carrying upper level of the leveled GSS, generic over the
// accumulator A (`TerminalsDisallowed` or `Unit`).
//
// An `Upper` node is a `Branch` (child map top value -> child max depth ->
// Upper child, optional `empty_acc` for the empty stack, `max_depth`) or an
// `Interface` (one `acc` over an accumulator-free `Lower` node). Every path
// from a root runs through Branch nodes, at most one Interface, then Lower
// nodes only. The empty graph is a Branch with no children and no
// `empty_acc`.
// Ownership and threads as for `Lower` (lower.hpp): shared, immutable once
// shared, atomic counts, release without recursion. Template bodies live in
// leveled_gss_inl.hpp and are instantiated in leveled_gss.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "zorvane/glr/gss/accumulator.hpp"
#include "zorvane/glr/gss/lower.hpp"

namespace zorvane::glr {

template <class A>
struct Upper;
template <class A>
using UpperPtr = std::shared_ptr<Upper<A>>;
template <class A>
using UpperChildren = CompactMap<UpperPtr<A>>;
template <class A>
using UpperOrd = CompactOrdMap<UpperPtr<A>>;

template <class A>
struct UpperBranch {
  UpperChildren<A> children;
  std::optional<A> empty_acc;
  uint32_t max_depth = 0;
};

template <class A>
struct Interface {
  A acc;
  LowerPtr lower;
};

template <class A>
struct Upper {
  std::variant<UpperBranch<A>, Interface<A>> node;

  explicit Upper(UpperBranch<A> b) : node(std::move(b)) {}
  explicit Upper(Interface<A> i) : node(std::move(i)) {}
  Upper(const Upper&) = default;
  ~Upper() {
    ReleaseList out;
    if (is_branch()) {
      branch().children.release_into(out);
    } else {
      out.push_back(std::move(iface().lower));
    }
    detail::release_deferred(out);
  }

  bool is_branch() const { return node.index() == 0; }
  const UpperBranch<A>& branch() const { return std::get<0>(node); }
  UpperBranch<A>& branch() { return std::get<0>(node); }
  const Interface<A>& iface() const { return std::get<1>(node); }
  Interface<A>& iface() { return std::get<1>(node); }
  uint32_t max_depth() const {
    return is_branch() ? branch().max_depth : iface().lower->max_depth();
  }
  bool is_empty_graph() const {
    return is_branch() && branch().children.empty() && !branch().empty_acc.has_value();
  }
};

// Pinned: every parser advance allocates and walks these nodes, so their size
// is part of the hot path's memory traffic; a change must be deliberate.
// (Not trivially copyable: they hold shared handles.)
static_assert(sizeof(Upper<Unit>) == 72);
static_assert(sizeof(Upper<TerminalsDisallowed>) == 136);

}  // namespace zorvane::glr
