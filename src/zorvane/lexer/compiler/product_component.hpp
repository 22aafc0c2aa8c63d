// Product components: the automaton that one coordinate of a product DFA
// runs. Every terminal expression of a product becomes one component of four
// kinds:
//   shared DFA          a single-group DFA behind a shared handle;
//   lazy suffix         a zero-minimum repeat suffix DFA and its trace;
//   fixed sequence      n byte sets S0..S(n-1), states 0..n, n accepts;
//   virtual repeat      min..max repetitions of a base DFA, never expanded:
//                       state s = q*m + r (q repetitions done, base state r).
// Component state 0 is always the start. Group 0 of a component DFA is its
// terminal.
//
// Invariants: a virtual repeat's base accepts no empty string and is prefix
// free, so reaching an accepting base state completes exactly one repetition;
// (max + 1) * m fits in u32 and min <= max (other repeats are materialised).
//
// Ownership: components are cheap handles; the automata they hold are
// immutable and shared between the groups, coordinates and traces that use
// them. Threads: read-only after construction, shared freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {

// Defined with the lazy zero-minimum repeat constructions; only carried here.
struct ZeroMinRepeatSuffixComponentTrace;

// Names a group in profile lines only.
struct ProductComponentProfileLabel {
  std::string name;
  std::string origin;
  bool shared = false;

  friend bool operator==(const ProductComponentProfileLabel&,
                         const ProductComponentProfileLabel&) = default;
};

// Bodies of bounded repeats that occur more than once, compiled once.
using RepeatBaseCache = absl::flat_hash_map<Expr, std::shared_ptr<const DFA>>;

struct ProductComponent {
  struct SharedDfa {
    std::shared_ptr<const DFA> dfa;
  };
  struct LazyZeroMinRepeatSuffix {
    std::shared_ptr<const DFA> dfa;
    std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace> trace;
  };
  struct FixedSequence {
    std::shared_ptr<const std::vector<U8Set>> sets;
    // n + 1 flags: flag i is true when every set i..n-1 is non-empty.
    std::shared_ptr<const std::vector<bool>> live;
  };
  struct VirtualRepeat {
    uint32_t min = 0;
    uint32_t max = 0;
    std::shared_ptr<const DFA> base;
  };
  using Kind = std::variant<SharedDfa, LazyZeroMinRepeatSuffix, FixedSequence, VirtualRepeat>;

  Kind kind;

  static ProductComponent shared_dfa(std::shared_ptr<const DFA> dfa) {
    return ProductComponent{SharedDfa{std::move(dfa)}};
  }
  static ProductComponent fixed_sequence(std::vector<U8Set> sets);

  // The DFA of the two DFA kinds; null for the others.
  const DFA* dfa() const;
  // First state without finalizers whose 256 transitions all loop to itself
  // (the base DFA's for a virtual repeat); none for a fixed sequence.
  std::optional<uint32_t> dead_state() const;
  // A shared DFA of the component's whole language where one is cheap:
  // the DFA kinds share their handle, a fixed sequence builds its chain, a
  // virtual repeat gives none.
  std::shared_ptr<const DFA> terminal_residual_dfa_arc() const;
};

// (accepting, live) of one component state. A state id past a component DFA
// unwinds as an internal invariant failure.
std::pair<bool, bool> product_component_state_flags(const ProductComponent& c, uint32_t state);

// Whether the component accepts finitely many strings.
bool product_component_has_finite_language(const ProductComponent& c);

// One expression as a component (see the kinds above).
ProductComponent compile_product_component_with_options(const Expr& expr, bool allow_lazy,
                                                        bool allow_fixed_sequence,
                                                        const RepeatBaseCache* repeat_base_cache);

// Detail profiling only: one per unique component.
struct ProductComponentCompileProfile {
  size_t first_group_index = 0;
  size_t uses = 0;
  double compile_ms = 0.0;
  size_t states = 0;
  size_t transitions = 0;
};

struct CompiledProductComponents {
  // One per group; equal expressions share one compiled component.
  std::vector<ProductComponent> components;
  std::optional<std::vector<ProductComponentCompileProfile>> profiles;
  size_t cache_hits = 0;
  // Group -> unique index, unique indices in order of first occurrence.
  std::vector<size_t> group_to_unique;
};

// Compiles the components of a product: equal expressions (shared wrappers
// stripped) once, repeated bounded-repeat bases once. Serial when there are at
// most 32 unique expressions and `serial_small` is set, else on the pool.
CompiledProductComponents compile_product_components_profiled(const std::vector<Expr>& exprs,
                                                              bool detail, bool allow_lazy,
                                                              bool serial_small);

// ---- Materialised component DFAs ----

// The single-group DFA of one expression: the direct construction when it
// applies, else a one-expression compile plan.
DFA compile_product_component_materialized_dfa_with_options_and_cache(
    const Expr& expr, bool allow_lazy, const RepeatBaseCache* repeat_base_cache);

// The finite-language side of a lazy zero-minimum repeat intersection.
std::optional<ProductComponent> compile_lazy_intersection_materialized_other_component(
    const Expr& expr, bool allow_lazy);

// An owned DFA for the component, where one exists (none for a fixed
// sequence).
std::optional<DFA> product_component_mapping_dfa(const ProductComponent& c);

}  // namespace zorvane::lexer
