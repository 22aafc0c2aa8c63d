#include "zorvane/glr/gss/lower.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "zorvane/glr/gss/walk.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::glr {

// ---------------------------------------------------------------------------
// Release.

namespace detail {
namespace {
// The per-thread release list. Graphs can outlive it (a graph released by a
// static destructor after this thread's locals are gone): then handles are
// released directly.
thread_local bool t_release_list_gone = false;
struct ReleaseState {
  ReleaseList list;
  bool draining = false;
  ~ReleaseState() { t_release_list_gone = true; }
};
thread_local ReleaseState t_release;
}  // namespace

void release_deferred(ReleaseList& handles) {
  if (t_release_list_gone) {
    handles.clear();
    return;
  }
  ReleaseState& st = t_release;
  for (auto& h : handles) {
    if (h) st.list.push_back(std::move(h));
  }
  handles.clear();
  if (st.draining) return;
  st.draining = true;
  while (!st.list.empty()) {
    std::shared_ptr<const void> h = std::move(st.list.back());
    st.list.pop_back();
    h.reset();
  }
  st.draining = false;
}

}  // namespace detail

Segment::~Segment() {
  ReleaseList out;
  out.push_back(std::move(base));
  if (rest_cache.is_set()) {
    out.push_back(*rest_cache.get());
    rest_cache.reset();
  }
  detail::release_deferred(out);
}

Lower::~Lower() {
  ReleaseList out;
  if (is_segment()) {
    out.push_back(std::move(std::get<1>(node)));
  } else {
    std::get<0>(node).children.release_into(out);
  }
  detail::release_deferred(out);
}

// ---------------------------------------------------------------------------
// Constructors.

namespace {

LowerPtr make_general(LowerChildren children, bool has_empty, uint32_t max_depth) {
  return std::make_shared<Lower>(General{std::move(children), max_depth, has_empty});
}

LowerPtr make_segment_node(DynStackVec run, LowerPtr base, uint64_t chain, uint32_t depth) {
  return std::make_shared<Lower>(
      std::make_shared<Segment>(std::move(run), std::move(base), chain, depth));
}

// Features that structurally equal nodes share; representatives are only
// compared with children whose features match.
uint64_t shallow_key(uint32_t depth, const Lower& node) {
  util::FxHasher h;
  h.add(depth);
  if (node.is_segment()) {
    const Segment& s = node.segment();
    h.add(1);
    h.add(s.states.size());
    h.add(s.states.top());
    h.add(s.chain_len);
  } else {
    h.add(2);
    h.add(node.general().has_empty ? 1 : 0);
    h.add(node.general().children.size());
  }
  return h.finish();
}

// Equal children become the first-met handle of their class. The search is
// linear over the representatives with the same features, in the order they
// were met, so it keeps the first-met handle as a scan of all of them would.
void canonicalize_lower_children(LowerChildren& children) {
  constexpr size_t kLinearReps = 8;
  std::vector<std::pair<uint32_t, LowerPtr>> reps;
  std::vector<uint64_t> rep_keys;
  std::unordered_map<uint64_t, std::vector<size_t>> buckets;
  bool bucketed = false;
  auto matches = [&](size_t i, uint32_t d, const LowerPtr& c) {
    return reps[i].first == d && (reps[i].second == c || lower_eq(reps[i].second, c));
  };
  for (uint32_t top : children.keys()) {
    LowerOrd ord = *children.find(top);
    bool changed = false;
    std::vector<std::pair<uint32_t, LowerPtr>> entries;
    ord.for_each([&](uint32_t d, const LowerPtr& c) { entries.emplace_back(d, c); });
    for (auto& [d, c] : entries) {
      uint64_t key = shallow_key(d, *c);
      const LowerPtr* found = nullptr;
      if (bucketed) {
        auto it = buckets.find(key);
        if (it != buckets.end()) {
          for (size_t i : it->second) {
            if (matches(i, d, c)) {
              found = &reps[i].second;
              break;
            }
          }
        }
      } else {
        for (size_t i = 0; i < reps.size(); ++i) {
          if (rep_keys[i] == key && matches(i, d, c)) {
            found = &reps[i].second;
            break;
          }
        }
      }
      if (found == nullptr) {
        reps.emplace_back(d, c);
        rep_keys.push_back(key);
        if (bucketed) {
          buckets[key].push_back(reps.size() - 1);
        } else if (reps.size() > kLinearReps) {
          for (size_t i = 0; i < reps.size(); ++i) buckets[rep_keys[i]].push_back(i);
          bucketed = true;
        }
      } else if (*found != c) {
        ord.insert(d, *found);
        changed = true;
      }
    }
    if (changed) children.insert(top, std::move(ord));
  }
}

}  // namespace

