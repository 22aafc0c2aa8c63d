// Template bodies of the leveled GSS, included only by the .cpp files that
// instantiate them (leveled_gss.cpp). Part one: node construction, equality,
// promotion, merge, push, pop, fuse, isolate, building and enumerating.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "zorvane/glr/gss/leveled_gss.hpp"
#include "zorvane/glr/gss/walk.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {
namespace gss_detail {

template <class A>
UpperPtr<A> make_branch(UpperChildren<A> children, std::optional<A> empty_acc,
                        uint32_t max_depth) {
  return std::make_shared<Upper<A>>(
      UpperBranch<A>{std::move(children), std::move(empty_acc), max_depth});
}

template <class A>
uint32_t max_depth_from_upper_children(const UpperChildren<A>& children) {
  bool any = false;
  uint32_t best = 0;
  children.for_each_child([&](uint32_t, uint32_t, const UpperPtr<A>& c) {
    any = true;
    best = std::max(best, c->max_depth());
  });
  return any ? best + 1 : 0;
}

template <class A>
UpperPtr<A> empty_graph() {
  return make_branch<A>(UpperChildren<A>{}, std::nullopt, 0);
}

template <class T>
CompactOrdMap<T> single_ord(T child) {
  CompactOrdMap<T> ord;
  uint32_t d = child->max_depth();
  ord.insert(d, std::move(child));
  return ord;
}

// Pair-identity key for memo tables keyed by (node, count).
struct PtrCountHash {
  size_t operator()(const std::pair<const void*, int64_t>& k) const {
    return std::hash<const void*>{}(k.first) * 31 + std::hash<int64_t>{}(k.second);
  }
};
template <class V>
using PtrCountMemo = std::unordered_map<std::pair<const void*, int64_t>, V, PtrCountHash>;

// Absent depth (all levels) is encoded as the smallest count, which no
// present depth reaches here (present depths are at least 1 in a memo).
constexpr int64_t kAllLevels = INT64_MIN;
inline int64_t depth_key(std::optional<int64_t> d) { return d ? *d : kAllLevels; }

inline bool partial_segment_pop_enabled() {
  static const bool enabled = !util::switches::disable_partial_segment_pop();
  return enabled;
}

}  // namespace gss_detail

// ---------------------------------------------------------------------------
// Construction and accessors.

template <class A>
UpperPtr<A> new_branch(UpperChildren<A> children, std::optional<A> empty_acc) {
  uint32_t depth = gss_detail::max_depth_from_upper_children<A>(children);
  return gss_detail::make_branch<A>(std::move(children), std::move(empty_acc), depth);
}

template <class A>
UpperPtr<A> new_interface(LowerPtr lower, A acc) {
  return std::make_shared<Upper<A>>(Interface<A>{std::move(acc), std::move(lower)});
}

template <class A>
std::vector<uint32_t> upper_children_keys(const Upper<A>& node) {
  if (node.is_branch()) return node.branch().children.keys();
  return lower_top_values(*node.iface().lower);
}

template <class A>
std::optional<uint32_t> upper_single_child_key(const Upper<A>& node) {
  std::vector<uint32_t> keys = upper_children_keys(node);
  if (keys.size() != 1) return std::nullopt;
  return keys[0];
}

template <class A>
std::optional<uint32_t> upper_single_child_key_without_empty(const Upper<A>& node) {
  if (node.is_branch() ? node.branch().empty_acc.has_value()
                       : node.iface().lower->has_empty()) {
    return std::nullopt;
  }
  return upper_single_child_key(node);
}

