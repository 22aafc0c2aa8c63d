#include "zorvane/terminal_dwa/l2p/native/native_sink.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <deque>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l2p/native/native_determinize.hpp"
#include "zorvane/terminal_dwa/l2p/native/pool.hpp"

namespace zorvane::terminal_dwa::l2p::native_pipeline {
namespace post {

struct Target {
  uint32_t target = 0;
  uint32_t weight = 0;
  friend bool operator==(const Target&, const Target&) = default;
};
using Targets = absl::InlinedVector<Target, 1>;

struct Row {
  std::vector<std::pair<int32_t, Targets>> transitions;  // ascending label
  std::optional<uint32_t> final_weight;
  Targets epsilons;
};

struct Arena {
  std::vector<uint32_t> starts;
  std::vector<Row> rows;
};

constexpr uint32_t kNone = UINT32_MAX;
constexpr size_t kMaxProductRows = 100000;
constexpr size_t kMaxProductEdges = 1000000;

bool accepting(const Row& r) { return r.final_weight && *r.final_weight != native_detail::kEmptyWeight; }

// Kahn's order over epsilon and labelled edges; shorter than the rows when
// the graph has a cycle.
std::vector<size_t> topo(const std::vector<Row>& rows) {
  const size_t n = rows.size();
  std::vector<uint32_t> indegree(n, 0);
  const auto check = [n](uint32_t t) {
    ZORVANE_ASSERT(t < n, "native sink: row {} out of range {}", t, n);
  };
  for (const Row& r : rows) {
    for (const Target& e : r.epsilons) check(e.target), ++indegree[e.target];
    for (const auto& [label, targets] : r.transitions) {
      for (const Target& e : targets) check(e.target), ++indegree[e.target];
    }
  }
  std::vector<size_t> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (indegree[i] == 0) order.push_back(i);
  }
  for (size_t head = 0; head < order.size(); ++head) {
    const Row& r = rows[order[head]];
    for (const Target& e : r.epsilons) {
      if (--indegree[e.target] == 0) order.push_back(e.target);
    }
    for (const auto& [label, targets] : r.transitions) {
      for (const Target& e : targets) {
        if (--indegree[e.target] == 0) order.push_back(e.target);
      }
    }
  }
  return order;
}

void retain(Arena& arena, const std::vector<uint8_t>& keep, bool drop_empty) {
  if (std::all_of(keep.begin(), keep.end(), [](uint8_t k) { return k != 0; })) return;
  std::vector<uint32_t> renumber(arena.rows.size(), kNone);
  uint32_t next = 0;
  for (size_t i = 0; i < arena.rows.size(); ++i) {
    if (keep[i]) renumber[i] = next++;
  }
  const auto keep_edge = [&](const Target& e) {
    return renumber[e.target] != kNone && !(drop_empty && e.weight == native_detail::kEmptyWeight);
  };
  std::vector<Row> rows;
  rows.reserve(next);
  for (size_t i = 0; i < arena.rows.size(); ++i) {
    if (!keep[i]) continue;
    Row& old = arena.rows[i];
    Row r;
    r.final_weight = old.final_weight;
    for (const Target& e : old.epsilons) {
      if (keep_edge(e)) r.epsilons.push_back(Target{renumber[e.target], e.weight});
    }
    for (auto& [label, targets] : old.transitions) {
      Targets kept;
      for (const Target& e : targets) {
        if (keep_edge(e)) kept.push_back(Target{renumber[e.target], e.weight});
      }
      if (!kept.empty()) r.transitions.emplace_back(label, std::move(kept));
    }
    rows.push_back(std::move(r));
  }
  std::vector<uint32_t> starts;
  for (uint32_t s : arena.starts) {
    if (renumber[s] != kNone) starts.push_back(renumber[s]);
  }
  arena.rows = std::move(rows);
  arena.starts = std::move(starts);
}

void coreachable(Arena& arena) {
  const size_t n = arena.rows.size();
  std::vector<std::vector<uint32_t>> preds(n);
  for (size_t i = 0; i < n; ++i) {
    const Row& r = arena.rows[i];
    for (const Target& e : r.epsilons) {
      if (e.weight != native_detail::kEmptyWeight) preds[e.target].push_back(static_cast<uint32_t>(i));
    }
    for (const auto& [label, targets] : r.transitions) {
      for (const Target& e : targets) {
        if (e.weight != native_detail::kEmptyWeight) preds[e.target].push_back(static_cast<uint32_t>(i));
      }
    }
  }
  std::vector<uint8_t> marks(n, 0);
  std::deque<uint32_t> queue;
  for (size_t i = 0; i < n; ++i) {
    if (accepting(arena.rows[i])) {
      marks[i] = 1;
      queue.push_back(static_cast<uint32_t>(i));
    }
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    for (uint32_t p : preds[s]) {
      if (!marks[p]) {
        marks[p] = 1;
        queue.push_back(p);
      }
    }
  }
  retain(arena, marks, true);
}

// A product graph over (old row, tag) pairs, ids in order of first sight.
class Product {
 public:
  explicit Product(const Arena& old) : old_(old) {}