uint32_t max_depth_from_lower_children(const LowerChildren& children) {
  bool any = false;
  uint32_t best = 0;
  children.for_each_child([&](uint32_t, uint32_t, const LowerPtr& c) {
    any = true;
    best = std::max(best, c->max_depth());
  });
  return any ? best + 1 : 0;
}

LowerPtr new_lower_precanonicalized(LowerChildren children, bool has_empty) {
  if (!has_empty && children.size() == 1) {
    auto single = children.single();
    if (const LowerPtr* c = single->second->single()) {
      return new_segment(DynStackVec::unit(single->first), *c);
    }
  }
  uint32_t depth = max_depth_from_lower_children(children);
  return make_general(std::move(children), has_empty, depth);
}

LowerPtr new_lower(LowerChildren children, bool has_empty) {
  if (children.size() >= 2) canonicalize_lower_children(children);
  return new_lower_precanonicalized(std::move(children), has_empty);
}

LowerPtr new_segment(DynStackVec run, LowerPtr base) {
  ZORVANE_ASSERT(!run.empty(), "GSS: a segment run is never empty");
  if (base->is_segment()) {
    const Segment& b = base->segment();
    DynStackVec joined = b.states.try_append(run);
    LowerPtr below = b.base;
    uint64_t chain = joined.size() + (below->is_segment() ? below->segment().chain_len : 0);
    uint32_t depth = below->max_depth() + static_cast<uint32_t>(joined.size());
    return make_segment_node(std::move(joined), std::move(below), chain, depth);
  }
  uint64_t chain = run.size();
  uint32_t depth = base->max_depth() + static_cast<uint32_t>(run.size());
  return make_segment_node(std::move(run), std::move(base), chain, depth);
}

LowerPtr bottom_lower() { return make_general(LowerChildren{}, true, 0); }
LowerPtr empty_lower() { return make_general(LowerChildren{}, false, 0); }

std::optional<LowerPtr> find_equal_lower_child(const LowerChildren& children, uint32_t depth,
                                               const LowerPtr& child) {
  std::optional<LowerPtr> out;
  children.for_each([&](uint32_t, const LowerOrd& ord) {
    if (out) return;
    if (const LowerPtr* c = ord.find(depth)) {
      if (*c == child || lower_eq(*c, child)) out = *c;
    }
  });
  return out;
}

// ---------------------------------------------------------------------------
// Structural equality, iterative: a worklist of pairs still to compare.

