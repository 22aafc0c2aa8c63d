// The general product DFA construction (see product_dfa.hpp).
#include "zorvane/lexer/compiler/product_dfa.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

#include "absl/container/flat_hash_map.h"
#include "tbb/parallel_for.h"
#include "zorvane/error/error.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/expr_shape.hpp"
#include "zorvane/lexer/compiler/product_classes.hpp"
#include "zorvane/lexer/compiler/product_metadata.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"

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
        "[zorvane/profile][tokenizer/component-rank] omitted={} set "
        "ZORVANE_PROFILE_TOKENIZER_TRACE=1 for exhaustive component output\n",
        order.size() - shown);
    std::fputs(line.c_str(), stderr);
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
  const bool trace_prof = util::env_present("ZORVANE_PROFILE_TOKENIZER_TRACE");
  const bool detail = trace_prof || util::env_present("ZORVANE_PROFILE_TOKENIZER_DETAIL");
  const bool timing = detail || util::env_present("ZORVANE_PROFILE_TOKENIZER_TIMING");

  // ---- Components ----
  auto phase = Clock::now();
  const bool allow_lazy = want_trace && !compact_trace;
  CompiledProductComponents comps =
      compile_product_components_profiled(exprs, detail, allow_lazy, serial_small_product);
  const double component_ms = util::elapsed_ms(phase);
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
    print_component_ranking(comps, labels, exprs, trace_prof);
  }

  // ---- Coordinate layout ----
  std::vector<ProductComponent> coords;
  std::vector<std::vector<size_t>> coord_groups;
  const bool shared_layout = !trace_prof && (!want_trace || compact_trace) && visible >= 2 && h > 0;
  if (shared_layout) {
    const size_t u = n - h;
    coord_groups.resize(u);
    std::vector<bool> has(u, false);
    coords.resize(u, comps.components.empty() ? ProductComponent{} : comps.components[0]);
    for (size_t g = 0; g < n; ++g) {
      size_t ui = comps.group_to_unique[g];
      if (!has[ui]) {
        coords[ui] = comps.components[g];
        has[ui] = true;
      }
      coord_groups[ui].push_back(g);
    }
    for (bool b : has) ZORVANE_ASSERT(b, "every product coordinate has a component");
  } else {
    coords = std::move(comps.components);
    coord_groups = identity_product_coordinate_groups(n);
  }
  const size_t k = coords.size();
  const bool direct = n > 1 && visible == 1 && (!exclusions.empty() || !intersections.empty());

  // ---- Classes and class rows ----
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
  for (size_t c = 0; c < k; ++c) {
    using K = ProductComponentClassTransitions::Kind;
    const auto& kind = coords[c].kind;
    bool ok = (rows[c].kind == K::Sequence) ==
                  std::holds_alternative<ProductComponent::FixedSequence>(kind) &&
              (rows[c].kind == K::Repeat) ==
                  std::holds_alternative<ProductComponent::VirtualRepeat>(kind);
    ZORVANE_ASSERT(ok,
                   "internal error: entered unreachable code: component and class-transition kinds "
                   "must match");
  }
  // The dense pair and sparse repeat constructions are not built in this
  // version; they decline and the general construction below runs.

  // ---- General construction ----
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

  ProductStateTuple start;
  for (size_t c = 0; c < k; ++c) start.emplace_back(static_cast<uint32_t>(c), 0u);
  metadata_of(0, start);

  bool fingerprint_mode = false;
  if (want_trace) {
    if (util::env_present("ZORVANE_DISABLE_PRODUCT_STATE_FINGERPRINT")) {
      fingerprint_mode = false;
    } else if (util::env_present("ZORVANE_EXPERIMENT_PRODUCT_STATE_FINGERPRINT")) {
      fingerprint_mode = true;
    } else {
      size_t entries = 0;
      for (const auto& r : rows) entries += r.rows.entries.size();
      fingerprint_mode = entries / 32 > 624;
    }
  }
  ProductStateLookup lookup =
      fingerprint_mode ? ProductStateLookup::fingerprint() : ProductStateLookup::tuple_map();
  std::optional<ProductStateTuples> store;
  if (want_trace) store.emplace(ProductStateTuples::TupleList{});

  if (fingerprint_mode) {
    lookup.insert_with_fingerprint(start, 0, product_tuple_fingerprint(start));
  } else {
    lookup.insert(start, 0);
  }
  if (store) store->push(start);
  std::optional<ProductGrowthRecorder> growth;
  if (trace_prof) {
    growth.emplace(k);
    growth->record(start);
  }
  std::vector<ClassRow> class_rows(1);
  std::deque<std::pair<uint32_t, ProductStateTuple>> queue;
  queue.emplace_back(0, std::move(start));

  std::vector<ProductStateTuple> buffers(num_classes);
  std::vector<uint64_t> fps(num_classes, kFingerprintSeed);
  std::vector<uint8_t> touched(num_classes, 0);
  std::vector<uint8_t> touched_list;
  touched_list.reserve(num_classes);

  const auto expand_start = Clock::now();
  auto touch = [&](uint8_t c) {
    if (!touched[c]) {
      touched[c] = 1;
      touched_list.push_back(c);
      fps[c] = kFingerprintSeed;
    }
  };
  auto append = [&](uint8_t c, uint32_t u, uint32_t t) {
    buffers[c].emplace_back(u, t);
    if (fingerprint_mode) fps[c] = fold_fingerprint(fps[c], u, t);
  };

  while (!queue.empty()) {
    auto [id, tuple] = std::move(queue.front());
    queue.pop_front();
    for (const auto& [u, s] : tuple) {
      const auto& cr = rows[u];
      using K = ProductComponentClassTransitions::Kind;
      if (cr.kind == K::Repeat) {
        const auto& rep = std::get<ProductComponent::VirtualRepeat>(coords[u].kind);
        const DFA& base = *rep.base;
        const uint32_t m = static_cast<uint32_t>(base.num_states());
        ZORVANE_ASSERT(m > 0, "attempt to calculate the remainder with a divisor of zero");
        const uint32_t q = s / m;
        const uint32_t r = s % m;
        if (q >= rep.max || base.states()[r].finalizers.contains(0)) continue;
        const auto base_dead = dead[u];
        for (const auto& [c, t] : cr.rows.row(r)) {
          touch(c);
          if (base_dead && t == *base_dead) continue;
          ZORVANE_ASSERT(t < m, "index out of bounds: the len is {} but the index is {}", m, t);
          uint32_t next = base.states()[t].finalizers.contains(0) ? m * (q + 1) : m * q + t;
          append(c, u, next);
        }
      } else if (cr.kind == K::Sequence) {
        ZORVANE_ASSERT(s < cr.rows.num_rows(),
                       "index out of bounds: the len is {} but the index is {}", cr.rows.num_rows(),
                       s);
        for (const auto& [c, t] : cr.rows.row(s)) {
          touch(c);
          append(c, u, t);
        }
      } else {
        ZORVANE_ASSERT(s < cr.rows.num_rows(),
                       "index out of bounds: the len is {} but the index is {}", cr.rows.num_rows(),
                       s);
        const auto d = dead[u];
        for (const auto& [c, t] : cr.rows.row(s)) {
          touch(c);
          if (d && t == *d) continue;
          append(c, u, t);
        }
      }
    }
    ClassRow row;
    row.reserve(touched_list.size());
    for (uint8_t c : touched_list) {
      ProductStateTuple& succ = buffers[c];
      std::optional<uint32_t> target = fingerprint_mode ? lookup.get_with_fingerprint(succ, fps[c])
                                                        : lookup.get(succ);
      if (!target) {
        ZORVANE_ASSERT(dfa.num_states() < UINT32_MAX, "lexer DFA state ID overflow");
        if (dfa.num_states() >= kMaxProductDfaStates) {
          invariant::fail_compilation_resource_limit(
              fmt::format("product DFA exceeds {} states", kMaxProductDfaStates));
        }
        uint32_t nid = dfa.add_state();
        metadata_of(nid, succ);
        if (fingerprint_mode) {
          lookup.insert_with_fingerprint(succ, nid, fps[c]);
        } else {
          lookup.insert(succ, nid);
        }
        if (store) store->push(succ);
        if (growth) growth->record(succ);
        class_rows.emplace_back();
        queue.emplace_back(nid, succ);
        target = nid;
      }
      row.emplace_back(c, *target);
      succ.clear();
      fps[c] = kFingerprintSeed;
      touched[c] = 0;
    }
    touched_list.clear();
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

  // ---- Byte expansion ----
  phase = Clock::now();
  {
    auto& states = dfa.states_mut();
    auto expand = [&](size_t i) {
      states[i].transitions =
          CharTransitions<uint32_t>(expand_class_row(class_rows[i], classes.class_members));
    };
    if ((serial_small_product && k <= 32) || class_rows.size() < 64) {
      for (size_t i = 0; i < class_rows.size(); ++i) expand(i);
    } else {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, class_rows.size(), 256),
                        [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i < r.end(); ++i) expand(i);
                        });
    }
  }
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