  uint32_t id(uint32_t row, uint32_t tag) {
    auto [it, fresh] = ids_.try_emplace(std::make_pair(row, tag), static_cast<uint32_t>(work_.size()));
    if (fresh) work_.emplace_back(row, tag);
    return it->second;
  }

  // `expand(row, tag, out)` fills the new row; false ends with nothing.
  template <class F>
  std::optional<Arena> run(F&& expand) {
    Arena out;
    for (uint32_t s : old_.starts) out.starts.push_back(id(s, start_tag_));
    for (size_t k = 0; k < work_.size(); ++k) {
      if (work_.size() > kMaxProductRows || edges_ > kMaxProductEdges) return std::nullopt;
      const auto [row, tag] = work_[k];
      Row r;
      if (!expand(old_.rows[row], tag, r)) return std::nullopt;
      edges_ += r.epsilons.size();
      for (const auto& [label, targets] : r.transitions) edges_ += targets.size();
      out.rows.push_back(std::move(r));
    }
    if (edges_ > kMaxProductEdges || out.rows.size() > kMaxProductRows) return std::nullopt;
    return out;
  }

  void set_start_tag(uint32_t tag) { start_tag_ = tag; }

 private:
  const Arena& old_;
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, uint32_t> ids_;
  std::vector<std::pair<uint32_t, uint32_t>> work_;
  size_t edges_ = 0;
  uint32_t start_tag_ = kNone;
};

std::optional<Arena> follow_product(const Arena& arena, const std::vector<const lexer::BitSet*>& table,
                                    std::optional<uint32_t> transparent_label,
                                    const lexer::BitSet* always_allowed) {
  const size_t label_count = table.size();
  Product product(arena);
  product.set_start_tag(kNone);
  return product.run([&](const Row& old, uint32_t c, Row& r) {
    r.final_weight = old.final_weight;
    for (const Target& e : old.epsilons) r.epsilons.push_back(Target{product.id(e.target, c), e.weight});
    const bool c_none = c == kNone || c >= label_count;
    for (const auto& [label, targets] : old.transitions) {
      const auto l = static_cast<uint32_t>(label);
      uint32_t next;
      if (transparent_label && *transparent_label == l) {
        next = c;
      } else if (always_allowed != nullptr && always_allowed->contains(l)) {
        next = c;
      } else if (l >= label_count) {
        next = kNone;
      } else if (!c_none && table[c] != nullptr && table[c]->contains(l)) {
        continue;
      } else {
        next = l;
      }
      Targets out;
      for (const Target& e : targets) out.push_back(Target{product.id(e.target, next), e.weight});
      r.transitions.emplace_back(label, std::move(out));
    }
    return true;
  });
}

// Rewrites targets through `canon`, sorts them stably by target and joins
// the weights of equal targets.
Targets rewrite(const Targets& in, const std::vector<uint32_t>& canon, native_detail::PoolCore& pool) {
  Targets out;
  for (const Target& e : in) out.push_back(Target{canon[e.target], e.weight});
  std::stable_sort(out.begin(), out.end(), [](const Target& a, const Target& b) { return a.target < b.target; });
  Targets merged;
  for (const Target& e : out) {
    if (!merged.empty() && merged.back().target == e.target) {
      merged.back().weight = pool.join(merged.back().weight, e.weight);
    } else {
      merged.push_back(e);
    }
  }
  return merged;
}

std::vector<uint32_t> row_key(const Row& r) {
  std::vector<uint32_t> key;
  key.push_back(r.final_weight ? 1 : 0);
  key.push_back(r.final_weight.value_or(0));
  key.push_back(static_cast<uint32_t>(r.epsilons.size()));
  for (const Target& e : r.epsilons) key.insert(key.end(), {e.target, e.weight});
  for (const auto& [label, targets] : r.transitions) {
    key.insert(key.end(), {static_cast<uint32_t>(label), static_cast<uint32_t>(targets.size())});
    for (const Target& e : targets) key.insert(key.end(), {e.target, e.weight});
  }
  return key;
}

// Hash-consing of equal rows, bottom-up; false when the graph has a cycle.
bool canonicalize(Arena& arena, native_detail::PoolCore& pool) {
  const size_t n = arena.rows.size();
  std::vector<uint8_t> reach(n, 0);
  std::vector<uint32_t> stack;
  for (uint32_t s : arena.starts) {
    if (!reach[s]) reach[s] = 1, stack.push_back(s);
  }
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    const Row& r = arena.rows[s];
    const auto visit = [&](uint32_t t) {
      if (!reach[t]) reach[t] = 1, stack.push_back(t);
    };
    for (const Target& e : r.epsilons) visit(e.target);
    for (const auto& [label, targets] : r.transitions) {
      for (const Target& e : targets) visit(e.target);
    }
  }
  retain(arena, reach, false);
  const std::vector<size_t> order = topo(arena.rows);
  if (order.size() < arena.rows.size()) return false;
  std::vector<uint32_t> canon(arena.rows.size(), kNone);
  std::vector<Row> rows;
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> seen;
  bool merged = false;
  for (size_t k = order.size(); k-- > 0;) {
    const Row& old = arena.rows[order[k]];
    Row r;
    r.final_weight = old.final_weight;
    r.epsilons = rewrite(old.epsilons, canon, pool);
    for (const auto& [label, targets] : old.transitions) {
      Targets t = rewrite(targets, canon, pool);
      if (!t.empty()) r.transitions.emplace_back(label, std::move(t));
    }
    auto [it, fresh] = seen.try_emplace(row_key(r), static_cast<uint32_t>(rows.size()));
    if (fresh) {
      rows.push_back(std::move(r));
    } else {
      merged = true;
    }
    canon[order[k]] = it->second;
  }
  if (!merged) return true;
  std::vector<uint32_t> starts;
  for (uint32_t s : arena.starts) {
    if (std::find(starts.begin(), starts.end(), canon[s]) == starts.end()) starts.push_back(canon[s]);
  }
  arena.rows = std::move(rows);
  arena.starts = std::move(starts);
  return true;
}

