// Random stack sets through the graph operations, compared with the same
// operation on explicit stack lists. Where two stacks meet, the graph joins
// their accumulators, so the comparison is per stack, of the joined
// accumulators; the accumulator maps (which need not respect joins) are
// compared with the map applied to the graph's own enumerated stacks.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "glr/gss/gss_test_support.hpp"
#include "zorvane/glr/gss/semantic_key.hpp"

namespace zorvane::glr::test {
namespace {

Stacks ref_push(const Stacks& in, uint32_t v) {
  Stacks out;
  for (auto [s, a] : in) {
    s.push_back(v);
    out.emplace_back(std::move(s), a);
  }
  return out;
}

Stacks ref_popn(const Stacks& in, int64_t n) {
  if (n < 1) return in;
  Stacks out;
  for (auto [s, a] : in) {
    int64_t len = static_cast<int64_t>(s.size());
    if (n <= len) {
      s.resize(static_cast<size_t>(len - n));
      out.emplace_back(std::move(s), a);
    } else if (n == len + 1) {
      out.emplace_back(std::vector<uint32_t>{}, a);
    }
  }
  return out;
}

Stacks ref_isolate(const Stacks& in, std::optional<uint32_t> top) {
  Stacks out;
  for (const auto& [s, a] : in) {
    if (top ? (!s.empty() && s.back() == *top) : s.empty()) out.emplace_back(s, a);
  }
  return out;
}

Stacks ref_pop_top(const Stacks& in, uint32_t v) { return ref_popn(ref_isolate(in, v), 1); }

Stacks ref_map(const Stacks& in, const std::function<std::optional<TD>(const TD&)>& f) {
  Stacks out;
  for (const auto& [s, a] : in) {
    if (auto b = f(a)) out.emplace_back(s, *b);
  }
  return out;
}

std::optional<TD> drop_two_else_mark(const TD& a) {
  if (a.get(2)) return std::nullopt;
  return a.with_insert(9, 9);
}

std::optional<TD> drop_one(const TD& a) {
  if (a.get(1)) return std::nullopt;
  return a;
}

std::optional<TD> flatten(const TD&) { return TD{}; }

// Graphs with the same stacks in different shapes: from_stacks, and the
// same stacks pushed one by one onto single-stack graphs and merged.
G build_by_merges(const Stacks& stacks) {
  G g;
  for (const auto& [s, a] : stacks) g = G::merge(g, G::from_single_stack(s, a));
  return g;
}

// Other views of one graph agree with its enumerated stacks.
void check_views(const G& g, const Stacks& listed, const std::string& what) {
  // (The empty graph counts no node but summarises its root.)
  if (!g.is_empty()) {
    EXPECT_EQ(g.summary().total_unique_nodes, g.node_count_at_most(100000)) << what;
  }
  auto [nodes, root] = g.indexed_dag();
  EXPECT_EQ(root + 1, nodes.size()) << what;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    for (auto [v, c] : nodes[i].children) EXPECT_LT(c, i) << what;
  }
  // Decomposition by top value gives back every non-empty stack.
  Stacks parts;
  g.for_each_decomposed([&](uint32_t v, G part) {
    for (auto [s, a] : all_stacks(part)) {
      s.push_back(v);
      parts.emplace_back(std::move(s), a);
    }
  });
  Stacks non_empty;
  for (const auto& p : listed) {
    if (!p.first.empty()) non_empty.push_back(p);
  }
  EXPECT_EQ(stack_set(parts), stack_set(non_empty)) << what;
  G fused = g.fuse(1);
  EXPECT_EQ(fused.fuse(1).root(), fused.root()) << what;
  EXPECT_EQ(stack_set(all_stacks(g.fuse(std::nullopt))), stack_set(listed)) << what;
}

TEST(GssProperty, OperationsMatchExplicitStackLists) {
  for (uint32_t seed = 0; seed < 120; ++seed) {
    RandomStacks r(seed);
    // Six states give nodes with more top values than the inline maps hold.
    uint32_t alphabet = seed % 3 == 0 ? 6 : 4;
    Stacks ref = r.stacks(seed % 3 == 0 ? 12 : 6, 5, alphabet);
    G g = (seed % 2 == 0) ? G::from_stacks(ref) : build_by_merges(ref);
    expect_same(g, ref, "build seed " + std::to_string(seed));
    for (int step = 0; step < 10; ++step) {
      uint32_t op = r.below(11);
      uint32_t v = r.below(4);
      std::string what = "seed " + std::to_string(seed) + " step " + std::to_string(step) +
                         " op " + std::to_string(op) + " v " + std::to_string(v);
      G before = g;
      switch (op) {
        case 0:
          g = g.push(v);
          ref = ref_push(ref, v);
          break;
        case 1: {
          int64_t n = static_cast<int64_t>(r.below(4));
          g = g.popn(n);
          ref = ref_popn(ref, n);
          break;
        }
        case 2: {
          Stacks other = r.stacks(4, 4, alphabet);
          G og = r.below(2) ? G::from_stacks(other) : build_by_merges(other);
          g = r.below(2) ? G::merge(g, og) : G::merge(og, g);
          ref.insert(ref.end(), other.begin(), other.end());
          break;
        }
        case 3: {
          std::optional<int64_t> depth;
          if (r.below(2)) depth = static_cast<int64_t>(r.below(3));
          g = g.fuse(depth);
          break;
        }
        case 4: {
          std::optional<uint32_t> top;
          if (r.below(4) != 0) top = v;
          g = g.isolate(top);
          ref = ref_isolate(ref, top);
          break;
        }
        case 5:
          g = g.pop_top_value(v);
          ref = ref_pop_top(ref, v);
          break;
        case 6: {
          std::function<std::optional<TD>(const TD&)> f = drop_two_else_mark;
          g = g.apply_and_prune<TD>(f);
          ref = ref_map(all_stacks(before), f);
          break;
        }
        case 7: {
          std::function<std::optional<TD>(const TD&)> f = drop_one;
          g = g.apply_and_prune_no_promote(f);
          ref = ref_map(all_stacks(before), f);
          break;
        }
        case 8: {
          std::function<TD(const TD&)> f = [](const TD& a) { return a.with_insert(8, 1); };
          g = g.apply<TD>(f);
          ref = ref_map(all_stacks(before), [&](const TD& a) { return std::optional<TD>(f(a)); });
          break;
        }
        case 9: {
          // Round trip through the enumeration.
          g = G::from_stacks(all_stacks(g));
          break;
        }
        default: {
          std::function<std::optional<TD>(const TD&)> f = flatten;
          g = g.apply_and_prune<TD>(f);
          ref = ref_map(all_stacks(before), f);
          break;
        }
      }
      expect_same(g, ref, what);
      if (HasFailure()) {
        ADD_FAILURE() << "input was\n" << show(joined(all_stacks(before))) << before.debug_string()
                      << " branch root " << before.root()->is_branch();
        return;
      }
      auto listed = all_stacks(g);
      EXPECT_EQ(g.path_count_at_most(1000), listed.size()) << what;
      check_views(g, listed, what);
      if (ref.empty()) {
        EXPECT_TRUE(g.is_empty()) << what;
      }
      if (HasFailure()) return;
    }
  }
}

std::set<std::vector<uint32_t>> unit_stack_set(const U& g) {
  std::set<std::vector<uint32_t>> out;
  auto stacks = g.to_stacks(1u << 20);
  EXPECT_TRUE(stacks.has_value());
  if (stacks) {
    for (const auto& [stack, unit] : *stacks) out.insert(stack);
  }
  return out;
}

TEST(GssProperty, StackOnlyGraphsMatchStackLists) {
  std::function<Unit(const TD&)> drop = [](const TD&) { return Unit{}; };
  for (uint32_t seed = 0; seed < 60; ++seed) {
    RandomStacks r(500 + seed);
    Stacks ref = r.stacks(6, 5, 4);
    U g = G::from_stacks(ref).apply<Unit>(drop);
    for (int step = 0; step < 8; ++step) {
      uint32_t v = r.below(4);
      switch (r.below(5)) {
        case 0:
          g = g.push(v);
          ref = ref_push(ref, v);
          break;
        case 1: {
          int64_t n = static_cast<int64_t>(r.below(3));
          g = g.popn(n);
          ref = ref_popn(ref, n);
          break;
        }
        case 2: {
          Stacks other = r.stacks(3, 4, 4);
          g = U::merge(g, build_by_merges(other).apply<Unit>(drop));
          ref.insert(ref.end(), other.begin(), other.end());
          break;
        }
        case 3:
          g = g.isolate(v);
          ref = ref_isolate(ref, v);
          break;
        default:
          g = g.fuse(std::nullopt);
          break;
      }
      ASSERT_EQ(unit_stack_set(g), stack_set(ref)) << seed << " " << step;
    }
  }
}

// The same operations in stack-only graphs keep the stack sets; the
// semantic key follows the stack set whatever the shape and accumulators.
TEST(GssProperty, SemanticKeysNameStackSets) {
  GssSemanticKeyInterner interner;
  for (uint32_t seed = 0; seed < 80; ++seed) {
    RandomStacks r(1000 + seed);
    Stacks a = r.stacks(5, 4, 3);
    Stacks b = r.stacks(5, 4, 3);
    G ga = G::from_stacks(a);
    G ga2 = build_by_merges(a).fuse(std::nullopt);
    G gb = build_by_merges(b).push(1).popn(1);
    Stacks b_ref = ref_popn(ref_push(b, 1), 1);
    uint32_t ka = interner.key(ga);
    uint32_t ka2 = interner.key(ga2);
    uint32_t kb = interner.key(gb);
    ASSERT_FALSE(interner.exhausted());
    EXPECT_EQ(ka, ka2) << seed;
    // Accumulators never enter the key.
    std::function<std::optional<TD>(const TD&)> f = flatten;
    EXPECT_EQ(interner.key(ga.apply_and_prune<TD>(f)), ka) << seed;
    std::function<Unit(const TD&)> to_unit = [](const TD&) { return Unit{}; };
    EXPECT_EQ(interner.key(ga.apply<Unit>(to_unit)), ka) << seed;
    EXPECT_EQ(ka == kb, stack_set(a) == stack_set(b_ref)) << seed;
    G merged = G::merge(ga, gb);
    EXPECT_EQ(interner.union_ids(ka, kb), interner.key(merged)) << seed;
    EXPECT_EQ(interner.union_ids(ka, kb), interner.union_ids(kb, ka)) << seed;
    // Rebuilding from the key gives the same stack set back.
    G back = interner.gss_from_key(ka, td({{4, 4}}));
    EXPECT_EQ(stack_set(all_stacks(back)), stack_set(a)) << seed;
    EXPECT_EQ(interner.key(back), ka) << seed;
  }
}

}  // namespace
}  // namespace zorvane::glr::test