template <class A>
bool upper_eq(const UpperPtr<A>& a0, const UpperPtr<A>& b0) {
  std::vector<std::pair<const Upper<A>*, const Upper<A>*>> work{{a0.get(), b0.get()}};
  std::set<std::pair<const Upper<A>*, const Upper<A>*>> seen;
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    if (a == b) continue;
    if (!seen.insert({a, b}).second) continue;
    if (a->is_branch() != b->is_branch()) return false;
    if (!a->is_branch()) {
      const auto& ia = a->iface();
      const auto& ib = b->iface();
      if (ia.lower != ib.lower && !lower_eq(ia.lower, ib.lower)) return false;
      if (!(ia.acc == ib.acc)) return false;
      continue;
    }
    const auto& ba = a->branch();
    const auto& bb = b->branch();
    if (ba.max_depth != bb.max_depth) return false;
    bool shape = ba.children.equals(bb.children, [&](const UpperPtr<A>& x, const UpperPtr<A>& y) {
      if (x != y) work.emplace_back(x.get(), y.get());
      return true;
    });
    if (!shape) return false;
    if (ba.empty_acc.has_value() != bb.empty_acc.has_value()) return false;
    if (ba.empty_acc && !(*ba.empty_acc == *bb.empty_acc)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Promotion.

template <class A>
UpperPtr<A> try_promote(const UpperPtr<A>& node) {
  if (!node->is_branch()) return node;
  const UpperBranch<A>& b = node->branch();
  bool any_branch = false;
  b.children.for_each_child([&](uint32_t, uint32_t, const UpperPtr<A>& c) {
    any_branch = any_branch || c->is_branch();
  });
  if (any_branch) return node;
  if (b.children.empty()) {
    if (!b.empty_acc) return node;
    return new_interface<A>(bottom_lower(), *b.empty_acc);
  }
  // Distinct accumulators, first inserted kept: empty_acc, then children.
  std::vector<const A*> distinct;
  auto note = [&](const A& acc) {
    for (const A* d : distinct) {
      if (*d == acc) return;
    }
    distinct.push_back(&acc);
  };
  if (b.empty_acc) note(*b.empty_acc);
  b.children.for_each_child(
      [&](uint32_t, uint32_t, const UpperPtr<A>& c) { note(c->iface().acc); });
  if (distinct.size() != 1) return node;
  LowerChildren lower_children_map;
  b.children.for_each([&](uint32_t v, const UpperOrd<A>& ord) {
    LowerOrd lord;
    ord.for_each([&](uint32_t, const UpperPtr<A>& c) {
      const LowerPtr& l = c->iface().lower;
      lord.insert(l->max_depth(), l);
    });
    if (!lord.empty()) lower_children_map.insert(v, std::move(lord));
  });
  return new_interface<A>(new_lower(std::move(lower_children_map), b.empty_acc.has_value()),
                          *distinct[0]);
}

// ---------------------------------------------------------------------------
// Merge.

namespace gss_detail {

template <class A>
UpperBranch<A> interface_to_upperbranch(const Interface<A>& i) {
  UpperBranch<A> out;
  if (i.lower->is_segment()) {
    LowerPtr r = segment_rest_arc(*i.lower);
    out.children.insert(segment_top_value(*i.lower), single_ord(new_interface<A>(r, i.acc)));
  } else {
    const General& g = i.lower->general();
    g.children.for_each([&](uint32_t v, const LowerOrd& m) {
      UpperOrd<A> ord;
      m.for_each([&](uint32_t, const LowerPtr& c) {
        ord.insert(c->max_depth(), new_interface<A>(c, i.acc));
      });
      if (!ord.empty()) out.children.insert(v, std::move(ord));
    });
    if (g.has_empty) out.empty_acc = i.acc;
  }
  out.max_depth = max_depth_from_upper_children<A>(out.children);
  return out;
}

// The merge of two upper nodes as a walk (walk.hpp): a node pair is a call;
// the sub-calls are the pairs of children that meet under one top value and
// depth, or the two interfaces below a shared deterministic prefix.
template <class A>
struct UpperMergeWalk {
  using Call = std::pair<UpperPtr<A>, UpperPtr<A>>;
  using Result = UpperPtr<A>;
  struct Frame {
    // Two branches merged child by child (`children`: the merged map with
    // each merged pair's first child standing in for the merge, `places`:
    // where those stand-ins are), or, when `prefix` is set, the merge of two
    // interfaces below their shared prefix (top first).
    UpperChildren<A> children;
    std::vector<std::pair<uint32_t, uint32_t>> places;
    std::optional<A> empty_acc;
    uint32_t max_depth = 0;
    std::vector<uint32_t> prefix;
    std::vector<Call> calls;
    std::vector<UpperPtr<A>> results;
    size_t next = 0;
  };

  // The merge of two branches, or its frame when children must be merged.
  static std::optional<UpperPtr<A>> enter_branches(const UpperBranch<A>& a,
                                                   const UpperBranch<A>& b,
                                                   std::vector<Frame>& frames) {
    Frame f;
    if (a.empty_acc && b.empty_acc) {
      f.empty_acc = a.empty_acc->merge(*b.empty_acc);
    } else if (a.empty_acc) {
      f.empty_acc = a.empty_acc;
    } else if (b.empty_acc) {
      f.empty_acc = b.empty_acc;
    }
    f.children = merge_child_maps(
        a.children, b.children,
        [&](uint32_t v, uint32_t d, const UpperPtr<A>& x, const UpperPtr<A>& y) {
          f.places.emplace_back(v, d);
          f.calls.emplace_back(x, y);
          return x;
        });
    f.max_depth = std::max(a.max_depth, b.max_depth);
    if (f.calls.empty()) return branch_result(f);
    frames.push_back(std::move(f));
    return std::nullopt;
  }

  static UpperPtr<A> branch_result(Frame& f) {
    for (size_t k = 0; k < f.places.size(); ++k) {
      replace_child(f.children, f.places[k].first, f.places[k].second, std::move(f.results[k]));
    }
    return try_promote<A>(
        make_branch<A>(std::move(f.children), std::move(f.empty_acc), f.max_depth));
  }

  std::optional<UpperPtr<A>> enter_interfaces(const UpperPtr<A>& a, const UpperPtr<A>& b,
                                              std::vector<Frame>& frames) {
    const Interface<A>& ia = a->iface();
    const Interface<A>& ib = b->iface();
    if (ia.lower == ib.lower) {
      if (ib.acc.subsumes(ia.acc)) return b;
      if (ia.acc.subsumes(ib.acc)) return a;
      return new_interface<A>(ia.lower, ia.acc.merge(ib.acc));
    }
    if (ia.acc == ib.acc) {
      return new_interface<A>(merge_lower(ia.lower, ib.lower), ia.acc.merge(ib.acc));
    }
    SharedPrefix p = shared_nonempty_deterministic_prefix(ia.lower, ib.lower);
    if (p.prefix.empty()) {
      return enter_branches(interface_to_upperbranch(ia), interface_to_upperbranch(ib), frames);
    }
    Frame f;
    f.prefix = std::move(p.prefix);
    f.calls.emplace_back(new_interface<A>(p.rest_a, ia.acc), new_interface<A>(p.rest_b, ib.acc));
    frames.push_back(std::move(f));
    return std::nullopt;
  }

  std::optional<UpperPtr<A>> enter(Call call, std::vector<Frame>& frames) {
    const UpperPtr<A>& a = call.first;
    const UpperPtr<A>& b = call.second;
    if (a == b) return a;
    if (!a->is_branch() && !b->is_branch()) return enter_interfaces(a, b, frames);
    if (a->is_branch() && b->is_branch()) return enter_branches(a->branch(), b->branch(), frames);
    const UpperPtr<A>& br = a->is_branch() ? a : b;
    const UpperPtr<A>& in = a->is_branch() ? b : a;
    return enter_branches(br->branch(), interface_to_upperbranch(in->iface()), frames);
  }

  std::optional<Call> next(Frame& f) {
    if (f.next == f.calls.size()) return std::nullopt;
    return std::move(f.calls[f.next++]);
  }

  void give(Frame& f, UpperPtr<A> r) { f.results.push_back(std::move(r)); }

  UpperPtr<A> leave(Frame& f) {
    if (f.prefix.empty()) return branch_result(f);
    UpperPtr<A> s = std::move(f.results[0]);
    if (!s->is_branch()) {
      // Every level above an interface promotes, each appending its state to
      // one run: build that run in one step instead of one copy per level.
      std::vector<uint32_t> run(f.prefix.rbegin(), f.prefix.rend());
      const Interface<A>& merged = s->iface();
      return new_interface<A>(new_segment(DynStackVec::from_vec(std::move(run)), merged.lower),
                              merged.acc);
    }
    for (size_t i = f.prefix.size(); i-- > 0;) {
      UpperChildren<A> ch;
      ch.insert(f.prefix[i], single_ord(s));
      s = try_promote<A>(new_branch<A>(std::move(ch), std::nullopt));
    }
    return s;
  }
};

}  // namespace gss_detail

template <class A>
UpperPtr<A> merge_upper(const UpperPtr<A>& a, const UpperPtr<A>& b) {
  if (a == b) return a;
  gss_detail::UpperMergeWalk<A> w;
  return run_walk(w, {a, b});
}

template <class A>
LeveledGSS<A>::LeveledGSS() : root_(gss_detail::empty_graph<A>()) {}

template <class A>
LeveledGSS<A> LeveledGSS<A>::merge(const LeveledGSS& a, const LeveledGSS& b) {
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  return LeveledGSS(merge_upper<A>(a.root_, b.root_));
}

// ---------------------------------------------------------------------------
// Push and pop.

template <class A>
LeveledGSS<A> LeveledGSS<A>::push(uint32_t v) const {
  if (!root_->is_branch()) {
    const Interface<A>& i = root_->iface();
    return LeveledGSS(new_interface<A>(new_segment(DynStackVec::unit(v), i.lower), i.acc));
  }
  if (is_empty()) return *this;
  UpperChildren<A> ch;
  ch.insert(v, gss_detail::single_ord(root_));
  return LeveledGSS(new_branch<A>(std::move(ch), std::nullopt));
}

namespace gss_detail {

// Pops `n` levels off every stack of a lower node, as a walk (walk.hpp) over
// a memo shared by the whole pop. Calls point at handles inside the popped
// graph, which the caller holds. The frames' children sit on one shared
// stack, `kids[begin, end)` per frame (a Segment's child is its base,
// popped by `n` less its run).
struct LowerPopWalk {
  using Call = std::pair<const LowerPtr*, int64_t>;
  using Result = LowerPtr;
  struct Frame {
    const Lower* node;
    int64_t n;
    size_t begin;
    size_t next;
    size_t end;
    LowerPtr result;
  };
  PtrCountMemo<LowerPtr>& memo;
  std::vector<const LowerPtr*> kids;

  std::optional<LowerPtr> enter(Call call, std::vector<Frame>& frames) {
    const LowerPtr& node = *call.first;
    int64_t n = call.second;
    if (n == 0) return node;
    if (!memo.empty()) {
      auto it = memo.find(std::make_pair(node->identity(), n));
      if (it != memo.end()) return it->second;
    }
    size_t begin = kids.size();
    if (node->is_segment()) {
      const Segment& s = node->segment();
      int64_t m = static_cast<int64_t>(s.states.size());
      if (n < m) {
        LowerPtr result = new_segment(s.states.take(static_cast<size_t>(m - n)), segment_next(*node));
        memo.emplace(std::make_pair(node->identity(), n), result);
        return result;
      }
      kids.push_back(&s.base);
    } else {
      node->general().children.for_each_child(
          [&](uint32_t, uint32_t, const LowerPtr& c) { kids.push_back(&c); });
    }
    frames.push_back(Frame{node.get(), n, begin, begin, kids.size(), nullptr});
    return std::nullopt;
  }

  std::optional<Call> next(Frame& f) {
    if (f.next == f.end) return std::nullopt;
    const LowerPtr* c = kids[f.next++];
    if (f.node->is_segment()) {
      return Call{c, f.n - static_cast<int64_t>(f.node->segment().states.size())};
    }
    return Call{c, f.n - 1};
  }

  void give(Frame& f, LowerPtr r) {
    f.result = f.result ? merge_lower(f.result, r) : std::move(r);
  }

  LowerPtr leave(Frame& f) {
    kids.resize(f.begin);
    LowerPtr result = std::move(f.result);
    if (!f.node->is_segment()) {
      if (!result) result = empty_lower();
      if (f.n == 1 && f.node->general().has_empty) result = merge_lower(result, bottom_lower());
    }
    memo.emplace(std::make_pair(f.node->identity(), f.n), result);
    return result;
  }
};

inline LowerPtr popn_lower(const LowerPtr& node, int64_t n, PtrCountMemo<LowerPtr>& memo) {
  LowerPopWalk w{memo, {}};
  return run_walk(w, {&node, n});
}

template <class A>
struct PopMemos {
  PtrCountMemo<UpperPtr<A>> upper;
  PtrCountMemo<LowerPtr> lower;
};

// Pops `n` levels off every stack of an upper node, as a walk (walk.hpp);
// an interface pops its lower part with the lower walk. Children as in
// LowerPopWalk.
template <class A>
struct UpperPopWalk {
  using Call = std::pair<const UpperPtr<A>*, int64_t>;
  using Result = UpperPtr<A>;
  struct Frame {
    const Upper<A>* node;
    int64_t n;
    size_t begin;
    size_t next;
    size_t end;
    UpperPtr<A> run;
  };
  PopMemos<A>& memos;
  std::vector<const UpperPtr<A>*> kids;

  std::optional<UpperPtr<A>> enter(Call call, std::vector<Frame>& frames) {
    const UpperPtr<A>& node = *call.first;
    int64_t n = call.second;
    if (n == 0) return node;
    auto key = std::make_pair(static_cast<const void*>(node.get()), n);
    if (!memos.upper.empty()) {
      auto it = memos.upper.find(key);
      if (it != memos.upper.end()) return it->second;
    }
    if (!node->is_branch()) {
      const Interface<A>& i = node->iface();
      LowerPtr r = popn_lower(i.lower, n, memos.lower);
      UpperPtr<A> result = r->is_empty_lower() ? empty_graph<A>() : new_interface<A>(r, i.acc);
      memos.upper.emplace(key, result);
      return result;
    }
    size_t begin = kids.size();
    node->branch().children.for_each_child(
        [&](uint32_t, uint32_t, const UpperPtr<A>& c) { kids.push_back(&c); });
    frames.push_back(Frame{node.get(), n, begin, begin, kids.size(), nullptr});
    return std::nullopt;
  }

  std::optional<Call> next(Frame& f) {
    if (f.next == f.end) return std::nullopt;
    return Call{kids[f.next++], f.n - 1};
  }

  void give(Frame& f, UpperPtr<A> r) {
    if (!f.run) {
      f.run = std::move(r);
    } else if (r != f.run) {
      f.run = merge_upper<A>(f.run, r);
    }
  }

  UpperPtr<A> leave(Frame& f) {
    kids.resize(f.begin);
    const UpperBranch<A>& b = f.node->branch();
    UpperPtr<A> run = std::move(f.run);
    if (f.n == 1 && b.empty_acc) {
      UpperPtr<A> e = new_interface<A>(bottom_lower(), *b.empty_acc);
      run = run ? merge_upper<A>(run, e) : e;
    }
    UpperPtr<A> result = run ? try_promote<A>(run) : empty_graph<A>();
    memos.upper.emplace(std::make_pair(static_cast<const void*>(f.node), f.n), result);
    return result;
  }
};

template <class A>
UpperPtr<A> popn_upper(const UpperPtr<A>& node, int64_t n, PopMemos<A>& memos) {
  UpperPopWalk<A> w{memos, {}};
  return run_walk(w, {&node, n});
}

template <class A>
std::optional<UpperPtr<A>> popn_single_interface_path(const Interface<A>& i, int64_t n) {
  LowerPtr current = i.lower;
  LowerPtr previous;
  LowerPtr result;
  int64_t remaining = n;
  while (true) {
    if (current->is_segment()) {
      const Segment& s = current->segment();
      int64_t m = static_cast<int64_t>(s.states.size());
      if (m <= remaining) {
        remaining -= m;
        previous = current;
        current = s.base;
        if (remaining == 0) {
          result = current;
          break;
        }
        continue;
      }
      if (!partial_segment_pop_enabled()) return std::nullopt;
      DynStackVec kept = s.states.take(static_cast<size_t>(m - remaining));
      return new_interface<A>(new_segment(std::move(kept), segment_next(*current)), i.acc);
    }
    const General& g = current->general();
    size_t k = g.children.size();
    if (k == 0) {
      if (remaining == 1) {
        result = empty_lower();
        previous = current;
        break;
      }
      return empty_graph<A>();
    }
    if (k >= 2) return std::nullopt;
    auto single = g.children.single();
    ZORVANE_ASSERT(single.has_value(), "single child entry");
    const LowerPtr* child = single->second->single();
    if (child == nullptr) return std::nullopt;
    previous = current;
    current = *child;
    remaining -= 1;
    if (remaining == 0) {
      result = current;
      break;
    }
  }
  if (previous && previous->has_empty()) result = merge_lower(result, bottom_lower());
  if (result->is_empty_lower()) return empty_graph<A>();
  return new_interface<A>(result, i.acc);
}

}  // namespace gss_detail

template <class A>
LeveledGSS<A> LeveledGSS<A>::popn(int64_t n) const {
  if (n < 1) return *this;
  if (!root_->is_branch()) {
    if (auto r = gss_detail::popn_single_interface_path<A>(root_->iface(), n)) {
      return LeveledGSS(*r);
    }
  }
  if (is_empty()) return *this;
  gss_detail::PopMemos<A> memos;
  return LeveledGSS(gss_detail::popn_upper<A>(root_, n, memos));
}

template <class A>
LeveledGSS<A> LeveledGSS<A>::pop_top_value(uint32_t v) const {
  if (root_->is_branch()) return isolate(v).popn(1);
  const Interface<A>& i = root_->iface();
  LowerPtr below;
  if (i.lower->is_segment()) {
    if (segment_top_value(*i.lower) != v) return LeveledGSS();
    below = segment_rest_arc(*i.lower);
  } else {
    const LowerOrd* ord = i.lower->general().children.find(v);
    if (ord == nullptr) return LeveledGSS();
    ord->for_each([&](uint32_t, const LowerPtr& c) { below = below ? merge_lower(below, c) : c; });
    if (!below) return LeveledGSS();
  }
  if (below->is_empty_lower()) return LeveledGSS();
  return LeveledGSS(new_interface<A>(below, i.acc));
}

template <class A>
std::optional<uint32_t> LeveledGSS<A>::single_top_value() const {
  return upper_single_child_key(*root_);
}

template <class A>
std::optional<uint32_t> LeveledGSS<A>::single_exclusive_top_value() const {
  return upper_single_child_key_without_empty(*root_);
}

// ---------------------------------------------------------------------------
// Fuse.

namespace gss_detail {

template <class A>
struct FuseMemos {
  PtrCountMemo<UpperPtr<A>> upper;
  PtrCountMemo<LowerPtr> lower;
};

inline bool general_has_several(const Lower& l) {
  if (l.is_segment()) return false;
  bool several = false;
  l.general().children.for_each(
      [&](uint32_t, const LowerOrd& ord) { several = several || ord.size() > 1; });
  return several;
}

// The children of a node being fused, grouped by top value: `kids` in child
// order, `groups` the top value and first kid of each group.
template <class T>
struct FuseChildren {
  std::vector<const T*> kids;
  std::vector<std::pair<uint32_t, size_t>> groups;
  std::vector<T> fused;  // one per kid answered so far
  size_t next = 0;
  bool changed = false;

  void collect(const CompactMap<T>& children) {
    children.for_each([&](uint32_t v, const CompactOrdMap<T>& ord) {
      groups.emplace_back(v, kids.size());
      ord.for_each([&](uint32_t, const T& c) { kids.push_back(&c); });
    });
  }
  void take(T f) {
    changed = changed || f != *kids[fused.size()];
    fused.push_back(std::move(f));
  }
  // One child per top value: the fused children of each group merged in
  // order with `merge`.
  template <class Merge>
  CompactMap<T> merged(Merge&& merge) {
    CompactMap<T> ch;
    for (size_t g = 0; g < groups.size(); ++g) {
      size_t lo = groups[g].second;
      size_t hi = g + 1 < groups.size() ? groups[g + 1].second : fused.size();
      if (lo == hi) continue;
      T m = fused[lo];
      for (size_t k = lo + 1; k < hi; ++k) m = merge(m, fused[k]);
      ch.insert(groups[g].first, single_ord(std::move(m)));
    }
    return ch;
  }
};

// Fuses a lower node to `depth` levels, as a walk (walk.hpp) over a memo
// shared by the whole fuse. Calls point at handles inside the fused graph.
struct LowerFuseWalk {
  using Call = std::pair<const LowerPtr*, std::optional<int64_t>>;
  using Result = LowerPtr;
  struct Frame {
    const LowerPtr* node;
    std::optional<int64_t> depth;
    FuseChildren<LowerPtr> children;  // General: its children; Segment: its base
  };
  PtrCountMemo<LowerPtr>& memo;

  std::optional<LowerPtr> enter(Call call, std::vector<Frame>& frames) {
    const LowerPtr& node = *call.first;
    std::optional<int64_t> depth = call.second;
    if (depth && *depth <= 0) return node;
    if (!memo.empty()) {
      auto it = memo.find(std::make_pair(node->identity(), depth_key(depth)));
      if (it != memo.end()) return it->second;
    }
    Frame f{call.first, depth, {}};
    if (node->is_segment()) {
      f.children.kids.push_back(&node->segment().base);
    } else {
      f.children.collect(node->general().children);
    }
    frames.push_back(std::move(f));
    return std::nullopt;
  }

  std::optional<Call> next(Frame& f) {
    FuseChildren<LowerPtr>& c = f.children;
    if (c.next == c.kids.size()) return std::nullopt;
    std::optional<int64_t> d;
    if (f.depth) {
      const Lower& node = **f.node;
      d = *f.depth - (node.is_segment() ? static_cast<int64_t>(node.segment().states.size()) : 1);
    }
    return Call{c.kids[c.next++], d};
  }

  void give(Frame& f, LowerPtr r) { f.children.take(std::move(r)); }

  LowerPtr leave(Frame& f) {
    const LowerPtr& node = *f.node;
    LowerPtr result;
    if (node->is_segment()) {
      const Segment& s = node->segment();
      const LowerPtr& fused = f.children.fused[0];
      result = fused == s.base ? node : new_segment(s.states, fused);
    } else if (!general_has_several(*node) && !f.children.changed) {
      result = node;
    } else {
      LowerChildren ch = f.children.merged(
          [](const LowerPtr& x, const LowerPtr& y) { return merge_lower(x, y); });
      result = new_lower(std::move(ch), node->general().has_empty);
    }
    memo.emplace(std::make_pair(node->identity(), depth_key(f.depth)), result);
    return result;
  }
};

inline LowerPtr fuse_lower(const LowerPtr& node, std::optional<int64_t> depth,
                           PtrCountMemo<LowerPtr>& memo) {
  LowerFuseWalk w{memo};
  return run_walk(w, {&node, depth});
}

// Fuses an upper node to `depth` levels, as a walk (walk.hpp); an interface
// fuses its lower part with the lower walk.
template <class A>
struct UpperFuseWalk {
  using Call = std::pair<const UpperPtr<A>*, std::optional<int64_t>>;
  using Result = UpperPtr<A>;
  struct Frame {
    const UpperPtr<A>* node;
    std::optional<int64_t> depth;
    FuseChildren<UpperPtr<A>> children;
  };
  FuseMemos<A>& memos;

  std::optional<UpperPtr<A>> enter(Call call, std::vector<Frame>& frames) {
    const UpperPtr<A>& node = *call.first;
    std::optional<int64_t> depth = call.second;
    if (depth && *depth <= 0) return node;
    auto key = std::make_pair(static_cast<const void*>(node.get()), depth_key(depth));
    if (!memos.upper.empty()) {
      auto it = memos.upper.find(key);
      if (it != memos.upper.end()) return it->second;
    }
    if (!node->is_branch()) {
      // The lower part is fused with the interface's own depth, as pops
      // hand an interface's lower its count unchanged.
      const Interface<A>& i = node->iface();
      bool several = general_has_several(*i.lower);
      LowerPtr f = fuse_lower(i.lower, depth, memos.lower);
      UpperPtr<A> result = (!several && f == i.lower) ? node : new_interface<A>(f, i.acc);
      memos.upper.emplace(key, result);
      return result;
    }
    Frame f{call.first, depth, {}};
    f.children.collect(node->branch().children);
    frames.push_back(std::move(f));
    return std::nullopt;
  }

  std::optional<Call> next(Frame& f) {
    FuseChildren<UpperPtr<A>>& c = f.children;
    if (c.next == c.kids.size()) return std::nullopt;
    std::optional<int64_t> d;
    if (f.depth) d = *f.depth - 1;
    return Call{c.kids[c.next++], d};
  }

  void give(Frame& f, UpperPtr<A> r) { f.children.take(std::move(r)); }

  UpperPtr<A> leave(Frame& f) {
    const UpperPtr<A>& node = *f.node;
    const UpperBranch<A>& b = node->branch();
    bool several = false;
    b.children.for_each(
        [&](uint32_t, const UpperOrd<A>& ord) { several = several || ord.size() > 1; });
    UpperPtr<A> result;
    if (!several && !f.children.changed) {
      result = node;
    } else {
      UpperChildren<A> ch = f.children.merged(
          [](const UpperPtr<A>& x, const UpperPtr<A>& y) { return merge_upper<A>(x, y); });
      result = try_promote<A>(new_branch<A>(std::move(ch), b.empty_acc));
    }
    memos.upper.emplace(std::make_pair(static_cast<const void*>(node.get()), depth_key(f.depth)),
                        result);
    return result;
  }
};

template <class A>
UpperPtr<A> fuse_upper(const UpperPtr<A>& node, std::optional<int64_t> depth,
                       FuseMemos<A>& memos) {
  UpperFuseWalk<A> w{memos};
  return run_walk(w, {&node, depth});
}

}  // namespace gss_detail

template <class A>
LeveledGSS<A> LeveledGSS<A>::fuse(std::optional<int64_t> depth) const {
  if (depth && *depth <= 0) return *this;
  if (depth && *depth == 1) {
    if (!root_->is_branch()) {
      const LowerPtr& l = root_->iface().lower;
      if (l->is_segment() || !gss_detail::general_has_several(*l)) return *this;
    } else {
      bool several = false;
      root_->branch().children.for_each(
          [&](uint32_t, const UpperOrd<A>& ord) { several = several || ord.size() > 1; });
      if (!several) return *this;
    }
  }
  gss_detail::FuseMemos<A> memos;
  return LeveledGSS(gss_detail::fuse_upper<A>(root_, depth, memos));
}

// ---------------------------------------------------------------------------
// Isolate.

template <class A>
LeveledGSS<A> LeveledGSS<A>::isolate(std::optional<uint32_t> top) const {
  using gss_detail::empty_graph;
  if (top) {
    uint32_t v = *top;
    if (!root_->is_branch()) {
      const Interface<A>& i = root_->iface();
      if (i.lower->is_segment()) {
        if (segment_top_value(*i.lower) == v) return *this;
        return LeveledGSS();
      }
      const General& g = i.lower->general();
      if (!g.has_empty && g.children.size() == 1 && g.children.contains(v)) return *this;
      const LowerOrd* ord = g.children.find(v);
      if (ord == nullptr) return LeveledGSS();
      LowerChildren ch;
      ch.insert(v, *ord);
      return LeveledGSS(new_interface<A>(new_lower(std::move(ch), false), i.acc));
    }
    const UpperBranch<A>& b = root_->branch();
    if (!b.empty_acc && b.children.size() == 1 && b.children.contains(v)) return *this;
    const UpperOrd<A>* ord = b.children.find(v);
    if (ord == nullptr) return LeveledGSS();
    UpperChildren<A> ch;
    ch.insert(v, *ord);
    return LeveledGSS(try_promote<A>(new_branch<A>(std::move(ch), std::nullopt)));
  }
  if (!root_->is_branch()) {
    const Interface<A>& i = root_->iface();
    if (i.lower->is_segment()) return LeveledGSS();
    const General& g = i.lower->general();
    if (g.children.empty()) return g.has_empty ? *this : LeveledGSS();
    if (!g.has_empty) return LeveledGSS();
    return LeveledGSS(new_interface<A>(bottom_lower(), i.acc));
  }
  const UpperBranch<A>& b = root_->branch();
  if (b.children.empty()) return *this;
  return LeveledGSS(try_promote<A>(new_branch<A>(UpperChildren<A>{}, b.empty_acc)));
}

// ---------------------------------------------------------------------------
// Building from stacks.

namespace gss_detail {

template <class A>
struct StackTrie {
  struct Entry {
    std::optional<A> acc;
    std::map<uint32_t, uint32_t> children;  // state -> entry index
    // Accumulator shared by every stack through this entry: state 0 none
    // seen, 1 uniform (`uniform` set), 2 mixed.
    uint8_t uniformity = 0;
    const A* uniform = nullptr;
  };
  std::vector<Entry> entries;
  std::map<uint32_t, uint32_t> root;
  std::optional<A> empty_acc;
  // Lower nodes built for one interface, by max depth, for sharing.
  std::map<uint32_t, std::vector<LowerPtr>> interned;

  static void combine(uint8_t& u, const A*& val, uint8_t ou, const A* oval) {
    if (ou == 0 || u == 2) return;
    if (ou == 2) {
      u = 2;
      return;
    }
    if (u == 0) {
      u = 1;
      val = oval;
    } else if (!(*val == *oval)) {
      u = 2;
    }
  }

  void compute_uniformity() {
    for (size_t k = entries.size(); k-- > 0;) {
      Entry& e = entries[k];
      if (e.acc) combine(e.uniformity, e.uniform, 1, &*e.acc);
      for (auto [s, idx] : e.children) {
        combine(e.uniformity, e.uniform, entries[idx].uniformity, entries[idx].uniform);
      }
    }
  }

  LowerPtr intern_lower(LowerPtr node) {
    auto& bucket = interned[node->max_depth()];
    for (const LowerPtr& e : bucket) {
      if (e == node || lower_eq(e, node)) return e;
    }
    bucket.push_back(node);
    return node;
  }

  using Level = std::map<uint32_t, uint32_t>;

  // The accumulator-free graph of a trie level, as a walk (walk.hpp): an
  // entry with children is a sub-call; entries are interned in order.
  struct LowerBuild {
    using Call = const Level*;
    using Result = LowerPtr;
    struct Frame {
      const Level* level;
      Level::const_iterator it;
      LowerChildren ch;
    };
    StackTrie& trie;

    // Adds the entry at `f.it` over the children `c` and steps past it.
    void add(Frame& f, LowerChildren c) {
      const Entry& e = trie.entries[f.it->second];
      LowerPtr node = trie.intern_lower(new_lower(std::move(c), e.acc.has_value()));
      f.ch.insert(f.it->first, single_ord(std::move(node)));
      ++f.it;
    }
    std::optional<LowerPtr> enter(Call level, std::vector<Frame>& frames) {
      frames.push_back(Frame{level, level->begin(), {}});
      return std::nullopt;
    }
    std::optional<Call> next(Frame& f) {
      for (; f.it != f.level->end();) {
        const Entry& e = trie.entries[f.it->second];
        if (!e.children.empty()) return &e.children;
        add(f, LowerChildren{});
      }
      return std::nullopt;
    }
    void give(Frame& f, LowerPtr built) { add(f, lower_children(built)); }
    LowerPtr leave(Frame& f) { return trie.intern_lower(new_lower(std::move(f.ch), false)); }
  };

  LowerPtr build_lower(const Level& level) {
    LowerBuild w{*this};
    return run_walk(w, &level);
  }

  // The graph of a trie level with its accumulators, as a walk (walk.hpp):
  // an entry with children is a sub-call (whose level holds no empty stack);
  // a level with one accumulator is built accumulator-free.
  struct UpperBuild {
    using Call = std::pair<const Level*, const std::optional<A>*>;
    using Result = UpperPtr<A>;
    struct Frame {
      const Level* level;
      const std::optional<A>* acc_here;
      Level::const_iterator it;
      UpperChildren<A> ch;
      UpperOrd<A> ord;  // the entry at `it` while its children are built
    };
    StackTrie& trie;

    std::optional<UpperPtr<A>> enter(Call call, std::vector<Frame>& frames) {
      const Level& level = *call.first;
      const std::optional<A>& acc_here = *call.second;
      uint8_t u = 0;
      const A* val = nullptr;
      for (auto [v, idx] : level) {
        combine(u, val, trie.entries[idx].uniformity, trie.entries[idx].uniform);
      }
      if (acc_here) combine(u, val, 1, &*acc_here);
      if (u == 0) return empty_graph<A>();
      if (u == 1) {
        // One accumulator for the whole level: the accumulator-free form.
        trie.interned.clear();
        LowerPtr l = trie.build_lower(level);
        LowerPtr node = trie.intern_lower(new_lower(lower_children(l), acc_here.has_value()));
        trie.interned.clear();
        return new_interface<A>(std::move(node), *val);
      }
      frames.push_back(Frame{call.first, call.second, level.begin(), {}, {}});
      return std::nullopt;
    }
    std::optional<Call> next(Frame& f) {
      static const std::optional<A> kNone;
      for (; f.it != f.level->end(); ++f.it) {
        const Entry& e = trie.entries[f.it->second];
        f.ord = UpperOrd<A>{};
        if (e.acc) {
          UpperPtr<A> c = try_promote<A>(new_branch<A>(UpperChildren<A>{}, e.acc));
          uint32_t d = c->max_depth();
          f.ord.insert(d, std::move(c));
        }
        if (!e.children.empty()) return Call{&e.children, &kNone};
        f.ch.insert(f.it->first, std::move(f.ord));
      }
      return std::nullopt;
    }
    void give(Frame& f, UpperPtr<A> c) {
      uint32_t d = c->max_depth();
      f.ord.insert(d, std::move(c));
      f.ch.insert(f.it->first, std::move(f.ord));
      ++f.it;
    }
    UpperPtr<A> leave(Frame& f) { return new_branch<A>(std::move(f.ch), *f.acc_here); }
  };

  UpperPtr<A> build_upper(const Level& level, const std::optional<A>& acc_here) {
    UpperBuild w{*this};
    return run_walk(w, {&level, &acc_here});
  }
};

}  // namespace gss_detail

template <class A>
LeveledGSS<A> LeveledGSS<A>::from_stacks(const std::vector<Stack>& pairs) {
  std::map<std::vector<uint32_t>, A> dedup;
  for (const auto& [stack, acc] : pairs) {
    auto it = dedup.find(stack);
    if (it == dedup.end()) {
      dedup.emplace(stack, acc);
    } else {
      it->second = it->second.merge(acc);
    }
  }
  gss_detail::StackTrie<A> trie;
  for (auto& [stack, acc] : dedup) {
    if (stack.empty()) {
      trie.empty_acc = trie.empty_acc ? trie.empty_acc->merge(acc) : acc;
      continue;
    }
    std::map<uint32_t, uint32_t>* level = &trie.root;
    uint32_t idx = 0;
    for (size_t k = stack.size(); k-- > 0;) {
      auto it = level->find(stack[k]);
      if (it == level->end()) {
        idx = static_cast<uint32_t>(trie.entries.size());
        level->emplace(stack[k], idx);
        trie.entries.emplace_back();
      } else {
        idx = it->second;
      }
      level = &trie.entries[idx].children;
    }
    trie.entries[idx].acc = acc;
  }
  trie.compute_uniformity();
  return LeveledGSS(trie.build_upper(trie.root, trie.empty_acc));
}

template <class A>
LeveledGSS<A> LeveledGSS<A>::from_single_stack(std::vector<uint32_t> stack, A acc) {
  LowerPtr b = bottom_lower();
  if (stack.empty()) return LeveledGSS(new_interface<A>(std::move(b), std::move(acc)));
  return LeveledGSS(new_interface<A>(
      new_segment(DynStackVec::from_vec(std::move(stack)), std::move(b)), std::move(acc)));
}

template <class A>
LeveledGSS<A> LeveledGSS<A>::from_sorted_unique_single_value_stacks(
    const std::vector<uint32_t>& values, A acc) {
  if (values.empty()) return LeveledGSS();
  if (values.size() == 1) return from_single_stack({values[0]}, std::move(acc));
  LowerPtr b = bottom_lower();
  LowerChildren ch;
  ch.reserve_small(values.size());
  for (uint32_t v : values) ch.push_back_small(v, gss_detail::single_ord(b));
  return LeveledGSS(
      new_interface<A>(new_lower_precanonicalized(std::move(ch), false), std::move(acc)));
}

}  // namespace zorvane::glr
