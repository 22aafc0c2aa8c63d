// Template bodies of the leveled GSS, part two: traversals, shape queries,
// accumulator maps and prunes, top-value and prefix queries, decomposition,
// indexed export and single-path in-place edits. Included only by
// leveled_gss.cpp.
#pragma once

#include <fmt/format.h>

#include <deque>

#include "zorvane/glr/gss/leveled_gss_inl.hpp"

namespace zorvane::glr {
namespace gss_detail {

// Depth-first enumeration of stacks with an explicit frame stack, so a deep
// graph cannot exhaust the native stack.
template <class A>
struct StackWalker {
  size_t bound;
  const typename LeveledGSS<A>::StackVisitor* visit = nullptr;
  const std::function<void(size_t)>* visit_len = nullptr;
  size_t count = 0;
  std::vector<uint32_t> path;
  struct Item {
    uint32_t top;
    const Upper<A>* u;
    const Lower* l;
  };
  struct Frame {
    const A* acc;
    size_t path_len;
    std::vector<Item> items;
    size_t next = 0;
  };
  std::vector<Frame> frames;

  bool report(const A& acc) {
    if (count >= bound) return false;
    ++count;
    if (visit) {
      (*visit)(std::span<const uint32_t>(path.data(), path.size()), acc);
    } else {
      (*visit_len)(path.size());
    }
    return true;
  }
  bool enter_lower(const Lower* l, const A* acc) {
    while (l->is_segment()) {
      const Segment& s = l->segment();
      for (size_t k = s.states.size(); k-- > 0;) path.push_back(s.states[k]);
      l = s.base.get();
    }
    const General& g = l->general();
    if (g.has_empty && !report(*acc)) return false;
    Frame f{acc, path.size(), {}, 0};
    g.children.for_each_child(
        [&](uint32_t v, uint32_t, const LowerPtr& c) { f.items.push_back({v, nullptr, c.get()}); });
    if (!f.items.empty()) frames.push_back(std::move(f));
    return true;
  }
  bool enter_upper(const Upper<A>* u) {
    if (!u->is_branch()) return enter_lower(u->iface().lower.get(), &u->iface().acc);
    const UpperBranch<A>& b = u->branch();
    if (b.empty_acc && !report(*b.empty_acc)) return false;
    Frame f{nullptr, path.size(), {}, 0};
    b.children.for_each_child([&](uint32_t v, uint32_t, const UpperPtr<A>& c) {
      f.items.push_back({v, c.get(), nullptr});
    });
    if (!f.items.empty()) frames.push_back(std::move(f));
    return true;
  }
  bool run(const Upper<A>* root) {
    if (!enter_upper(root)) return false;
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next == f.items.size()) {
        frames.pop_back();
        continue;
      }
      Item it = f.items[f.next++];
      const A* acc = f.acc;
      path.resize(f.path_len);
      path.push_back(it.top);
      if (!(it.u ? enter_upper(it.u) : enter_lower(it.l, acc))) return false;
    }
    return true;
  }
};

inline size_t capped_add(size_t a, size_t b, size_t cap) {
  size_t s = a + b;
  if (s < a) s = SIZE_MAX;
  return std::min(s, cap);
}

// Counts stacks up to `cap`, as two walks (walk.hpp) over memos by node
// identity. A lower node's count is remembered by its parent, an upper
// node's by itself.
struct PathCounter {
  size_t cap;
  std::unordered_map<const void*, size_t> upper;
  std::unordered_map<const void*, size_t> lower;

  // Frames of both walks: the node's children, the running total.
  template <class T>
  struct CountFrame {
    const void* node;
    std::vector<const T*> kids;
    size_t next = 0;
    size_t total = 0;
  };

  struct LowerCount {
    using Call = const Lower*;
    using Result = size_t;
    using Frame = CountFrame<LowerPtr>;
    PathCounter& pc;

    std::optional<size_t> enter(const Lower* node, std::vector<Frame>& frames) {
      while (node->is_segment()) node = node->segment().base.get();
      const General& g = node->general();
      size_t total = g.has_empty ? 1 : 0;
      if (total >= pc.cap) return pc.cap;
      Frame f{node, {}, 0, total};
      g.children.for_each_child([&](uint32_t, uint32_t, const LowerPtr& c) { f.kids.push_back(&c); });
      frames.push_back(std::move(f));
      return std::nullopt;
    }
    std::optional<const Lower*> next(Frame& f) {
      while (f.next < f.kids.size() && f.total != pc.cap) {
        const Lower* c = f.kids[f.next]->get();
        auto it = pc.lower.find(c->identity());
        if (it == pc.lower.end()) return c;
        f.total = capped_add(f.total, it->second, pc.cap);
        ++f.next;
      }
      return std::nullopt;
    }
    void give(Frame& f, size_t n) {
      pc.lower.emplace((*f.kids[f.next])->identity(), n);
      f.total = capped_add(f.total, n, pc.cap);
      ++f.next;
    }
    size_t leave(Frame& f) { return f.total; }
  };

  template <class A>
  struct UpperCount {
    using Call = const Upper<A>*;
    using Result = size_t;
    using Frame = CountFrame<UpperPtr<A>>;
    PathCounter& pc;

    std::optional<size_t> enter(const Upper<A>* node, std::vector<Frame>& frames) {
      auto it = pc.upper.find(node);
      if (it != pc.upper.end()) return it->second;
      if (!node->is_branch()) {
        LowerCount w{pc};
        size_t total = std::min(pc.cap, run_walk(w, node->iface().lower.get()));
        pc.upper.emplace(node, total);
        return total;
      }
      const UpperBranch<A>& b = node->branch();
      Frame f{node, {}, 0, b.empty_acc ? size_t{1} : size_t{0}};
      if (f.total >= pc.cap) f.total = pc.cap;
      b.children.for_each_child(
          [&](uint32_t, uint32_t, const UpperPtr<A>& c) { f.kids.push_back(&c); });
      frames.push_back(std::move(f));
      return std::nullopt;
    }
    std::optional<const Upper<A>*> next(Frame& f) {
      if (f.next == f.kids.size() || f.total == pc.cap) return std::nullopt;
      return f.kids[f.next++]->get();
    }
    void give(Frame& f, size_t n) { f.total = capped_add(f.total, n, pc.cap); }
    size_t leave(Frame& f) {
      pc.upper.emplace(f.node, f.total);
      return f.total;
    }
  };

