// The general product DFA construction (see product_dfa.hpp).
#include "zorvane/lexer/compiler/product_dfa.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <span>

#include "absl/container/flat_hash_map.h"
#include "tbb/parallel_for.h"
#include "zorvane/error/error.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/expr_shape.hpp"
#include "zorvane/lexer/compiler/product_classes.hpp"
#include "zorvane/lexer/compiler/product_metadata.hpp"
#include "zorvane/lexer/ds/dense_set_budget.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFingerprintSeed = 0x9e3779b97f4a7c15ull;

// A product holds a tuple, a class row and a lookup entry per state (some
// hundreds of bytes). Virtual repeats make products with billions of
// reachable states possible (a{0,1000000000} beside a*); stop at the size at
// which the byte NFA road stops too, long before memory runs out.
constexpr size_t kMaxProductDfaStates = size_t{1} << 22;

uint64_t fold_fingerprint(uint64_t h, uint32_t c, uint32_t s) {
  uint64_t v = (static_cast<uint64_t>(c) << 32) | s;
  return (std::rotl(h, 27) + v * 0x9e3779b185ebca87ull) * 0xc2b2ae3d27d4eb4full;
}

std::string label_suffix(const std::optional<std::vector<ProductComponentProfileLabel>>& labels,
                         const std::vector<Expr>& exprs, size_t group, bool with_expr) {
  if (labels && group < labels->size()) {
    const auto& l = (*labels)[group];
    std::string s = fmt::format(" name={} origin={} shared={}", error::debug_quote(l.name),
                                l.origin, l.shared);
    if (with_expr) s += fmt::format(" expr={}", expr_profile_summary(exprs[group]));
    return s;
  }
  return fmt::format(" expr={}", expr_profile_summary(exprs[group]));
}

// Per coordinate index i, the number of distinct prefixes over coordinates
// 0..i among the recorded tuples (a missing coordinate is a value of its
// own): how much each further component multiplies the product. Trace
// profiling only. Prefixes are interned level by level, (previous prefix id,
// coordinate value) -> prefix id, so recording costs O(k) per state.
class ProductGrowthRecorder {
 public:
  explicit ProductGrowthRecorder(size_t components)
      : levels_(components), counts_(components, 0) {}

  void record(const ProductStateTuple& tuple) {
    constexpr uint64_t kMissing = uint64_t{1} << 32;
    uint64_t prefix = 0;
    size_t at = 0;
    for (size_t i = 0; i < levels_.size(); ++i) {
      uint64_t value = kMissing;
      if (at < tuple.size() && tuple[at].first == i) value = tuple[at++].second;
      auto [it, fresh] = levels_[i].try_emplace({prefix, value}, counts_[i]);
      if (fresh) ++counts_[i];
      prefix = it->second;
    }
  }
  const std::vector<uint64_t>& level_counts() const { return counts_; }

 private:
  std::vector<absl::flat_hash_map<std::pair<uint64_t, uint64_t>, uint64_t>> levels_;
  std::vector<uint64_t> counts_;
};

void print_product_growth(const ProductGrowthRecorder& growth,
                          const std::optional<std::vector<ProductComponentProfileLabel>>& labels,
                          const std::vector<Expr>& exprs) {
  const auto& counts = growth.level_counts();
  uint64_t before = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    const uint64_t after = counts[i];
    std::string suffix;
    if (labels && i < labels->size()) {
      const auto& l = (*labels)[i];
      suffix = fmt::format(" name={} origin={} shared={}", l.name, l.origin, l.shared);
    } else if (i < exprs.size()) {
      suffix = fmt::format(" expr={}", expr_profile_summary(exprs[i]));
    }
    std::string line = fmt::format(
        "[zorvane/profile][tokenizer/product-growth] component_index={} states_before={} "
        "states_after={} delta_states={}{}\n",
        i, before, after, after > before ? after - before : 0, suffix);
    std::fputs(line.c_str(), stderr);
    before = after;
  }
}

