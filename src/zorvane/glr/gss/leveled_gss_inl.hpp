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
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"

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
  static const bool enabled = !util::env_present("ZORVANE_DISABLE_PARTIAL_SEGMENT_POP");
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

template <class A>
UpperPtr<A> merge_upperbranches(const UpperBranch<A>& a, const UpperBranch<A>& b) {
  std::optional<A> empty_acc;
  if (a.empty_acc && b.empty_acc) {
    empty_acc = a.empty_acc->merge(*b.empty_acc);
  } else if (a.empty_acc) {
    empty_acc = a.empty_acc;
  } else if (b.empty_acc) {
    empty_acc = b.empty_acc;
  }
  UpperChildren<A> children = a.children;
  if (!a.children.same_persistent_root(b.children)) {
    b.children.for_each([&](uint32_t v, const UpperOrd<A>& mb) {
      const UpperOrd<A>* existing = children.find(v);
      if (existing == nullptr) {
        children.insert(v, mb);
        return;
      }
      UpperOrd<A> ma = *existing;
      mb.for_each([&](uint32_t d, const UpperPtr<A>& cb) {
        const UpperPtr<A>* ca = ma.find(d);
        if (ca == nullptr) {
          ma.insert(d, cb);
        } else if (*ca != cb) {
          UpperPtr<A> m = merge_upper<A>(*ca, cb);
          ma.insert(d, std::move(m));
        }
      });
      children.insert(v, std::move(ma));
    });
  }
  uint32_t depth = std::max(a.max_depth, b.max_depth);
  return try_promote<A>(make_branch<A>(std::move(children), std::move(empty_acc), depth));
}

template <class A>
UpperPtr<A> merge_interfaces(const UpperPtr<A>& a, const UpperPtr<A>& b) {
  const Interface<A>& ia = a->iface();
  const Interface<A>& ib = b->iface();
  if (ia.lower == ib.lower) {
    if (ib.acc.subsumes(ia.acc)) return b;
    if (ia.acc.subsumes(ib.acc)) return a;
    return new_interface<A>(ia.lower, ia.acc.merge(ib.acc));
  }
  if (ia.acc == ib.acc) return new_interface<A>(merge_lower(ia.lower, ib.lower), ia.acc.merge(ib.acc));
  SharedPrefix p = shared_nonempty_deterministic_prefix(ia.lower, ib.lower);
  if (p.prefix.empty()) {
    return merge_upperbranches<A>(interface_to_upperbranch(ia), interface_to_upperbranch(ib));
  }
  UpperPtr<A> s = merge_interfaces<A>(new_interface<A>(p.rest_a, ia.acc),
                                      new_interface<A>(p.rest_b, ib.acc));
  if (!s->is_branch()) {
    // Every level above an interface promotes, each appending its state to
    // one run: build that run in one step instead of one copy per level.
    std::vector<uint32_t> run(p.prefix.rbegin(), p.prefix.rend());
    const Interface<A>& merged = s->iface();
    return new_interface<A>(new_segment(DynStackVec::from_vec(std::move(run)), merged.lower),
                            merged.acc);
  }
  for (size_t i = p.prefix.size(); i-- > 0;) {
    UpperChildren<A> ch;
    ch.insert(p.prefix[i], single_ord(s));
    s = try_promote<A>(new_branch<A>(std::move(ch), std::nullopt));
  }
  return s;
}

template <class A>
UpperPtr<A> merge_upper_impl(const UpperPtr<A>& a, const UpperPtr<A>& b) {
  if (a == b) return a;
  if (a->is_branch() && b->is_branch()) return merge_upperbranches<A>(a->branch(), b->branch());
  if (!a->is_branch() && !b->is_branch()) return merge_interfaces<A>(a, b);
  const UpperPtr<A>& br = a->is_branch() ? a : b;
  const UpperPtr<A>& in = a->is_branch() ? b : a;
  return merge_upperbranches<A>(br->branch(), interface_to_upperbranch(in->iface()));
}

}  // namespace gss_detail