  template <class A>
  size_t count_upper(const Upper<A>* node) {
    UpperCount<A> w{*this};
    return run_walk(w, node);
  }
};

// The children of a branch being rebuilt, top value by top value: `advance`
// hands out the next child, calling `open()` before the first child of each
// top value and `close()` after its last (for a top value without children
// too). Points into the branch, which outlives the walk.
template <class A>
struct BranchCursor {
  std::vector<std::pair<uint32_t, const UpperOrd<A>*>> groups;
  std::vector<const UpperPtr<A>*> kids;  // of the open group
  size_t group = 0;                      // groups opened so far
  size_t next = 0;                       // next kid of the open group
  bool open = false;

  explicit BranchCursor(const UpperChildren<A>& children) {
    children.for_each(
        [&](uint32_t v, const UpperOrd<A>& ord) { groups.emplace_back(v, &ord); });
  }
  uint32_t top() const { return groups[group - 1].first; }
  const UpperOrd<A>& ord() const { return *groups[group - 1].second; }
  const UpperPtr<A>& current() const { return *kids[next - 1]; }

  template <class Open, class Close>
  const UpperPtr<A>* advance(Open&& on_open, Close&& on_close) {
    while (true) {
      if (open) {
        if (next < kids.size()) return kids[next++];
        on_close();
        open = false;
      }
      if (group == groups.size()) return nullptr;
      ++group;
      kids.clear();
      next = 0;
      open = true;
      ord().for_each([&](uint32_t, const UpperPtr<A>& c) { kids.push_back(&c); });
      on_open();
    }
  }
};

// Accumulator prune with a linear memo of distinct accumulators.
template <class A, class B>
struct Pruner {
  const std::function<std::optional<B>(const A&)>& f;
  bool promote;
  std::vector<std::pair<A, std::optional<B>>> memo;

  std::optional<B> mutate(const A& acc) {
    for (const auto& [in, out] : memo) {
      if (in == acc) return out;
    }
    std::optional<B> r = f(acc);
    memo.emplace_back(acc, r);
    return r;
  }

  // Inserts a kept child; a second child that reaches the same depth under
  // one top value is merged with the first, never replacing it (a pruned
  // Branch child can shrink to a depth its sibling already has).
  static void insert_kept(UpperOrd<B>& ord, UpperPtr<B> child) {
    uint32_t d = child->max_depth();
    if (const UpperPtr<B>* existing = ord.find(d)) {
      UpperPtr<B> merged = merge_upper<B>(*existing, child);
      ord.insert(d, std::move(merged));
    } else {
      ord.insert(d, std::move(child));
    }
  }

  // Full rebuild with promotion, as a walk (walk.hpp); nullptr for a removed
  // node.
  struct Rebuild {
    using Call = const UpperPtr<A>*;
    using Result = UpperPtr<B>;
    struct Frame {
      std::optional<B> empty;
      BranchCursor<A> cur;
      UpperChildren<B> ch;
      UpperOrd<B> nord;
    };
    Pruner& p;

    std::optional<UpperPtr<B>> enter(Call call, std::vector<Frame>& frames) {
      const UpperPtr<A>& node = *call;
      if (!node->is_branch()) {
        std::optional<B> r = p.mutate(node->iface().acc);
        if (!r) return UpperPtr<B>(nullptr);
        return try_promote<B>(new_interface<B>(node->iface().lower, std::move(*r)));
      }
      const UpperBranch<A>& b = node->branch();
      std::optional<B> empty = b.empty_acc ? p.mutate(*b.empty_acc) : std::nullopt;
      frames.push_back(Frame{std::move(empty), BranchCursor<A>(b.children), {}, {}});
      return std::nullopt;
    }
    std::optional<Call> next(Frame& f) {
      const UpperPtr<A>* c = f.cur.advance([&] { f.nord = UpperOrd<B>{}; },
                                           [&] {
                                             if (!f.nord.empty()) {
                                               f.ch.insert(f.cur.top(), std::move(f.nord));
                                             }
                                           });
      if (c == nullptr) return std::nullopt;
      return c;
    }
    void give(Frame& f, UpperPtr<B> t) {
      if (t) insert_kept(f.nord, std::move(t));
    }
    UpperPtr<B> leave(Frame& f) {
      if (f.ch.empty() && !f.empty) return nullptr;
      return try_promote<B>(new_branch<B>(std::move(f.ch), std::move(f.empty)));
    }
  };

  UpperPtr<B> transform(const UpperPtr<A>& node) {
    Rebuild w{*this};
    return run_walk(w, &node);
  }
};

// The prune that keeps unchanged nodes as the same handles (A == B).
template <class A>
struct NoPromotePruner {
  Pruner<A, A> base;

  // The rebuild as a walk (walk.hpp); nullptr for a removed node.
  struct Rebuild {
    using Call = const UpperPtr<A>*;
    using Result = UpperPtr<A>;
    struct Frame {
      const UpperPtr<A>* node;
      std::optional<A> empty;
      bool unchanged;
      // A branch with no empty stack over one child: that child and the
      // answer for it (`asked` once handed out).
      const UpperPtr<A>* only = nullptr;
      bool asked = false;
      UpperPtr<A> only_result;
      // Any other branch: its children group by group.
      std::optional<BranchCursor<A>> cur;
      UpperChildren<A> ch;
      UpperOrd<A> nord;
      size_t kept = 0;
    };
    NoPromotePruner& np;