std::optional<Arena> crossing(const Arena& arena, std::span<const uint32_t> components,
                              uint32_t start_component) {
  if (arena.rows.size() > kMaxProductRows) return std::nullopt;
  Product product(arena);
  product.set_start_tag(0);
  return product.run([&](const Row& old, uint32_t crossed, Row& r) {
    if (crossed) r.final_weight = old.final_weight;
    for (const Target& e : old.epsilons) r.epsilons.push_back(Target{product.id(e.target, crossed), e.weight});
    for (const auto& [label, targets] : old.transitions) {
      uint32_t next = 1;
      if (!crossed) {
        const auto l = static_cast<uint32_t>(label);
        if (l >= components.size()) return false;
        next = components[l] != start_component ? 1 : 0;
      }
      Targets out;
      for (const Target& e : targets) out.push_back(Target{product.id(e.target, next), e.weight});
      r.transitions.emplace_back(label, std::move(out));
    }
    return true;
  });
}

// The largest number of labels on a path from a start row to an accepting
// row, or nothing when no start row reaches one.
std::optional<uint64_t> depth(const Arena& arena) {
  const std::vector<size_t> order = topo(arena.rows);
  std::vector<std::optional<uint64_t>> d(arena.rows.size());
  for (size_t k = order.size(); k-- > 0;) {
    const Row& r = arena.rows[order[k]];
    std::optional<uint64_t> best;
    const auto offer = [&](std::optional<uint64_t> v) {
      if (v && (!best || *v > *best)) best = v;
    };
    if (accepting(r)) offer(0);
    for (const Target& e : r.epsilons) offer(d[e.target]);
    for (const auto& [label, targets] : r.transitions) {
      for (const Target& e : targets) {
        if (d[e.target]) offer(*d[e.target] + 1);
      }
    }
    d[order[k]] = best;
  }
  std::optional<uint64_t> best;
  for (uint32_t s : arena.starts) {
    if (d[s] && (!best || *d[s] > *best)) best = d[s];
  }
  return best;
}

}  // namespace post