template <class A>
UpperPtr<A> merge_upper(const UpperPtr<A>& a, const UpperPtr<A>& b) {
  return with_stack_room([&] { return gss_detail::merge_upper_impl<A>(a, b); });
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

inline LowerPtr popn_lower(const LowerPtr& node, int64_t n, PtrCountMemo<LowerPtr>& memo);

inline LowerPtr popn_lower_impl(const LowerPtr& node, int64_t n, PtrCountMemo<LowerPtr>& memo) {
  if (n == 0) return node;
  auto key = std::make_pair(node->identity(), n);
  if (!memo.empty()) {
    auto it = memo.find(key);
    if (it != memo.end()) return it->second;
  }
  LowerPtr result;
  if (node->is_segment()) {
    const Segment& s = node->segment();
    int64_t m = static_cast<int64_t>(s.states.size());
    if (n >= m) {
      result = popn_lower(s.base, n - m, memo);
    } else {
      result = new_segment(s.states.take(static_cast<size_t>(m - n)), segment_next(*node));
    }
  } else {
    const General& g = node->general();
    g.children.for_each_child([&](uint32_t, uint32_t, const LowerPtr& c) {
      LowerPtr r = popn_lower(c, n - 1, memo);
      result = result ? merge_lower(result, r) : r;
    });
    if (!result) result = empty_lower();
    if (n == 1 && g.has_empty) result = merge_lower(result, bottom_lower());
  }
  memo.emplace(key, result);
  return result;
}

inline LowerPtr popn_lower(const LowerPtr& node, int64_t n, PtrCountMemo<LowerPtr>& memo) {
  return with_stack_room([&] { return popn_lower_impl(node, n, memo); });
}

template <class A>
struct PopMemos {
  PtrCountMemo<UpperPtr<A>> upper;
  PtrCountMemo<LowerPtr> lower;
};

template <class A>
UpperPtr<A> popn_upper(const UpperPtr<A>& node, int64_t n, PopMemos<A>& memos) {
  return with_stack_room([&]() -> UpperPtr<A> {
    if (n == 0) return node;
    auto key = std::make_pair(static_cast<const void*>(node.get()), n);
    if (!memos.upper.empty()) {
      auto it = memos.upper.find(key);
      if (it != memos.upper.end()) return it->second;
    }
    UpperPtr<A> result;
    if (!node->is_branch()) {
      const Interface<A>& i = node->iface();
      LowerPtr r = popn_lower(i.lower, n, memos.lower);
      result = r->is_empty_lower() ? empty_graph<A>() : new_interface<A>(r, i.acc);
    } else {
      const UpperBranch<A>& b = node->branch();
      UpperPtr<A> run;
      b.children.for_each_child([&](uint32_t, uint32_t, const UpperPtr<A>& c) {
        UpperPtr<A> r = popn_upper<A>(c, n - 1, memos);
        if (!run) {
          run = r;
        } else if (r != run) {
          run = merge_upper<A>(run, r);
        }
      });
      if (n == 1 && b.empty_acc) {
        UpperPtr<A> e = new_interface<A>(bottom_lower(), *b.empty_acc);
        run = run ? merge_upper<A>(run, e) : e;
      }
      result = run ? try_promote<A>(run) : empty_graph<A>();
    }
    memos.upper.emplace(key, result);
    return result;
  });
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

inline LowerPtr fuse_lower(const LowerPtr& node, std::optional<int64_t> depth,
                           PtrCountMemo<LowerPtr>& memo) {
  return with_stack_room([&]() -> LowerPtr {
    if (depth && *depth <= 0) return node;
    auto key = std::make_pair(node->identity(), depth_key(depth));
    if (!memo.empty()) {
      auto it = memo.find(key);
      if (it != memo.end()) return it->second;
    }
    LowerPtr result;
    if (node->is_segment()) {
      const Segment& s = node->segment();
      std::optional<int64_t> bd;
      if (depth) bd = *depth - static_cast<int64_t>(s.states.size());
      LowerPtr f = fuse_lower(s.base, bd, memo);
      result = f == s.base ? node : new_segment(s.states, f);
    } else {
      const General& g = node->general();
      std::optional<int64_t> cd;
      if (depth) cd = *depth - 1;
      bool several = general_has_several(*node);
      bool changed = false;
      std::vector<std::pair<uint32_t, std::vector<LowerPtr>>> groups;
      g.children.for_each([&](uint32_t v, const LowerOrd& ord) {
        groups.emplace_back(v, std::vector<LowerPtr>{});
        ord.for_each([&](uint32_t, const LowerPtr& c) {
          LowerPtr f = fuse_lower(c, cd, memo);
          changed = changed || f != c;
          groups.back().second.push_back(std::move(f));
        });
      });
      if (!several && !changed) {
        result = node;
      } else {
        LowerChildren ch;
        for (auto& [v, list] : groups) {
          if (list.empty()) continue;
          LowerPtr merged = list[0];
          for (size_t k = 1; k < list.size(); ++k) merged = merge_lower(merged, list[k]);
          ch.insert(v, single_ord(std::move(merged)));
        }
        result = new_lower(std::move(ch), g.has_empty);
      }
    }
    memo.emplace(key, result);
    return result;
  });
}

template <class A>
UpperPtr<A> fuse_upper(const UpperPtr<A>& node, std::optional<int64_t> depth,
                       FuseMemos<A>& memos) {
  return with_stack_room([&]() -> UpperPtr<A> {
    if (depth && *depth <= 0) return node;
    auto key = std::make_pair(static_cast<const void*>(node.get()), depth_key(depth));
    if (!memos.upper.empty()) {
      auto it = memos.upper.find(key);
      if (it != memos.upper.end()) return it->second;
    }
    UpperPtr<A> result;
    if (node->is_branch()) {
      const UpperBranch<A>& b = node->branch();
      std::optional<int64_t> cd;
      if (depth) cd = *depth - 1;
      bool several = false;
      bool changed = false;
      std::vector<std::pair<uint32_t, std::vector<UpperPtr<A>>>> groups;
      b.children.for_each([&](uint32_t v, const UpperOrd<A>& ord) {
        several = several || ord.size() > 1;
        groups.emplace_back(v, std::vector<UpperPtr<A>>{});
        ord.for_each([&](uint32_t, const UpperPtr<A>& c) {
          UpperPtr<A> f = fuse_upper<A>(c, cd, memos);
          changed = changed || f != c;
          groups.back().second.push_back(std::move(f));
        });
      });
      if (!several && !changed) {
        result = node;
      } else {
        UpperChildren<A> ch;
        for (auto& [v, list] : groups) {
          if (list.empty()) continue;
          UpperPtr<A> merged = list[0];
          for (size_t k = 1; k < list.size(); ++k) merged = merge_upper<A>(merged, list[k]);
          ch.insert(v, single_ord(std::move(merged)));
        }
        result = try_promote<A>(new_branch<A>(std::move(ch), b.empty_acc));
      }
    } else {
      // The lower part is fused with the interface's own depth, as pops
      // hand an interface's lower its count unchanged.
      const Interface<A>& i = node->iface();
      bool several = general_has_several(*i.lower);
      LowerPtr f = fuse_lower(i.lower, depth, memos.lower);
      result = (!several && f == i.lower) ? node : new_interface<A>(f, i.acc);
    }
    memos.upper.emplace(key, result);
    return result;
  });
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

  LowerPtr build_lower(const std::map<uint32_t, uint32_t>& level) {
    return with_stack_room([&] {
      LowerChildren ch;
      for (auto [v, idx] : level) {
        const Entry& e = entries[idx];
        LowerChildren c;
        if (!e.children.empty()) c = lower_children(build_lower(e.children));
        LowerPtr node = intern_lower(new_lower(std::move(c), e.acc.has_value()));
        ch.insert(v, single_ord(std::move(node)));
      }
      return intern_lower(new_lower(std::move(ch), false));
    });
  }

  UpperPtr<A> build_upper(const std::map<uint32_t, uint32_t>& level,
                          const std::optional<A>& acc_here) {
    return with_stack_room([&]() -> UpperPtr<A> {
      uint8_t u = 0;
      const A* val = nullptr;
      for (auto [v, idx] : level) combine(u, val, entries[idx].uniformity, entries[idx].uniform);
      if (acc_here) combine(u, val, 1, &*acc_here);
      if (u == 0) return empty_graph<A>();
      if (u == 1) {
        // One accumulator for the whole level: the accumulator-free form.
        interned.clear();
        LowerPtr l = build_lower(level);
        LowerPtr node = intern_lower(new_lower(lower_children(l), acc_here.has_value()));
        interned.clear();
        return new_interface<A>(std::move(node), *val);
      }
      UpperChildren<A> ch;
      for (auto [v, idx] : level) {
        const Entry& e = entries[idx];
        UpperOrd<A> ord;
        if (e.acc) {
          UpperPtr<A> c = try_promote<A>(new_branch<A>(UpperChildren<A>{}, e.acc));
          uint32_t d = c->max_depth();
          ord.insert(d, std::move(c));
        }
        if (!e.children.empty()) {
          UpperPtr<A> c = build_upper(e.children, std::nullopt);
          uint32_t d = c->max_depth();
          ord.insert(d, std::move(c));
        }
        ch.insert(v, std::move(ord));
      }
      return new_branch<A>(std::move(ch), acc_here);
    });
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