    std::optional<UpperPtr<A>> enter(Call call, std::vector<Frame>& frames) {
      const UpperPtr<A>& node = *call;
      if (!node->is_branch()) {
        std::optional<A> r = np.base.mutate(node->iface().acc);
        if (!r) return UpperPtr<A>(nullptr);
        if (*r == node->iface().acc) return node;
        return new_interface<A>(node->iface().lower, std::move(*r));
      }
      const UpperBranch<A>& b = node->branch();
      std::optional<A> empty = b.empty_acc ? np.base.mutate(*b.empty_acc) : std::nullopt;
      bool unchanged = !b.empty_acc || (empty && *empty == *b.empty_acc);
      Frame f{call, std::move(empty), unchanged};
      if (!f.empty && b.children.size() == 1) f.only = b.children.single()->second->single();
      if (f.only == nullptr) f.cur.emplace(b.children);
      frames.push_back(std::move(f));
      return std::nullopt;
    }
    std::optional<Call> next(Frame& f) {
      if (f.only != nullptr) {
        if (f.asked) return std::nullopt;
        f.asked = true;
        return f.only;
      }
      const UpperPtr<A>* c = f.cur->advance(
          [&] {
            f.nord = UpperOrd<A>{};
            f.kept = 0;
          },
          [&] {
            size_t n = f.cur->ord().size();
            if (f.nord.size() != n || f.kept != n) f.unchanged = false;
            if (!f.nord.empty()) f.ch.insert(f.cur->top(), std::move(f.nord));
          });
      if (c == nullptr) return std::nullopt;
      return c;
    }
    void give(Frame& f, UpperPtr<A> t) {
      if (f.only != nullptr) {
        f.only_result = std::move(t);
        return;
      }
      if (!t) {
        f.unchanged = false;
        return;
      }
      if (t != f.cur->current()) f.unchanged = false;
      ++f.kept;
      Pruner<A, A>::insert_kept(f.nord, std::move(t));
    }
    UpperPtr<A> leave(Frame& f) {
      const UpperPtr<A>& node = *f.node;
      if (f.only != nullptr) {
        UpperPtr<A>& t = f.only_result;
        if (!t) return nullptr;
        if (t == *f.only && f.unchanged) return node;
        UpperChildren<A> ch;
        ch.insert(node->branch().children.single()->first, single_ord(std::move(t)));
        return new_branch<A>(std::move(ch), std::nullopt);
      }
      if (f.ch.size() != node->branch().children.size()) f.unchanged = false;
      if (f.ch.empty() && !f.empty) return nullptr;
      if (f.unchanged) return node;
      return new_branch<A>(std::move(f.ch), std::move(f.empty));
    }
  };

  UpperPtr<A> transform_np(const UpperPtr<A>& node) {
    Rebuild w{*this};
    return run_walk(w, &node);
  }
};

template <class A>
struct AccHash {
  size_t operator()(const A& a) const { return a.hash(); }
};

template <class A, class B>
struct Applier {
  const std::function<B(const A&)>& f;
  std::unordered_map<A, B, AccHash<A>> memo;

  B map_acc(const A& acc) {
    if (!memo.empty()) {
      auto it = memo.find(acc);
      if (it != memo.end()) return it->second;
    }
    B r = f(acc);
    memo.emplace(acc, r);
    return r;
  }
  // The rebuild as a walk (walk.hpp).
  struct Rebuild {
    using Call = const UpperPtr<A>*;
    using Result = UpperPtr<B>;
    struct Frame {
      std::optional<B> empty;
      BranchCursor<A> cur;
      UpperChildren<B> ch;
      UpperOrd<B> nord;
    };
    Applier& ap;

    std::optional<UpperPtr<B>> enter(Call call, std::vector<Frame>& frames) {
      const UpperPtr<A>& node = *call;
      if (!node->is_branch()) {
        return try_promote<B>(new_interface<B>(node->iface().lower, ap.map_acc(node->iface().acc)));
      }
      const UpperBranch<A>& b = node->branch();
      std::optional<B> empty;
      if (b.empty_acc) empty = ap.map_acc(*b.empty_acc);
      frames.push_back(Frame{std::move(empty), BranchCursor<A>(b.children), {}, {}});
      return std::nullopt;
    }
    std::optional<Call> next(Frame& f) {
      const UpperPtr<A>* c =
          f.cur.advance([&] { f.nord = UpperOrd<B>{}; },
                        [&] { f.ch.insert(f.cur.top(), std::move(f.nord)); });
      if (c == nullptr) return std::nullopt;
      return c;
    }
    void give(Frame& f, UpperPtr<B> t) {
      uint32_t d = t->max_depth();
      f.nord.insert(d, std::move(t));
    }
    UpperPtr<B> leave(Frame& f) {
      return try_promote<B>(new_branch<B>(std::move(f.ch), std::move(f.empty)));
    }
  };

  UpperPtr<B> transform(const UpperPtr<A>& node) {
    Rebuild w{*this};
    return run_walk(w, &node);
  }
};

}  // namespace gss_detail

// ---------------------------------------------------------------------------
// Traversals.

template <class A>
bool LeveledGSS<A>::for_each_stack_top_first_bounded(size_t bound,
                                                     const StackVisitor& visit) const {
  gss_detail::StackWalker<A> w{bound};
  w.visit = &visit;
  return w.run(root_.get());
}

template <class A>
bool LeveledGSS<A>::for_each_stack_len_bounded(size_t bound,
                                               const std::function<void(size_t)>& visit) const {
  gss_detail::StackWalker<A> w{bound};
  w.visit_len = &visit;
  return w.run(root_.get());
}

template <class A>
std::optional<A> LeveledGSS<A>::single_path_top_first_and_acc(
    std::vector<uint32_t>& buffer) const {
  const Upper<A>* u = root_.get();
  while (u->is_branch()) {
    const UpperBranch<A>& b = u->branch();
    if (b.empty_acc) return std::nullopt;
    auto single = b.children.single();
    if (!single) return std::nullopt;
    const UpperPtr<A>* c = single->second->single();
    if (c == nullptr) return std::nullopt;
    buffer.push_back(single->first);
    u = c->get();
  }
  const Lower* l = u->iface().lower.get();
  while (true) {
    while (l->is_segment()) {
      const Segment& s = l->segment();
      for (size_t k = s.states.size(); k-- > 0;) buffer.push_back(s.states[k]);
      l = s.base.get();
    }
    const General& g = l->general();
    if (g.has_empty) {
      if (g.children.empty()) return u->iface().acc;
      return std::nullopt;
    }
    auto single = g.children.single();
    if (!single) return std::nullopt;
    const LowerPtr* c = single->second->single();
    if (c == nullptr) return std::nullopt;
    buffer.push_back(single->first);
    l = c->get();
  }
}