void print_component_ranking(const CompiledProductComponents& comps,
                             const std::optional<std::vector<ProductComponentProfileLabel>>& labels,
                             const std::vector<Expr>& exprs, bool exhaustive) {
  ZORVANE_ASSERT(comps.profiles.has_value(), "detail profiling records unique component profiles");
  const auto& profiles = *comps.profiles;
  std::vector<size_t> order(profiles.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return profiles[a].compile_ms > profiles[b].compile_ms;
  });
  const size_t shown = exhaustive ? order.size() : std::min<size_t>(order.size(), 20);
  for (size_t rank = 0; rank < shown; ++rank) {
    const auto& p = profiles[order[rank]];
    std::string line = fmt::format(
        "[zorvane/profile][tokenizer/component-rank] rank={} unique_index={} first_group_index={} "
        "uses={} states={} transitions={} compile_ms={:.3f}{}\n",
        rank + 1, order[rank], p.first_group_index, p.uses, p.states, p.transitions, p.compile_ms,
        label_suffix(labels, exprs, p.first_group_index, true));
    std::fputs(line.c_str(), stderr);
  }
  if (shown < order.size()) {
    std::string line = fmt::format(
        "[zorvane/profile][tokenizer/component-rank] omitted={} set {}=1 for exhaustive component output\n",
        order.size() - shown, util::switches::names::profile_tokenizer_trace);
    std::fputs(line.c_str(), stderr);
  }
}

void emit_component_profile(const CompiledProductComponents& comps,
                            const std::optional<std::vector<ProductComponentProfileLabel>>& labels,
                            const std::vector<Expr>& exprs, double component_ms, bool timing,
                            bool detail, bool exhaustive) {
  const size_t n = exprs.size();
  const size_t h = comps.cache_hits;
  if (timing) {
    util::ProfileLine("tokenizer")
        .kv("product_component_cache groups", n)
        .kv("unique_components", n - h)
        .kv("cache_hits", h)
        .emit();
  }
  if (detail) {
    util::ProfileLine("tokenizer")
        .kv("product_components groups", n)
        .kv("unique_components", n - h)
        .kv("cache_hits", h)
        .ms("compile_components_ms", component_ms)
        .emit();
    print_component_ranking(comps, labels, exprs, exhaustive);
  }
}

// The product's coordinates and, per coordinate, the groups it answers for.
struct ProductLayout {
  std::vector<ProductComponent> coords;
  std::vector<std::vector<size_t>> coord_groups;
};

// With `shared`, groups whose components are equal share one coordinate
// (the unique component's), which keeps the product small; otherwise every
// group is its own coordinate.
ProductLayout lay_out_coordinates(CompiledProductComponents& comps, size_t n, bool shared) {
  ProductLayout out;
  if (!shared) {
    out.coords = std::move(comps.components);
    out.coord_groups = identity_product_coordinate_groups(n);
    return out;
  }
  const size_t u = n - comps.cache_hits;
  out.coord_groups.resize(u);
  std::vector<bool> has(u, false);
  out.coords.resize(u, comps.components.empty() ? ProductComponent{} : comps.components[0]);
  for (size_t g = 0; g < n; ++g) {
    size_t ui = comps.group_to_unique[g];
    if (!has[ui]) {
      out.coords[ui] = comps.components[g];
      has[ui] = true;
    }
    out.coord_groups[ui].push_back(g);
  }
  for (bool b : has) ZORVANE_ASSERT(b, "every product coordinate has a component");
  return out;
}

void check_class_row_kinds(const std::vector<ProductComponent>& coords,
                           const std::vector<ProductComponentClassTransitions>& rows) {
  using K = ProductComponentClassTransitions::Kind;
  for (size_t c = 0; c < coords.size(); ++c) {
    const auto& kind = coords[c].kind;
    bool ok = (rows[c].kind == K::Sequence) ==
                  std::holds_alternative<ProductComponent::FixedSequence>(kind) &&
              (rows[c].kind == K::Repeat) ==
                  std::holds_alternative<ProductComponent::VirtualRepeat>(kind);
    ZORVANE_ASSERT(ok,
                   "internal error: entered unreachable code: component and class-transition kinds "
                   "must match");
  }
}

