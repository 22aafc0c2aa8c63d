// Stack effects on the parser's graph-structured stack, applied without
// listing its stacks wherever the shape allows:
//   pure shifts at the top    (state, target, replace) per top state;
//   top-value remaps          push a new top per old top (floor crossings);
//   path stack effects        (pop, pushes) on a graph whose top part is one
//                             concrete path, or that is one short stack;
//   absorbing joins           add "base with one state pushed" or a virtual
//                             stack's stacks to a result graph;
//   exact pops                pop n states; stacks shorter than n die.
// Every operation is persistent (inputs unchanged, nodes shared). Optional
// results are decline-or-answer: absent means "take the general road", never
// "no stack survives" (that is the empty graph).
// Threads: caller's thread; graphs may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/glr/parser/virtual_stack.hpp"

namespace zorvane::glr {

struct PureShift {
  uint32_t state = 0;
  uint32_t target = 0;
  bool replace = false;
  bool operator==(const PureShift&) const = default;
};

// (pop, pushes): pop states, then push the states in order (last on top).
struct StackEffect {
  size_t pop = 0;
  std::span<const uint32_t> pushes;
};

// Every stack whose top is a shift's state, with the target pushed (or put in
// place of the top); stacks without a shift die.
ParserGSS apply_top_pure_shifts(const ParserGSS& gss, std::span<const PureShift> shifts);
// The same for exactly one shift on an Interface over a General node whose top
// values hold the shift's state; absent otherwise.
std::optional<ParserGSS> try_apply_selective_top_pure_shifts(const ParserGSS& gss,
                                                             std::span<const PureShift> shifts);

// For every pair (old, new): the stacks with top `old`, `new` pushed.
ParserGSS remap_top_values(const ParserGSS& gss, std::span<const std::pair<uint32_t, uint32_t>> pairs);
// The same for pairwise distinct `old` values, consuming the graph.
ParserGSS remap_top_values_owned(ParserGSS gss, std::span<const std::pair<uint32_t, uint32_t>> pairs);

// The union over the effects applied to every stack; a stack shorter than an
// effect's pop contributes nothing to it. Absent when the graph's top part is
// not one concrete path deep enough for every effect and the graph is not one
// stack of at most `bound` states.
std::optional<ParserGSS> apply_stack_effects_to_single_concrete_path(
    const ParserGSS& gss, std::span<const StackEffect> effects, size_t bound);

// result ∪ (base with `state` pushed).
ParserGSS absorb_push_same_acc(ParserGSS result, uint32_t state, const ParserGSS& base);
// result ∪ the stacks of the virtual stack.
ParserGSS absorb_vstack_same_acc_owned(ParserGSS result, VirtualStack v);

// Every stack with n states removed; stacks with fewer than n states die
// (unlike `popn`, which keeps an empty stack for a stack one state short).
ParserGSS pop_exact(const ParserGSS& gss, size_t n);
// The graph without its empty stack.
ParserGSS drop_empty_stack(const ParserGSS& gss);

// Joins `other` into `acc` (the empty graph on either side is free).
void merge_into(ParserGSS& acc, ParserGSS other);

}  // namespace zorvane::glr