template <class A>
void LeveledGSS<A>::for_each_acc(const std::function<void(const A&)>& visit) const {
  VisitedPtrs seen;
  std::vector<const Upper<A>*> work{root_.get()};
  while (!work.empty()) {
    const Upper<A>* u = work.back();
    work.pop_back();
    if (!seen.insert(u)) continue;
    if (!u->is_branch()) {
      visit(u->iface().acc);
      continue;
    }
    const UpperBranch<A>& b = u->branch();
    if (b.empty_acc) visit(*b.empty_acc);
    std::vector<const Upper<A>*> kids;
    b.children.for_each_child(
        [&](uint32_t, uint32_t, const UpperPtr<A>& c) { kids.push_back(c.get()); });
    // Reverse so the first child is walked first (pre-order, child order).
    work.insert(work.end(), kids.rbegin(), kids.rend());
  }
}

template <class A>
std::optional<std::vector<typename LeveledGSS<A>::Stack>> LeveledGSS<A>::to_stacks(
    size_t bound) const {
  std::vector<Stack> out;
  bool all = for_each_stack_top_first_bounded(
      bound, [&](std::span<const uint32_t> path, const A& acc) {
        std::vector<uint32_t> s(path.rbegin(), path.rend());
        out.emplace_back(std::move(s), acc);
      });
  if (!all) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------
// Shape queries.

template <class A>
size_t LeveledGSS<A>::path_count_at_most(size_t cap) const {
  if (cap == 0 || is_empty()) return 0;
  gss_detail::PathCounter counter{cap, {}, {}};
  return counter.count_upper<A>(root_.get());
}

template <class A>
size_t LeveledGSS<A>::node_count_at_most(size_t cap) const {
  if (cap == 0 || is_empty()) return 0;
  std::vector<const Upper<A>*> uppers{root_.get()};
  std::vector<const Lower*> lowers;
  std::unordered_set<const void*> seen_u;
  std::unordered_set<const void*> seen_l;
  size_t count = 0;
  while (!uppers.empty()) {
    const Upper<A>* u = uppers.back();
    uppers.pop_back();
    if (!seen_u.insert(u).second) continue;
    if (++count >= cap) return cap;
    if (!u->is_branch()) {
      lowers.push_back(u->iface().lower.get());
    } else {
      u->branch().children.for_each_child(
          [&](uint32_t, uint32_t, const UpperPtr<A>& c) { uppers.push_back(c.get()); });
    }
  }
  while (!lowers.empty()) {
    const Lower* l = lowers.back();
    lowers.pop_back();
    if (!seen_l.insert(l->identity()).second) continue;
    if (++count >= cap) return cap;
    if (l->is_segment()) {
      lowers.push_back(l->segment().base.get());
    } else {
      l->general().children.for_each_child(
          [&](uint32_t, uint32_t, const LowerPtr& c) { lowers.push_back(c.get()); });
    }
  }
  return count;
}

template <class A>
std::optional<std::pair<std::vector<uint32_t>, A>> LeveledGSS<A>::try_single_stack_bounded(
    size_t limit) const {
  if (root_->max_depth() > limit) return std::nullopt;
  std::vector<uint32_t> buffer;
  std::optional<A> acc = single_path_top_first_and_acc(buffer);
  if (!acc) return std::nullopt;
  std::reverse(buffer.begin(), buffer.end());
  return std::make_pair(std::move(buffer), std::move(*acc));
}

template <class A>
std::optional<A> LeveledGSS<A>::single_path_acc() const {
  if (root_->is_branch()) return std::nullopt;
  if (!single_path_terminal_floor()) return std::nullopt;
  return root_->iface().acc;
}

template <class A>
std::optional<A> LeveledGSS<A>::uniform_accumulator() const {
  std::optional<A> first;
  bool uniform = true;
  for_each_acc([&](const A& acc) {
    if (!first) {
      first = acc;
    } else if (!(*first == acc)) {
      uniform = false;
    }
  });
  if (!uniform) return std::nullopt;
  return first;
}

template <class A>
std::optional<LeveledGSS<A>> LeveledGSS<A>::with_uniform_accumulator(A acc) const {
  if (root_->is_branch()) return std::nullopt;
  return LeveledGSS(new_interface<A>(root_->iface().lower, std::move(acc)));
}

template <class A>
std::optional<std::vector<std::pair<LeveledGSS<Unit>, A>>>
LeveledGSS<A>::partition_by_accumulator_at_most(size_t max_accs, size_t max_nodes) const {
  std::vector<A> distinct;
  std::vector<const Upper<A>*> work{root_.get()};
  std::unordered_set<const void*> seen;
  auto note = [&](const A& acc) {
    for (const A& d : distinct) {
      if (d == acc) return true;
    }
    if (distinct.size() >= max_accs) return false;
    distinct.push_back(acc);
    return true;
  };
  while (!work.empty()) {
    const Upper<A>* u = work.back();
    work.pop_back();
    if (!seen.insert(u).second) continue;
    if (seen.size() > max_nodes) return std::nullopt;
    if (!u->is_branch()) {
      if (!note(u->iface().acc)) return std::nullopt;
      continue;
    }
    const UpperBranch<A>& b = u->branch();
    if (b.empty_acc && !note(*b.empty_acc)) return std::nullopt;
    b.children.for_each_child(
        [&](uint32_t, uint32_t, const UpperPtr<A>& c) { work.push_back(c.get()); });
  }
  std::vector<std::pair<LeveledGSS<Unit>, A>> out;
  for (const A& a : distinct) {
    std::function<std::optional<Unit>(const A&)> keep = [&](const A& x) -> std::optional<Unit> {
      if (x == a) return Unit{};
      return std::nullopt;
    };
    out.emplace_back(apply_and_prune<Unit>(keep), a);
  }
  return out;
}

template <class A>
bool LeveledGSS<A>::reserve_single_segment_capacity(size_t capacity) {
  if (root_->is_branch()) return false;
  if (root_.use_count() > 1) root_ = std::make_shared<Upper<A>>(*root_);
  Interface<A>& i = root_->iface();
  if (!i.lower->is_segment()) return false;
  if (i.lower.use_count() > 1) i.lower = std::make_shared<Lower>(*i.lower);
  std::shared_ptr<Segment>& seg = std::get<1>(i.lower->node);
  if (seg.use_count() > 1) {
    seg = std::make_shared<Segment>(*seg);
  } else {
    seg->rest_cache.reset();
  }
  return seg->states.try_reserve(capacity);
}

template <class A>
LeveledGSSSummary LeveledGSS<A>::summary() const {
  LeveledGSSSummary s;
  std::unordered_set<const void*> seen_u;
  std::unordered_set<const void*> seen_l;
  std::deque<const Upper<A>*> uq{root_.get()};
  std::deque<const Lower*> lq;
  while (!uq.empty()) {
    const Upper<A>* u = uq.front();
    uq.pop_front();
    if (!seen_u.insert(u).second) continue;
    if (u->is_branch()) {
      const UpperBranch<A>& b = u->branch();
      ++s.upperbranch_nodes;
      if (b.empty_acc) ++s.accumulator_instances;
      b.children.for_each_child([&](uint32_t, uint32_t, const UpperPtr<A>& c) {
        ++s.total_edges;
        uq.push_back(c.get());
      });
    } else {
      ++s.interface_nodes;
      ++s.accumulator_instances;
      ++s.total_edges;
      lq.push_back(u->iface().lower.get());
    }
  }
  auto visit_general = [&](const Lower* l) {
    ++s.lower_nodes;
    ++s.lower_general_nodes;
    l->general().children.for_each_child([&](uint32_t, uint32_t, const LowerPtr& c) {
      ++s.total_edges;
      lq.push_back(c.get());
    });
  };
  while (!lq.empty()) {
    const Lower* l = lq.front();
    lq.pop_front();
    if (!seen_l.insert(l->identity()).second) continue;
    if (!l->is_segment()) {
      visit_general(l);
      continue;
    }
    ++s.lower_nodes;
    ++s.lower_segment_nodes;
    ++s.total_edges;
    const Lower* b = l->segment().base.get();
    bool stopped = false;
    while (b->is_segment()) {
      if (!seen_l.insert(b->identity()).second) {
        stopped = true;
        break;
      }
      ++s.lower_nodes;
      ++s.lower_segment_nodes;
      ++s.total_edges;
      b = b->segment().base.get();
    }
    if (!stopped && seen_l.insert(b->identity()).second) visit_general(b);
  }
  s.top_values_count = upper_children_keys(*root_).size();
  s.max_depth = root_->max_depth();
  s.total_unique_nodes = s.upperbranch_nodes + s.interface_nodes + s.lower_nodes;
  return s;
}

template <class A>
bool LeveledGSS<A>::eq(const LeveledGSS& other) const {
  return root_ == other.root_ || upper_eq<A>(root_, other.root_);
}

template <class A>
std::optional<bool> LeveledGSS<A>::semantically_eq(const LeveledGSS& other, size_t bound) const {
  if (eq(other)) return true;
  auto a = to_stacks(bound);
  if (!a) return std::nullopt;
  auto b = other.to_stacks(bound);
  if (!b) return std::nullopt;
  if (a->empty()) return b->empty();
  if (b->empty()) return false;
  auto covered = [](const std::vector<Stack>& xs, const std::vector<Stack>& ys) {
    for (const auto& x : xs) {
      bool found = false;
      for (const auto& y : ys) {
        if (x.first == y.first && x.second == y.second) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  };
  return covered(*a, *b) && covered(*b, *a);
}

template <class A>
std::string LeveledGSS<A>::debug_string() const {
  return fmt::format("LeveledGSS {{ top_values: {}, max_depth: {}, .. }}",
                     upper_children_keys(*root_).size(), root_->max_depth());
}

// ---------------------------------------------------------------------------
// Accumulator maps and prunes.

template <class A>
template <class B>
LeveledGSS<B> LeveledGSS<A>::apply_and_prune(
    const std::function<std::optional<B>(const A&)>& f) const {
  if (!root_->is_branch()) {
    std::optional<B> r = f(root_->iface().acc);
    if (!r) return LeveledGSS<B>();
    return LeveledGSS<B>(new_interface<B>(root_->iface().lower, std::move(*r)));
  }
  if (is_empty()) return LeveledGSS<B>();
  gss_detail::Pruner<A, B> p{f, true, {}};
  UpperPtr<B> r = p.transform(root_);
  if (!r) return LeveledGSS<B>();
  return LeveledGSS<B>(std::move(r));
}

template <class A>
LeveledGSS<A> LeveledGSS<A>::apply_and_prune_no_promote(
    const std::function<std::optional<A>(const A&)>& f) const {
  if (!root_->is_branch()) {
    std::optional<A> r = f(root_->iface().acc);
    if (!r) return LeveledGSS();
    if (*r == root_->iface().acc) return *this;
    return LeveledGSS(new_interface<A>(root_->iface().lower, std::move(*r)));
  }
  if (is_empty()) return *this;
  gss_detail::NoPromotePruner<A> p{{f, false, {}}};
  UpperPtr<A> r = p.transform_np(root_);
  if (!r) return LeveledGSS();
  return LeveledGSS(std::move(r));
}

template <class A>
template <class B>
LeveledGSS<B> LeveledGSS<A>::apply(const std::function<B(const A&)>& f) const {
  gss_detail::Applier<A, B> ap{f, {}};
  return LeveledGSS<B>(ap.transform(root_));
}

template <class A>
bool LeveledGSS<A>::all_accs_satisfy(const std::function<bool(const A&)>& pred) const {
  std::vector<const Upper<A>*> work{root_.get()};
  std::unordered_set<const void*> seen;
  while (!work.empty()) {
    const Upper<A>* u = work.back();
    work.pop_back();
    if (!seen.insert(u).second) continue;
    if (!u->is_branch()) {
      if (!pred(u->iface().acc)) return false;
      continue;
    }
    const UpperBranch<A>& b = u->branch();
    if (b.empty_acc && !pred(*b.empty_acc)) return false;
    std::vector<const Upper<A>*> kids;
    b.children.for_each_child(
        [&](uint32_t, uint32_t, const UpperPtr<A>& c) { kids.push_back(c.get()); });
    work.insert(work.end(), kids.rbegin(), kids.rend());
  }
  return true;
}

// ---------------------------------------------------------------------------
// Top values and prefix queries.

template <class A>
void LeveledGSS<A>::for_each_top_value(const std::function<void(uint32_t)>& f) const {
  for (uint32_t v : upper_children_keys(*root_)) f(v);
}

template <class A>
bool LeveledGSS<A>::any_prefix_matching(
    uint32_t start, const std::function<PrefixStep(uint32_t, uint32_t)>& matcher) const {
  struct Item {
    const Upper<A>* u;
    const Lower* l;
    uint32_t q;
  };
  std::vector<Item> work{{root_.get(), nullptr, start}};
  std::set<std::tuple<const void*, bool, uint32_t>> visited;
  while (!work.empty()) {
    Item it = work.back();
    work.pop_back();
    const void* id = it.u ? static_cast<const void*>(it.u) : it.l->identity();
    if (!visited.insert({id, it.u != nullptr, it.q}).second) continue;
    if (it.u && !it.u->is_branch()) {
      work.push_back({nullptr, it.u->iface().lower.get(), it.q});
      continue;
    }
    if (it.l && it.l->is_segment()) {
      const Segment& s = it.l->segment();
      uint32_t q = it.q;
      bool rejected = false;
      for (size_t k = s.states.size(); k-- > 0;) {
        PrefixStep st = matcher(q, s.states[k]);
        if (st.kind == PrefixStep::Kind::kAccept) return true;
        if (st.kind == PrefixStep::Kind::kReject) {
          rejected = true;
          break;
        }
        q = st.next;
      }
      if (!rejected) work.push_back({nullptr, s.base.get(), q});
      continue;
    }
    bool accepted = false;
    auto step = [&](uint32_t v, auto&& push_children) {
      if (accepted) return;
      PrefixStep st = matcher(it.q, v);
      if (st.kind == PrefixStep::Kind::kAccept) {
        accepted = true;
      } else if (st.kind == PrefixStep::Kind::kContinue) {
        push_children(st.next);
      }
    };
    if (it.u) {
      it.u->branch().children.for_each([&](uint32_t v, const UpperOrd<A>& ord) {
        step(v, [&](uint32_t q) {
          ord.for_each([&](uint32_t, const UpperPtr<A>& c) { work.push_back({c.get(), nullptr, q}); });
        });
      });
    } else {
      it.l->general().children.for_each([&](uint32_t v, const LowerOrd& ord) {
        step(v, [&](uint32_t q) {
          ord.for_each([&](uint32_t, const LowerPtr& c) { work.push_back({nullptr, c.get(), q}); });
        });
      });
    }
    if (accepted) return true;
  }
  return false;
}

template <class A>
LeveledGSS<A> LeveledGSS<A>::map_nonempty_top_prefixes(
    const std::function<std::optional<uint32_t>(uint32_t)>& f) const {
  using Node = IndexedLeveledGssNode<A>;
  auto [records, root_id] = indexed_dag();
  std::unordered_map<uint32_t, std::optional<uint32_t>> answers;
  auto image = [&](uint32_t x) {
    auto it = answers.find(x);
    if (it != answers.end()) return it->second;
    std::optional<uint32_t> r = f(x);
    answers.emplace(x, r);
    return r;
  };
  LowerPtr bottom = new_lower_precanonicalized(LowerChildren{}, true);
  std::vector<LowerPtr> lowers(records.size());
  std::vector<UpperPtr<A>> uppers(records.size());
  std::vector<std::optional<A>> totals(records.size());
  auto merge_acc = [](std::optional<A>& target, const std::optional<A>& source) {
    if (!source) return;
    target = target ? target->merge(*source) : *source;
  };
  for (size_t k = 0; k < records.size(); ++k) {
    const Node& r = records[k];
    switch (r.kind) {
      case Node::Kind::kGeneral: {
        LowerChildren ch;
        bool e = r.has_empty;
        for (auto [v, j] : r.children) {
          if (!lowers[j]) continue;
          if (auto w = image(v)) {
            insert_lower_child_shared(ch, *w, lowers[j]->max_depth(), lowers[j]);
          } else {
            e = true;
          }
        }
        if (e || !ch.empty()) lowers[k] = new_lower_precanonicalized(std::move(ch), e);
        break;
      }
      case Node::Kind::kSegment: {
        if (!lowers[r.base]) break;
        std::vector<uint32_t> images;
        size_t n = r.states.size();
        size_t k2 = n;
        for (; k2-- > 0;) {
          auto w = image(r.states[k2]);
          if (!w) break;
          images.push_back(*w);
        }
        bool complete = images.size() == n;
        std::reverse(images.begin(), images.end());
        LowerPtr below = complete ? lowers[r.base] : bottom;
        lowers[k] = images.empty() ? below
                                   : new_segment(DynStackVec::from_vec(std::move(images)), below);
        break;
      }
      case Node::Kind::kInterface: {
        if (!lowers[r.lower]) break;
        uppers[k] = try_promote<A>(new_interface<A>(lowers[r.lower], *r.acc));
        totals[k] = r.acc;
        break;
      }
      case Node::Kind::kBranch: {
        UpperChildren<A> ch;
        std::optional<A> total = r.empty_acc;
        std::optional<A> own = r.empty_acc;
        for (auto [v, j] : r.children) {
          merge_acc(total, totals[j]);
          auto w = image(v);
          if (w && uppers[j]) {
            const UpperPtr<A>& c = uppers[j];
            uint32_t d = c->max_depth();
            const UpperOrd<A>* ord = ch.find(*w);
            UpperOrd<A> nord = ord ? *ord : UpperOrd<A>{};
            if (const UpperPtr<A>* ex = nord.find(d)) {
              UpperPtr<A> m = merge_upper<A>(*ex, c);
              nord.insert(d, std::move(m));
            } else {
              nord.insert(d, c);
            }
            ch.insert(*w, std::move(nord));
          } else if (!w) {
            merge_acc(own, totals[j]);
          }
        }
        totals[k] = total;
        if (own || !ch.empty()) uppers[k] = try_promote<A>(new_branch<A>(std::move(ch), own));
        break;
      }
    }
  }
  const UpperPtr<A>& rebuilt = uppers[root_id];
  if (!rebuilt) return LeveledGSS();
  if (!rebuilt->is_branch()) {
    const Interface<A>& i = rebuilt->iface();
    LowerPtr lower = i.lower;
    if (!lower->is_segment()) {
      lower = new_lower_precanonicalized(lower->general().children, false);
      if (!lower->is_segment() && lower->general().children.empty()) return LeveledGSS();
    }
    return LeveledGSS(try_promote<A>(new_interface<A>(lower, i.acc)));
  }
  return LeveledGSS(
      try_promote<A>(new_branch<A>(rebuilt->branch().children, std::nullopt)));
}

// ---------------------------------------------------------------------------
// Decomposition and indexed export.

template <class A>
void LeveledGSS<A>::for_each_decomposed(
    const std::function<void(uint32_t, LeveledGSS)>& visit) const {
  if (!root_->is_branch()) {
    const Interface<A>& i = root_->iface();
    if (i.lower->is_segment()) {
      LowerPtr rest = segment_rest_arc(*i.lower);
      if (rest->is_empty_lower()) return;
      visit(segment_top_value(*i.lower), LeveledGSS(new_interface<A>(rest, i.acc)));
      return;
    }
    i.lower->general().children.for_each([&](uint32_t v, const LowerOrd& ord) {
      LowerPtr rest;
      ord.for_each([&](uint32_t, const LowerPtr& c) { rest = rest ? merge_lower(rest, c) : c; });
      if (!rest || rest->is_empty_lower()) return;
      visit(v, LeveledGSS(new_interface<A>(rest, i.acc)));
    });
    return;
  }
  root_->branch().children.for_each([&](uint32_t v, const UpperOrd<A>& ord) {
    UpperPtr<A> part;
    ord.for_each(
        [&](uint32_t, const UpperPtr<A>& c) { part = part ? merge_upper<A>(part, c) : c; });
    if (!part) return;
    if (part->is_branch()) {
      part = try_promote<A>(part);
      if (part->is_empty_graph()) return;
    }
    visit(v, LeveledGSS(part));
  });
}

namespace gss_detail {

template <class A>
struct Indexer {
  std::vector<IndexedLeveledGssNode<A>>& nodes;
  std::unordered_map<const void*, uint32_t>& lower_memo;
  std::unordered_map<const void*, uint32_t>& upper_memo;

  uint32_t record(IndexedLeveledGssNode<A> rec) {
    ZORVANE_ASSERT(nodes.size() <= UINT32_MAX, "indexed GSS exceeded u32 node IDs");
    uint32_t id = static_cast<uint32_t>(nodes.size());
    nodes.push_back(std::move(rec));
    return id;
  }
  // Both exports are walks (walk.hpp): a node's children are recorded before
  // it, in child order, each node once (memo by identity).
  template <class T>
  struct IndexFrame {
    const T* node;
    IndexedLeveledGssNode<A> rec;
    std::vector<std::pair<uint32_t, const LowerPtr*>> lower_kids;
    std::vector<std::pair<uint32_t, const UpperPtr<A>*>> upper_kids;
    size_t next = 0;
  };

  struct LowerIndex {
    using Call = const LowerPtr*;
    using Result = uint32_t;
    using Frame = IndexFrame<LowerPtr>;
    Indexer& ix;

    std::optional<uint32_t> enter(Call call, std::vector<Frame>& frames) {
      const LowerPtr& node = *call;
      auto it = ix.lower_memo.find(node->identity());
      if (it != ix.lower_memo.end()) return it->second;
      Frame f{call, IndexedLeveledGssNode<A>{}, {}, {}, 0};
      if (node->is_segment()) {
        f.rec.kind = IndexedLeveledGssNode<A>::Kind::kSegment;
        const Segment& s = node->segment();
        f.rec.states.assign(s.states.begin(), s.states.end());
        f.lower_kids.emplace_back(0, &s.base);
      } else {
        f.rec.kind = IndexedLeveledGssNode<A>::Kind::kGeneral;
        node->general().children.for_each_child(
            [&](uint32_t v, uint32_t, const LowerPtr& c) { f.lower_kids.emplace_back(v, &c); });
      }
      frames.push_back(std::move(f));
      return std::nullopt;
    }
    std::optional<Call> next(Frame& f) {
      if (f.next == f.lower_kids.size()) return std::nullopt;
      return f.lower_kids[f.next++].second;
    }
    void give(Frame& f, uint32_t id) {
      if ((*f.node)->is_segment()) {
        f.rec.base = id;
      } else {
        f.rec.children.emplace_back(f.lower_kids[f.next - 1].first, id);
      }
    }
    uint32_t leave(Frame& f) {
      const LowerPtr& node = *f.node;
      const void* key = node->identity();
      if (!node->is_segment()) f.rec.has_empty = node->general().has_empty;
      f.rec.source = node;
      f.rec.source_key = key;
      uint32_t id = ix.record(std::move(f.rec));
      ix.lower_memo.emplace(key, id);
      return id;
    }
  };

  struct UpperIndex {
    using Call = const UpperPtr<A>*;
    using Result = uint32_t;
    using Frame = IndexFrame<UpperPtr<A>>;
    Indexer& ix;

    std::optional<uint32_t> enter(Call call, std::vector<Frame>& frames) {
      const UpperPtr<A>& node = *call;
      auto it = ix.upper_memo.find(node.get());
      if (it != ix.upper_memo.end()) return it->second;
      IndexedLeveledGssNode<A> rec{};
      if (!node->is_branch()) {
        rec.kind = IndexedLeveledGssNode<A>::Kind::kInterface;
        rec.acc = node->iface().acc;
        rec.lower = ix.index_lower(node->iface().lower);
        uint32_t id = ix.record(std::move(rec));
        ix.upper_memo.emplace(node.get(), id);
        return id;
      }
      Frame f{call, std::move(rec), {}, {}, 0};
      f.rec.kind = IndexedLeveledGssNode<A>::Kind::kBranch;
      node->branch().children.for_each_child(
          [&](uint32_t v, uint32_t, const UpperPtr<A>& c) { f.upper_kids.emplace_back(v, &c); });
      frames.push_back(std::move(f));
      return std::nullopt;
    }
    std::optional<Call> next(Frame& f) {
      if (f.next == f.upper_kids.size()) return std::nullopt;
      return f.upper_kids[f.next++].second;
    }
    void give(Frame& f, uint32_t id) {
      f.rec.children.emplace_back(f.upper_kids[f.next - 1].first, id);
    }
    uint32_t leave(Frame& f) {
      const UpperPtr<A>& node = *f.node;
      f.rec.empty_acc = node->branch().empty_acc;
      uint32_t id = ix.record(std::move(f.rec));
      ix.upper_memo.emplace(node.get(), id);
      return id;
    }
  };

  uint32_t index_lower(const LowerPtr& node) {
    LowerIndex w{*this};
    return run_walk(w, &node);
  }
  uint32_t index_upper(const UpperPtr<A>& node) {
    UpperIndex w{*this};
    return run_walk(w, &node);
  }
};

}  // namespace gss_detail

template <class A>
std::pair<std::vector<IndexedLeveledGssNode<A>>, uint32_t> LeveledGSS<A>::indexed_dag() const {
  std::vector<IndexedLeveledGssNode<A>> nodes;
  std::unordered_map<const void*, uint32_t> lm;
  std::unordered_map<const void*, uint32_t> um;
  gss_detail::Indexer<A> ix{nodes, lm, um};
  uint32_t root = ix.index_upper(root_);
  return {std::move(nodes), root};
}

template <class A>
void LeveledGSS<A>::indexed_dag_many_reusing(const std::vector<LeveledGSS>& graphs,
                                             IndexedDagBuffers<A>& buffers) {
  buffers.nodes.clear();
  buffers.roots.clear();
  buffers.lower_memo.clear();
  buffers.upper_memo.clear();
  buffers.roots.reserve(graphs.size());
  gss_detail::Indexer<A> ix{buffers.nodes, buffers.lower_memo, buffers.upper_memo};
  for (const LeveledGSS& g : graphs) buffers.roots.push_back(ix.index_upper(g.root_));
  buffers.root = buffers.roots.empty() ? 0 : buffers.roots[0];
}

// ---------------------------------------------------------------------------
// Single-path in-place edits.

template <class A>
std::optional<LowerPtr> LeveledGSS<A>::single_path_terminal_floor() const {
  if (root_->is_branch()) return std::nullopt;
  LowerPtr l = root_->iface().lower;
  while (true) {
    if (l->is_segment()) {
      l = l->segment().base;
      continue;
    }
    const General& g = l->general();
    if (g.has_empty) {
      if (g.children.empty()) return l;
      return std::nullopt;
    }
    auto single = g.children.single();
    if (!single) return std::nullopt;
    const LowerPtr* c = single->second->single();
    if (c == nullptr) return std::nullopt;
    l = *c;
  }
}

template <class A>
bool LeveledGSS<A>::copy_single_path_stack_into(std::vector<uint32_t>& buffer) const {
  if (root_->is_branch()) return false;
  buffer.clear();
  const Lower* l = root_->iface().lower.get();
  auto fail = [&] {
    buffer.clear();
    return false;
  };
  while (true) {
    if (l->is_segment()) {
      const Segment& s = l->segment();
      if (buffer.capacity() < buffer.size() + s.states.size()) return fail();
      for (size_t k = s.states.size(); k-- > 0;) buffer.push_back(s.states[k]);
      l = s.base.get();
      continue;
    }
    const General& g = l->general();
    if (g.has_empty) {
      if (!g.children.empty()) return fail();
      std::reverse(buffer.begin(), buffer.end());
      return !buffer.empty();
    }
    auto single = g.children.single();
    if (!single) return fail();
    const LowerPtr* c = single->second->single();
    if (c == nullptr || buffer.size() >= buffer.capacity()) return fail();
    buffer.push_back(single->first);
    l = c->get();
  }
}

namespace gss_detail {
// The owned chain of in-place edits: root, lower node and segment held once,
// the segment's popped form not built, its run held alone.
template <class A>
bool owned_chain(const UpperPtr<A>& root) {
  if (root.use_count() != 1 || root->is_branch()) return false;
  const LowerPtr& lower = root->iface().lower;
  if (lower.use_count() != 1 || !lower->is_segment()) return false;
  const std::shared_ptr<Segment>& seg = lower->segment_handle();
  if (seg.use_count() != 1 || seg->rest_cache.is_set()) return false;
  return seg->states.exclusively_held();
}
}  // namespace gss_detail

template <class A>
bool LeveledGSS<A>::can_replace_single_path_state_in_place(
    std::span<const uint32_t> states) const {
  if (states.empty()) return false;
  if (!single_path_terminal_floor()) return false;
  if (!gss_detail::owned_chain<A>(root_)) return false;
  return root_->iface().lower->segment().states.capacity() >= states.size();
}

template <class A>
bool LeveledGSS<A>::try_replace_single_path_state_in_place(std::span<const uint32_t> states,
                                                           A acc) {
  if (!can_replace_single_path_state_in_place(states)) return false;
  std::optional<LowerPtr> floor = single_path_terminal_floor();
  ZORVANE_ASSERT(floor.has_value(), "replacement eligibility checked terminal floor");
  Interface<A>& i = root_->iface();
  Segment& seg = *std::get<1>(i.lower->node);
  seg.states.truncate(0);
  for (uint32_t s : states) {
    bool ok = seg.states.try_push(s);
    ZORVANE_ASSERT(ok, "internal error: entered unreachable code: replacement capacity checked "
                       "before mutation");
  }
  seg.max_depth = static_cast<uint32_t>(states.size()) + (*floor)->max_depth();
  seg.chain_len = states.size();
  seg.base = std::move(*floor);
  i.acc = std::move(acc);
  return true;
}

template <class A>
bool LeveledGSS<A>::try_apply_single_segment_stack_effect_in_place(
    size_t pop, std::span<const uint32_t> pushes) {
  if (!gss_detail::owned_chain<A>(root_)) return false;
  Segment& seg = *std::get<1>(root_->iface().lower->node);
  size_t n = seg.states.size();
  if (pop > n) return false;
  size_t m = n - pop + pushes.size();
  if (m == 0 || m > seg.states.capacity()) return false;
  seg.states.truncate(n - pop);
  for (uint32_t s : pushes) seg.states.try_push(s);
  seg.max_depth = seg.base->max_depth() + static_cast<uint32_t>(m);
  seg.chain_len = m + (seg.base->is_segment() ? seg.base->segment().chain_len : 0);
  return true;
}

}  // namespace zorvane::glr