// Fingerprinted lookup pays off only on large traced products; either
// switch overrides the size rule.
bool use_fingerprint_lookup(bool want_trace,
                            const std::vector<ProductComponentClassTransitions>& rows) {
  if (!want_trace) return false;
  if (util::switches::disable_product_state_fingerprint()) return false;
  if (util::switches::experiment_product_state_fingerprint()) return true;
  size_t entries = 0;
  for (const auto& r : rows) entries += r.rows.entries.size();
  return entries / 32 > 624;
}

// The successor tuples of one product state, one per byte class, built in
// class buffers that are reused from state to state. A class is "touched"
// when some coordinate has a row entry for it, even when that entry leads to
// the coordinate's dead state; touched classes are listed in first-touch
// order, which fixes the numbering of new states.
class ProductSuccessors {
 public:
  ProductSuccessors(size_t num_classes, bool fingerprint)
      : fingerprint_(fingerprint),
        buffers_(num_classes),
        fps_(num_classes, kFingerprintSeed),
        touched_(num_classes, 0) {
    touched_list_.reserve(num_classes);
  }

  void collect(const ProductStateTuple& tuple, const std::vector<ProductComponent>& coords,
               const std::vector<ProductComponentClassTransitions>& rows,
               const std::vector<std::optional<uint32_t>>& dead) {
    using K = ProductComponentClassTransitions::Kind;
    for (const auto& [u, s] : tuple) {
      const auto& cr = rows[u];
      if (cr.kind == K::Repeat) {
        collect_repeat(u, s, std::get<ProductComponent::VirtualRepeat>(coords[u].kind), cr,
                       dead[u]);
        continue;
      }
      ZORVANE_ASSERT(s < cr.rows.num_rows(),
                     "index out of bounds: the len is {} but the index is {}", cr.rows.num_rows(),
                     s);
      // A fixed sequence has no dead state to drop.
      const bool has_dead = cr.kind != K::Sequence && dead[u].has_value();
      const uint32_t dead_state = has_dead ? *dead[u] : 0;
      for (const auto& [c, t] : cr.rows.row(s)) {
        touch(c);
        if (has_dead && t == dead_state) continue;
        append(c, u, t);
      }
    }
  }

  std::span<const uint8_t> touched() const { return touched_list_; }
  const ProductStateTuple& tuple(uint8_t c) const { return buffers_[c]; }
  uint64_t fingerprint(uint8_t c) const { return fps_[c]; }
  void clear() {
    for (uint8_t c : touched_list_) {
      buffers_[c].clear();
      fps_[c] = kFingerprintSeed;
      touched_[c] = 0;
    }
    touched_list_.clear();
  }

 private:
  // A virtual repeat's state s is (round q, base state r) = (s / m, s % m);
  // reaching a final base state starts the next round.
  void collect_repeat(uint32_t u, uint32_t s, const ProductComponent::VirtualRepeat& rep,
                      const ProductComponentClassTransitions& cr,
                      std::optional<uint32_t> base_dead) {
    const DFA& base = *rep.base;
    const uint32_t m = static_cast<uint32_t>(base.num_states());
    ZORVANE_ASSERT(m > 0, "attempt to calculate the remainder with a divisor of zero");
    const uint32_t q = s / m;
    const uint32_t r = s % m;
    if (q >= rep.max || base.states()[r].finalizers.contains(0)) return;
    for (const auto& [c, t] : cr.rows.row(r)) {
      touch(c);
      if (base_dead && t == *base_dead) continue;
      ZORVANE_ASSERT(t < m, "index out of bounds: the len is {} but the index is {}", m, t);
      uint32_t next = base.states()[t].finalizers.contains(0) ? m * (q + 1) : m * q + t;
      append(c, u, next);
    }
  }
  void touch(uint8_t c) {
    if (!touched_[c]) {
      touched_[c] = 1;
      touched_list_.push_back(c);
      fps_[c] = kFingerprintSeed;
    }
  }
  void append(uint8_t c, uint32_t u, uint32_t t) {
    buffers_[c].emplace_back(u, t);
    if (fingerprint_) fps_[c] = fold_fingerprint(fps_[c], u, t);
  }