struct NativeSink::Impl {
  post::Arena arena;
  Pool pool;
  size_t edge_count = 0;
  uint32_t tsid_count = 0;
};

namespace {
double ms(uint64_t since) { return native_detail::elapsed_ms(since); }
}  // namespace

bool TokenBits::is_empty() const {
  return std::all_of(words.begin(), words.end(), [](uint64_t w) { return w == 0; });
}

NativeSink::NativeSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NativeSink::NativeSink(NativeSink&&) noexcept = default;
NativeSink& NativeSink::operator=(NativeSink&&) noexcept = default;
NativeSink::~NativeSink() = default;

std::optional<NativeSink> NativeSink::from_seed(const weighted_automata::NWA& seed, uint32_t tsid_count) {
  if (tsid_count == 0 || !policy_supported()) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  const auto& states = seed.states();
  const size_t n = states.size();
  if (n == 0 || n >= kMaxRows) return std::nullopt;
  for (uint32_t s : seed.start_states()) {
    if (s >= n) return std::nullopt;
  }
  Pool& pool = impl->pool;
  size_t edges = 0;
  for (const auto& st : states) {
    post::Row row;
    if (st.final_weight) {
      const auto id = pool.import_weight(*st.final_weight);
      if (!id) return std::nullopt;
      row.final_weight = *id;
    }
    for (const auto& e : st.epsilons) {
      const auto id = pool.import_weight(e.weight);
      if (!id || e.target >= n) return std::nullopt;
      row.epsilons.push_back(post::Target{e.target, *id});
    }
    for (const auto& [label, list] : st.transitions) {
      if (label < 0) return std::nullopt;
      post::Targets targets;
      for (const auto& e : list) {
        const auto id = pool.import_weight(e.weight);
        if (!id || e.target >= n) return std::nullopt;
        targets.push_back(post::Target{e.target, *id});
      }
      row.transitions.emplace_back(label, std::move(targets));
    }
    edges += st.epsilons.size();
    for (const auto& [label, list] : st.transitions) edges += list.size();
    if (edges > kMaxEdges || pool.overflowed()) return std::nullopt;
    impl->arena.rows.push_back(std::move(row));
  }
  impl->arena.starts = seed.start_states();
  if (post::topo(impl->arena.rows).size() < n) return std::nullopt;
  // The accepting end: exactly one row with the full final weight, and it
  // has no edges; no edge carries the full weight.
  size_t ends = 0;
  for (const post::Row& r : impl->arena.rows) {
    if (r.final_weight == native_detail::kFullWeight) {
      if (!r.epsilons.empty() || !r.transitions.empty()) return std::nullopt;
      ++ends;
    }
    for (const post::Target& e : r.epsilons) {
      if (e.weight == native_detail::kFullWeight) return std::nullopt;
    }
    for (const auto& [label, targets] : r.transitions) {
      for (const post::Target& e : targets) {
        if (e.weight == native_detail::kFullWeight) return std::nullopt;
      }
    }
  }
  if (ends != 1) return std::nullopt;
  impl->edge_count = edges;
  impl->tsid_count = tsid_count;
  return NativeSink(std::move(impl));
}