bool lower_eq(const LowerPtr& a0, const LowerPtr& b0) {
  // Cheap tests of the two roots first: most unequal pairs differ here.
  if (a0 == b0) return true;
  if (a0->is_segment() != b0->is_segment() || a0->max_depth() != b0->max_depth()) return false;
  if (a0->is_segment()) {
    const Segment& sa = a0->segment();
    const Segment& sb = b0->segment();
    if (&sa == &sb) return true;
    if (!(sa.states == sb.states) || sa.chain_len != sb.chain_len) return false;
  } else if (a0->general().has_empty != b0->general().has_empty ||
             a0->general().children.size() != b0->general().children.size()) {
    return false;
  }
  std::vector<std::pair<const Lower*, const Lower*>> work{{a0.get(), b0.get()}};
  // Pairs already shown equal (or queued): shared sub-graphs are compared once.
  std::set<std::pair<const Lower*, const Lower*>> seen;
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    if (a == b) continue;
    if (!seen.insert({a, b}).second) continue;
    if (a->is_segment() != b->is_segment()) return false;
    if (a->is_segment()) {
      const Segment& sa = a->segment();
      const Segment& sb = b->segment();
      if (&sa == &sb) continue;
      if (!(sa.states == sb.states)) return false;
      if (sa.max_depth != sb.max_depth || sa.chain_len != sb.chain_len) return false;
      if (sa.base != sb.base) work.emplace_back(sa.base.get(), sb.base.get());
      continue;
    }
    const General& ga = a->general();
    const General& gb = b->general();
    if (ga.has_empty != gb.has_empty || ga.max_depth != gb.max_depth) return false;
    // Compare the map shapes here and defer the child comparisons.
    bool shape_ok = ga.children.equals(gb.children, [&](const LowerPtr& x, const LowerPtr& y) {
      if (x != y) work.emplace_back(x.get(), y.get());
      return true;
    });
    if (!shape_ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Accessors.

uint32_t segment_top_value(const Lower& node) {
  ZORVANE_ASSERT(node.is_segment(), "segment_top_value called on General");
  ZORVANE_ASSERT(!node.segment().states.empty(), "segment_top_value called on an empty run");
  return node.segment().states.top();
}

LowerPtr segment_rest_arc(const Lower& node) {
  ZORVANE_ASSERT(node.is_segment(), "segment_rest_arc called on General");
  const Segment& s = node.segment();
  size_t n = s.states.size();
  if (n == 1) return s.base;
  return s.rest_cache.get_or_init([&] {
    return make_segment_node(s.states.take(n - 1), s.base, s.chain_len - 1, s.max_depth - 1);
  });
}

LowerPtr segment_next(const Lower& node) {
  ZORVANE_ASSERT(node.is_segment(), "segment_next called on General");
  return node.segment().base;
}

LowerChildren lower_children(const LowerPtr& node) {
  if (!node->is_segment()) return node->general().children;
  LowerPtr rest = segment_rest_arc(*node);
  LowerOrd ord;
  uint32_t d = rest->max_depth();
  ord.insert(d, std::move(rest));
  LowerChildren out;
  out.insert(segment_top_value(*node), std::move(ord));
  return out;
}

bool lower_children_contains_key(const Lower& node, uint32_t top) {
  if (node.is_segment()) return segment_top_value(node) == top;
  return node.general().children.contains(top);
}

std::vector<uint32_t> lower_top_values(const Lower& node) {
  if (node.is_segment()) return {segment_top_value(node)};
  return node.general().children.keys();
}

LowerParts lower_into_parts(LowerPtr node) {
  if (!node->is_segment()) {
    if (node.use_count() == 1) {
      General& g = node->general();
      return {std::move(g.children), g.has_empty, g.max_depth};
    }
    const General& g = node->general();
    return {g.children, g.has_empty, g.max_depth};
  }
  const Segment& s = node->segment();
  size_t n = s.states.size();
  ZORVANE_ASSERT(n > 0, "segment_top_value called on an empty run");
  uint32_t top = s.states.top();
  LowerPtr child = n == 1 ? s.base
                          : make_segment_node(s.states.take(n - 1), s.base, s.chain_len - 1,
                                              s.max_depth - 1);
  LowerOrd ord;
  uint32_t d = child->max_depth();
  ord.insert(d, std::move(child));
  LowerChildren out;
  out.insert(top, std::move(ord));
  return {std::move(out), false, s.max_depth};
}

std::optional<std::pair<uint32_t, LowerPtr>> nonempty_deterministic_top_step(
    const LowerPtr& node) {
  if (node->is_segment()) {
    if (node->segment().states.empty()) return std::nullopt;
    return std::make_pair(segment_top_value(*node), segment_rest_arc(*node));
  }
  const General& g = node->general();
  if (g.has_empty) return std::nullopt;
  auto single = g.children.single();
  if (!single) return std::nullopt;
  const LowerPtr* c = single->second->single();
  if (c == nullptr) return std::nullopt;
  return std::make_pair(single->first, *c);
}

namespace {
// The segment without its top `k` states (1 <= k <= run length).
LowerPtr drop_top_states(const Lower& node, size_t k) {
  const Segment& s = node.segment();
  size_t n = s.states.size();
  if (k == n) return s.base;
  if (k == 1) return segment_rest_arc(node);
  return make_segment_node(s.states.take(n - k), s.base, s.chain_len - k,
                           s.max_depth - static_cast<uint32_t>(k));
}

// Number of equal states at the tops of two runs.
size_t common_top_run(const Segment& a, const Segment& b) {
  size_t na = a.states.size();
  size_t nb = b.states.size();
  size_t c = 0;
  while (c < na && c < nb && a.states[na - 1 - c] == b.states[nb - 1 - c]) ++c;
  return c;
}
}  // namespace

SharedPrefix shared_nonempty_deterministic_prefix(const LowerPtr& a, const LowerPtr& b) {
  SharedPrefix out{{}, a, b};
  while (true) {
    // Two runs: take their whole common top at once (the same steps as one
    // state at a time, without building a popped copy per state).
    if (out.rest_a->is_segment() && out.rest_b->is_segment()) {
      size_t c = common_top_run(out.rest_a->segment(), out.rest_b->segment());
      if (c == 0) break;
      const auto& run = out.rest_a->segment().states;
      for (size_t k = 0; k < c; ++k) out.prefix.push_back(run[run.size() - 1 - k]);
      LowerPtr ra = drop_top_states(*out.rest_a, c);
      LowerPtr rb = drop_top_states(*out.rest_b, c);
      out.rest_a = std::move(ra);
      out.rest_b = std::move(rb);
      continue;
    }
    auto sa = nonempty_deterministic_top_step(out.rest_a);
    if (!sa) break;
    auto sb = nonempty_deterministic_top_step(out.rest_b);
    if (!sb) break;
    if (sa->first != sb->first) break;
    out.prefix.push_back(sa->first);
    out.rest_a = std::move(sa->second);
    out.rest_b = std::move(sb->second);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Merge.

namespace {

// The merge of two lower nodes as a walk (walk.hpp): a node pair is a call;
// the sub-calls are the pairs of children that meet under one top value and
// depth (or the rests under a common top run).
struct LowerMergeWalk {
  using Call = std::pair<LowerPtr, LowerPtr>;
  using Result = LowerPtr;
  enum class Kind : uint8_t {
    kSegmentTop,      // two runs with a common top over the merge of their rests
    kGenerals,        // two General nodes: their child maps merged
    kGeneralSegment,  // a General node `a` and a Segment's top over its rest `b`
  };
  struct Frame {
    Kind kind;
    LowerPtr a;
    LowerPtr b;
    std::vector<Call> calls;
    std::vector<LowerPtr> results;
    size_t next = 0;
    std::vector<uint32_t> top;  // kSegmentTop: the common top run, bottom first
    StackVecVariant variant = StackVecVariant::kPlain;
    uint32_t top_value = 0;  // kGeneralSegment
    // kGenerals: the merged map with each merged pair's first child standing
    // in for the merge, and where those stand-ins are (top value, depth).
    LowerChildren children;
    std::vector<std::pair<uint32_t, uint32_t>> places;
  };

  // The General node `g` with the segment top `t` over `r` added; `merged` is
  // the merge of `r` with the child `g` holds at that place, if it holds one.
  static LowerPtr general_with_top(const General& g, uint32_t t, LowerPtr r,
                                   LowerPtr merged) {
    LowerChildren children = g.children;
    uint32_t rd = r->max_depth();
    if (const LowerOrd* existing = children.find(t)) {
      LowerOrd ord = *existing;
      if (ord.find(rd) != nullptr) {
        ord.insert(rd, std::move(merged));
      } else {
        ord.insert(rd, std::move(r));
      }
      children.insert(t, std::move(ord));
    } else {
      LowerOrd ord;
      ord.insert(rd, std::move(r));
      children.insert(t, std::move(ord));
    }
    return new_lower(std::move(children), g.has_empty);
  }

  std::optional<LowerPtr> enter(Call call, std::vector<Frame>& frames) {
    const LowerPtr& a = call.first;
    const LowerPtr& b = call.second;
    if (a == b) return a;
    if (a->is_segment() && b->is_segment()) {
      const Segment& sa = a->segment();
      const Segment& sb = b->segment();
      if (sa.states == sb.states && (sa.base == sb.base || lower_eq(sa.base, sb.base))) return a;
      uint32_t ta = segment_top_value(*a);
      uint32_t tb = segment_top_value(*b);
      if (ta == tb) {
        // Step over the whole common top of the two runs at once; merging
        // state by state would build a popped copy of each run per state.
        // The result is the same canonical segment over the merged rests.
        size_t na = sa.states.size();
        size_t common = common_top_run(sa, sb);
        Frame f{Kind::kSegmentTop, nullptr, nullptr, {}, {}, 0, {}, sa.states.variant(), 0, {}, {}};
        f.calls.emplace_back(drop_top_states(*a, common), drop_top_states(*b, common));
        f.top.assign(sa.states.begin() + static_cast<ptrdiff_t>(na - common), sa.states.end());
        frames.push_back(std::move(f));
        return std::nullopt;
      }
      LowerPtr ra = segment_rest_arc(*a);
      LowerPtr rb = segment_rest_arc(*b);
      LowerChildren children;
      LowerOrd oa;
      uint32_t da = ra->max_depth();
      oa.insert(da, std::move(ra));
      children.insert(ta, std::move(oa));
      LowerOrd ob;
      uint32_t db = rb->max_depth();
      ob.insert(db, std::move(rb));
      children.insert(tb, std::move(ob));
      return new_lower(std::move(children), false);
    }
    if (!a->is_segment() && !b->is_segment()) {
      const General& ga = a->general();
      const General& gb = b->general();
      Frame f{Kind::kGenerals, a, b, {}, {}, 0, {}, {}, 0, {}, {}};
      f.children = merge_child_maps(
          ga.children, gb.children,
          [&](uint32_t v, uint32_t d, const LowerPtr& x, const LowerPtr& y) {
            f.places.emplace_back(v, d);
            f.calls.emplace_back(x, y);
            return x;
          });
      if (f.calls.empty()) return new_lower(std::move(f.children), ga.has_empty || gb.has_empty);
      frames.push_back(std::move(f));
      return std::nullopt;
    }
    const LowerPtr& g = a->is_segment() ? b : a;
    const LowerPtr& s = a->is_segment() ? a : b;
    uint32_t t = segment_top_value(*s);
    LowerPtr r = segment_rest_arc(*s);
    const LowerOrd* existing = g->general().children.find(t);
    const LowerPtr* c = existing == nullptr ? nullptr : existing->find(r->max_depth());
    if (c == nullptr) return general_with_top(g->general(), t, std::move(r), nullptr);
    Frame f{Kind::kGeneralSegment, g, r, {}, {}, 0, {}, {}, t, {}, {}};
    f.calls.emplace_back(*c, std::move(r));
    frames.push_back(std::move(f));
    return std::nullopt;
  }

  std::optional<Call> next(Frame& f) {
    if (f.next == f.calls.size()) return std::nullopt;
    return std::move(f.calls[f.next++]);
  }

  void give(Frame& f, LowerPtr r) { f.results.push_back(std::move(r)); }

  LowerPtr leave(Frame& f) {
    switch (f.kind) {
      case Kind::kSegmentTop:
        return new_segment(DynStackVec::from_vec(std::move(f.top), f.variant),
                           std::move(f.results[0]));
      case Kind::kGenerals: {
        for (size_t k = 0; k < f.places.size(); ++k) {
          replace_child(f.children, f.places[k].first, f.places[k].second,
                        std::move(f.results[k]));
        }
        return new_lower(std::move(f.children),
                         f.a->general().has_empty || f.b->general().has_empty);
      }
      case Kind::kGeneralSegment:
        return general_with_top(f.a->general(), f.top_value, f.b, std::move(f.results[0]));
    }
    return nullptr;
  }
};

}  // namespace

LowerPtr merge_lower(const LowerPtr& a, const LowerPtr& b) {
  if (a == b) return a;
  LowerMergeWalk w;
  return run_walk(w, {a, b});
}

LowerChildren merge_lower_children(const LowerChildren& a, const LowerChildren& b) {
  return merge_child_maps(a, b, [](uint32_t, uint32_t, const LowerPtr& x, const LowerPtr& y) {
    return merge_lower(x, y);
  });
}

void insert_lower_child_shared(LowerChildren& children, uint32_t top, uint32_t depth,
                               LowerPtr child) {
  LowerPtr shared = find_equal_lower_child(children, depth, child).value_or(child);
  const LowerOrd* existing = children.find(top);
  if (existing == nullptr) {
    LowerOrd ord;
    ord.insert(depth, std::move(shared));
    children.insert(top, std::move(ord));
    return;
  }
  LowerOrd ord = *existing;
  if (const LowerPtr* e = ord.find(depth)) {
    LowerPtr merged = merge_lower(*e, shared);
    if (auto found = find_equal_lower_child(children, merged->max_depth(), merged)) {
      merged = *found;
    }
    // Merging two children of equal depth keeps that depth.
    ord.insert(depth, std::move(merged));
  } else {
    ord.insert(depth, std::move(shared));
  }
  children.insert(top, std::move(ord));
}

}  // namespace zorvane::glr