  bool fingerprint_;
  std::vector<ProductStateTuple> buffers_;
  std::vector<uint64_t> fps_;
  std::vector<uint8_t> touched_;
  std::vector<uint8_t> touched_list_;
};

// Class rows to byte rows, in parallel unless the product is small.
void expand_class_rows_to_bytes(DFA& dfa, const std::vector<ClassRow>& class_rows,
                                const ByteEquivalenceClasses& classes, bool serial) {
  auto& states = dfa.states_mut();
  auto expand = [&](size_t i) {
    states[i].transitions =
        CharTransitions<uint32_t>(expand_class_row(class_rows[i], classes.class_members));
  };
  if (serial || class_rows.size() < 64) {
    for (size_t i = 0; i < class_rows.size(); ++i) expand(i);
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, class_rows.size(), 256),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i < r.end(); ++i) expand(i);
                      });
  }
}

}  // namespace

ProductDfaResult build_product_dfa(
    const std::vector<Expr>& exprs,
    const std::optional<std::vector<ProductComponentProfileLabel>>& labels, size_t visible,
    const GroupRelationTable& exclusions, const GroupRelationTable& intersections,
    bool want_trace, bool serial_small_product, bool compact_trace) {
  const auto build_start = Clock::now();
  const size_t n = exprs.size();
  const bool trace_prof = util::switches::profile_tokenizer_trace();
  const bool detail = trace_prof || util::switches::profile_tokenizer_detail();
  const bool timing = detail || util::switches::profile_tokenizer_timing();

  auto phase = Clock::now();
  const bool allow_lazy = want_trace && !compact_trace;
  CompiledProductComponents comps =
      compile_product_components_profiled(exprs, detail, allow_lazy, serial_small_product);
  const double component_ms = util::elapsed_ms(phase);
  emit_component_profile(comps, labels, exprs, component_ms, timing, detail, trace_prof);

  const bool shared_layout =
      !trace_prof && (!want_trace || compact_trace) && visible >= 2 && comps.cache_hits > 0;
  auto [coords, coord_groups] = lay_out_coordinates(comps, n, shared_layout);
  const size_t k = coords.size();
  const bool direct = n > 1 && visible == 1 && (!exclusions.empty() || !intersections.empty());

  std::vector<std::optional<uint32_t>> dead(k);
  for (size_t c = 0; c < k; ++c) dead[c] = coords[c].dead_state();
  phase = Clock::now();
  ByteEquivalenceClasses classes = compute_product_equivalence_classes(coords);
  const double classes_ms = util::elapsed_ms(phase);
  const size_t num_classes = classes.num_classes();
  phase = Clock::now();
  std::vector<ProductComponentClassTransitions> rows =
      build_product_class_transitions(coords, classes.byte_to_class);
  const double class_transition_ms = util::elapsed_ms(phase);
  check_class_row_kinds(coords, rows);
  // The dense pair and sparse repeat constructions are not built in this
  // version; they decline and the general construction below runs.

  DFA dfa = DFA::new_(1);
  ZORVANE_ASSERT(n <= UINT32_MAX, "too many product DFA groups");
  dfa.ensure_group_capacity(direct ? 1 : n);
  auto metadata_of = [&](uint32_t id, const ProductStateTuple& tuple) {
    if (direct) {
      dfa.overwrite_state_metadata(
          id,
          product_state_single_visible_finalizer_with_layout(coords, coord_groups, n, tuple,
                                                             exclusions, intersections),
          BitSet(1));
    } else {
      auto [fin, fut] = product_state_metadata_with_layout(coords, coord_groups, n, tuple);
      dfa.overwrite_state_metadata(id, std::move(fin), std::move(fut));
    }
  };

  const bool fingerprint_mode = use_fingerprint_lookup(want_trace, rows);
  ProductStateLookup lookup =
      fingerprint_mode ? ProductStateLookup::fingerprint() : ProductStateLookup::tuple_map();
  std::optional<ProductStateTuples> store;
  if (want_trace) store.emplace(ProductStateTuples::TupleList{});
  std::optional<ProductGrowthRecorder> growth;
  if (trace_prof) growth.emplace(k);
  std::vector<ClassRow> class_rows;
  std::deque<std::pair<uint32_t, ProductStateTuple>> queue;
  // Records a newly found tuple as state `id` and queues it for expansion.
  auto add_state = [&](uint32_t id, const ProductStateTuple& tuple, uint64_t fp) {
    metadata_of(id, tuple);
    if (fingerprint_mode) {
      lookup.insert_with_fingerprint(tuple, id, fp);
    } else {
      lookup.insert(tuple, id);
    }
    if (store) store->push(tuple);
    if (growth) growth->record(tuple);
    class_rows.emplace_back();
    queue.emplace_back(id, tuple);
  };

  ProductStateTuple start;
  for (size_t c = 0; c < k; ++c) start.emplace_back(static_cast<uint32_t>(c), 0u);
  add_state(0, start, fingerprint_mode ? product_tuple_fingerprint(start) : 0);

  const auto expand_start = Clock::now();
  ProductSuccessors successors(num_classes, fingerprint_mode);
  while (!queue.empty()) {
    auto [id, tuple] = std::move(queue.front());
    queue.pop_front();
    successors.collect(tuple, coords, rows, dead);
    ClassRow row;
    row.reserve(successors.touched().size());
    for (uint8_t c : successors.touched()) {
      const ProductStateTuple& succ = successors.tuple(c);
      std::optional<uint32_t> target =
          fingerprint_mode ? lookup.get_with_fingerprint(succ, successors.fingerprint(c))
                           : lookup.get(succ);
      if (!target) {
        ZORVANE_ASSERT(dfa.num_states() < UINT32_MAX, "lexer DFA state ID overflow");
        if (dfa.num_states() >= kMaxProductDfaStates) {
          invariant::fail_compilation_resource_limit(
              fmt::format("product DFA exceeds {} states", kMaxProductDfaStates));
        }
        // Every state holds two group sets as wide as the group list (a
        // trie of 10^5 literal terminals would need 10^5 states of them).
        check_dense_set_family((uint64_t{dfa.num_states()} + 1) * 2, direct ? 1 : n,
                               "product DFA group sets");
        target = dfa.add_state();
        add_state(*target, succ, successors.fingerprint(c));
      }
      row.emplace_back(c, *target);
    }
    successors.clear();
    class_rows[id] = std::move(row);
  }
  const double expand_ms = util::elapsed_ms(expand_start);

  phase = Clock::now();
  if (direct) set_single_group_futures_from_class_graph(dfa, class_rows);
  const double direct_future_ms = util::elapsed_ms(phase);

  if (trace_prof) {
    print_product_growth(*growth, labels, exprs);
    util::ProfileLine("tokenizer")
        .kv("product_reachable states", dfa.num_states())
        .kv("classes", num_classes)
        .ms("construct_ms", util::elapsed_ms(build_start))
        .emit();
  }

  phase = Clock::now();
  expand_class_rows_to_bytes(dfa, class_rows, classes, serial_small_product && k <= 32);
  const double byte_expand_ms = util::elapsed_ms(phase);

  if (timing) {
    util::ProfileLine("tokenizer")
        .kv("product_phases groups", n)
        .kv("coordinates", k)
        .kv("classes", num_classes)
        .kv("direct_single_visible_group", direct)
        .ms("component_compile_ms", component_ms)
        .ms("equivalence_classes_ms", classes_ms)
        .ms("class_transition_ms", class_transition_ms)
        .ms("product_state_expand_ms", expand_ms)
        .ms("direct_future_ms", direct_future_ms)
        .ms("byte_expand_ms", byte_expand_ms)
        .emit();
  }

  ProductDfaResult result{std::move(dfa), direct, std::nullopt};
  if (want_trace) {
    ProductBuildTrace trace;
    trace.tuples = std::move(*store);
    trace.components = std::move(coords);
    trace.coordinate_groups = std::move(coord_groups);
    trace.lookup = std::move(lookup);
    trace.direct_single_visible_group = direct;
    result.trace = std::move(trace);
  }
  return result;
}

}  // namespace zorvane::lexer