std::optional<NativeSink> NativeSink::from_ordered_singleton_seeds(uint32_t tsid_count, uint32_t max_token,
                                                                   std::span<const uint32_t> seeds) {
  if (max_token >= 512 || tsid_count == 0 || seeds.size() > 16381 || !policy_supported()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < seeds.size(); ++i) {
    if (seeds[i] >= tsid_count || (i > 0 && seeds[i] <= seeds[i - 1])) return std::nullopt;
  }
  auto impl = std::make_unique<Impl>();
  Pool& pool = impl->pool;
  TokenBits all;
  for (uint32_t t = 0; t <= max_token; ++t) all.set(t);
  const uint32_t full_set = pool.intern_bits(all);
  post::Row end;
  end.final_weight = native_detail::kFullWeight;
  impl->arena.rows.push_back(std::move(end));
  impl->arena.rows.emplace_back();
  for (size_t i = 0; i < seeds.size(); ++i) {
    native_detail::RunList runs;
    native_detail::PoolCore::emit(runs, seeds[i], seeds[i], full_set);
    const uint32_t w = pool.intern(std::move(runs));
    impl->arena.rows[1].epsilons.push_back(post::Target{static_cast<uint32_t>(2 + i), w});
    impl->arena.rows.emplace_back();
  }
  if (pool.overflowed()) return std::nullopt;
  impl->arena.starts = {1};
  impl->edge_count = seeds.size();
  impl->tsid_count = tsid_count;
  return NativeSink(std::move(impl));
}

uint32_t NativeSink::add_row() {
  if (impl_->arena.rows.size() >= kMaxRows) {
    impl_->pool.mark_overflowed();
    return 0;
  }
  impl_->arena.rows.emplace_back();
  return static_cast<uint32_t>(impl_->arena.rows.size() - 1);
}

namespace {

// The weight id of an appended edge; a refusal fails the sink (the edge is
// still stored, with the empty weight).
uint32_t append_weight(NativeSink::Impl& impl, uint32_t last_tsid, bool uniform, const TokenBits& tokens) {
  Pool& pool = impl.pool;
  if (!uniform) {
    pool.mark_overflowed();
    return native_detail::kEmptyWeight;
  }
  if (tokens.is_empty()) return native_detail::kEmptyWeight;
  if (uint64_t{last_tsid} + 1 != impl.tsid_count) {
    pool.mark_overflowed();
    return native_detail::kEmptyWeight;
  }
  const uint32_t set = pool.intern_bits(tokens);
  if (set == 0) return native_detail::kEmptyWeight;
  native_detail::RunList runs;
  native_detail::PoolCore::emit(runs, 0, last_tsid, set);
  return pool.intern(std::move(runs));
}

}  // namespace

void NativeSink::append_epsilon(uint32_t from, uint32_t to, uint32_t last_tsid, bool uniform,
                                const TokenBits& tokens) {
  Impl& impl = *impl_;
  const size_t n = impl.arena.rows.size();
  if (impl.edge_count >= kMaxEdges || from >= n || to >= n) {
    impl.pool.mark_overflowed();
    return;
  }
  const uint32_t w = append_weight(impl, last_tsid, uniform, tokens);
  impl.arena.rows[from].epsilons.push_back(post::Target{to, w});
  ++impl.edge_count;
}

void NativeSink::append_transition(uint32_t from, int32_t label, uint32_t to, uint32_t last_tsid,
                                   bool uniform, const TokenBits& tokens) {
  Impl& impl = *impl_;
  const size_t n = impl.arena.rows.size();
  if (impl.edge_count >= kMaxEdges || from >= n || to >= n || label < 0) {
    impl.pool.mark_overflowed();
    return;
  }
  const uint32_t w = append_weight(impl, last_tsid, uniform, tokens);
  auto& transitions = impl.arena.rows[from].transitions;
  auto it = std::lower_bound(transitions.begin(), transitions.end(), label,
                             [](const auto& entry, int32_t l) { return entry.first < l; });
  if (it != transitions.end() && it->first == label) {
    it->second.push_back(post::Target{to, w});
  } else {
    transitions.insert(it, {label, post::Targets{post::Target{to, w}}});
  }
  ++impl.edge_count;
}

size_t NativeSink::row_count() const { return impl_->arena.rows.size(); }
size_t NativeSink::edge_count() const { return impl_->edge_count; }
uint32_t NativeSink::tsid_count() const { return impl_->tsid_count; }
bool NativeSink::failed() const { return impl_->pool.overflowed(); }
void NativeSink::set_failed() { impl_->pool.mark_overflowed(); }

