#include "zorvane/lexer/compiler/expression_labeled_nfa.hpp"

#include <optional>

#include <fmt/format.h>

#include "zorvane/lexer/compiler/byte_nfa_builder.hpp"
#include "zorvane/lexer/compiler/nested_group_ops.hpp"
#include "zorvane/lexer/nfa/nfa.hpp"

namespace zorvane::lexer {

namespace {

// From this size on the direct expression-graph road would be tried first.
// It is not available in this build and declines, so the expansion road
// below serves every automaton.
constexpr size_t kDirectRoadMinStates = 128;
constexpr size_t kDirectRoadMinEdges = 64;

size_t graph_edge_count(const LabelNfa& nfa) {
  size_t edges = 0;
  for (const auto& s : nfa.states) edges += s.transitions.size();
  return edges;
}

std::optional<DFA> try_compile_expression_labeled_nfa_direct(const LabelNfa&,
                                                              std::span<const Expr>) {
  return std::nullopt;
}

}  // namespace

std::expected<DFA, std::string> compile_expression_labeled_nfa(const LabelNfa& graph,
                                                               std::span<const Expr> symbols) {
  if (graph.start_states.empty()) {
    return std::unexpected(std::string("expression-labelled NFA has no start state"));
  }
  const size_t n = graph.states.size();
  if (n >= kDirectRoadMinStates && graph_edge_count(graph) >= kDirectRoadMinEdges) {
    if (auto dfa = try_compile_expression_labeled_nfa_direct(graph, symbols)) return std::move(*dfa);
  }

  NFA nfa{build_states(1), 0};
  for (size_t i = 0; i < n; ++i) nfa_add_state(nfa);
  for (uint32_t s : graph.start_states) {
    if (s >= n) return std::unexpected(fmt::format("NFA start state {} is out of range", s));
    nfa.states[0].epsilon_targets.push_back(s + 1);
  }
  // The byte NFA refuses group operations; a symbol that holds one is laid
  // out from its materialised form (its operations as Dfa leaves), built at
  // most once per symbol.
  NestedGroupOpCache group_ops;
  std::vector<std::optional<Expr>> lowered(symbols.size());
  auto symbol_for = [&](size_t l) -> const Expr& {
    if (!expr_contains_group_op(symbols[l])) return symbols[l];
    if (!lowered[l]) lowered[l] = materialize_nested_group_ops(symbols[l], group_ops);
    return *lowered[l];
  };
  for (size_t i = 0; i < n; ++i) {
    const auto& state = graph.states[i];
    const uint32_t from = static_cast<uint32_t>(i + 1);
    if (state.is_accepting) nfa.states[from].finalizers.insert(0);
    for (uint32_t t : state.epsilons) {
      if (t >= n) return std::unexpected(fmt::format("NFA epsilon target {} is out of range", t));
      nfa.states[from].epsilon_targets.push_back(t + 1);
    }
    for (const auto& [label, targets] : state.transitions) {
      if (label < 0) {
        return std::unexpected(fmt::format("NFA has invalid negative symbol label {}", label));
      }
      if (static_cast<size_t>(label) >= symbols.size()) {
        return std::unexpected(fmt::format("NFA symbol label {} is out of range for {} symbols",
                                           label, symbols.size()));
      }
      for (uint32_t t : targets) {
        if (t >= n) return std::unexpected(fmt::format("NFA target state {} is out of range", t));
        append_compiled_expr(symbol_for(static_cast<size_t>(label)), nfa, from, t + 1);
      }
    }
  }
  nfa.condense_epsilon_sccs();
  DFA dfa = nfa.to_minimized_dfa();
  if (dfa.num_groups() == 0) dfa.ensure_group_capacity(1);
  return dfa;
}

}  // namespace zorvane::lexer