std::optional<weighted_automata::NWA> NativeSink::export_raw() const {
  if (failed()) return std::nullopt;
  Pool& pool = impl_->pool;
  std::vector<weighted_automata::NWAState> states;
  states.reserve(impl_->arena.rows.size());
  for (const post::Row& r : impl_->arena.rows) {
    weighted_automata::NWAState st;
    for (const auto& [label, targets] : r.transitions) {
      auto& list = st.transitions[label];
      for (const post::Target& e : targets) list.push_back({e.target, pool.export_weight(e.weight)});
    }
    for (const post::Target& e : r.epsilons) st.epsilons.push_back({e.target, pool.export_weight(e.weight)});
    if (r.final_weight) st.final_weight = pool.export_weight(*r.final_weight);
    states.push_back(std::move(st));
  }
  return weighted_automata::NWA(std::move(states), impl_->arena.starts);
}

std::optional<NativeFinish> NativeSink::finish(const std::map<uint32_t, lexer::BitSet>& disallowed_follows,
                                               size_t label_count,
                                               std::optional<uint32_t> transparent_label,
                                               const lexer::BitSet* always_allowed,
                                               std::span<const uint32_t> label_components,
                                               uint32_t start_component) && {
  std::unique_ptr<Impl> impl = std::move(impl_);
  if (impl->pool.overflowed() || label_components.size() != label_count || label_count > 65536) {
    return std::nullopt;
  }
  post::Arena& arena = impl->arena;
  Pool& pool = impl->pool;
  PostProfile profile;
  uint64_t t = native_detail::now_ns();
  profile.input_states = arena.rows.size();

  // Follow product.
  std::vector<const lexer::BitSet*> table(label_count, nullptr);
  bool any_follow = false;
  for (const auto& [label, set] : disallowed_follows) {
    if (label < label_count && !set.is_zero()) {
      table[label] = &set;
      any_follow = true;
    }
  }
  if (any_follow) {
    auto product = post::follow_product(arena, table, transparent_label, always_allowed);
    if (!product) return std::nullopt;
    arena = std::move(*product);
  }
  profile.follows_ms = ms(t);
  profile.follow_states = arena.rows.size();

  t = native_detail::now_ns();
  post::coreachable(arena);
  profile.prune_ms = ms(t);
  profile.pruned_states = arena.rows.size();

  t = native_detail::now_ns();
  if (arena.rows.size() >= 2) {
    if (!post::canonicalize(arena, pool)) return std::nullopt;
    if (pool.overflowed()) return std::nullopt;
  }
  profile.canonical_ms = ms(t);
  profile.canonical_states = arena.rows.size();

  t = native_detail::now_ns();
  auto crossed = post::crossing(arena, label_components, start_component);
  if (!crossed) return std::nullopt;
  arena = std::move(*crossed);
  post::coreachable(arena);
  profile.crossing_ms = ms(t);
  profile.output_states = arena.rows.size();
  if (pool.overflowed()) return std::nullopt;

  const auto d = post::depth(arena);
  if (!d || *d < 3) return std::nullopt;
  if (!policy_supported() || arena.rows.empty() || arena.starts.empty() ||
      arena.rows.size() >= kMaxRows) {
    return std::nullopt;
  }
  for (const post::Row& r : arena.rows) {
    for (const auto& [label, targets] : r.transitions) {
      for (const post::Target& e : targets) {
        if (!arena.rows[e.target].epsilons.empty()) return std::nullopt;
      }
    }
  }

  t = native_detail::now_ns();
  std::vector<State> states(arena.rows.size());
  for (size_t i = 0; i < arena.rows.size(); ++i) {
    const post::Row& r = arena.rows[i];
    State& s = states[i];
    s.final_weight = r.final_weight.value_or(native_detail::kEmptyWeight);
    for (const post::Target& e : r.epsilons) s.epsilons.emplace_back(e.target, e.weight);
    absl::flat_hash_map<uint32_t, size_t> group_of;
    for (const auto& [label, targets] : r.transitions) {
      for (const post::Target& e : targets) {
        auto [it, fresh] = group_of.try_emplace(e.weight, s.groups.size());
        if (fresh) s.groups.push_back(SourceGroup{{}, e.weight});
        s.groups[it->second].entries.push_back(
            native_detail::SourceEntry{label, e.target, targets.size() == 1});
      }
    }
  }
  const double import_ms = ms(t);
  const std::vector<uint32_t> starts = arena.starts;
  auto result = run_imported(std::move(states), starts, std::move(pool), true, import_ms);
  if (!result) return std::nullopt;
  return NativeFinish{std::move(result->first), profile, result->second};
}

}  // namespace zorvane::terminal_dwa::l2p::native_pipeline
