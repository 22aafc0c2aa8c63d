#include "zorvane/lexer/tokenizer/quotient/projected_quotient_sources.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {
namespace {

// The transitions of a state whose targets are live for the terminal,
// ascending by byte.
std::vector<std::pair<uint8_t, uint32_t>> live_transitions(const Tokenizer& t, uint32_t state,
                                                           uint32_t terminal) {
  std::vector<std::pair<uint8_t, uint32_t>> out;
  auto it = t.transitions_from(state);
  while (auto p = it.next()) {
    if (state_live_for_terminal(t, p->second, terminal)) out.push_back(*p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<TerminalProjectedQuotient> terminal_expr_projected_quotient_from_root(const Tokenizer& tokenizer,
                                                                                    uint32_t terminal) {
  if (const auto root = tokenizer.terminal_dispatch_root_candidate(terminal)) {
    if (const auto component = tokenizer.scalar_physical_component_states(*root)) {
      if (auto q = terminal_live_subautomaton_quotient_from_component(tokenizer, terminal, *component)) return q;
    }
  }
  // The coordinate source needs terminal residual coordinates, which this
  // tokenizer build never carries; it passes on to the expression source.
  if (const auto root = tokenizer.terminal_scalar_dispatch_root(terminal)) {
    return terminal_expr_projected_quotient_with_byte_classes(tokenizer, *root, terminal);
  }
  return std::nullopt;
}

std::optional<TerminalProjectedQuotient> terminal_live_subautomaton_quotient_from_component(
    const Tokenizer& tokenizer, uint32_t terminal, std::span<const uint32_t> component) {
  return TerminalProjectedQuotient::from_source_terminal_subautomaton(tokenizer, terminal, component);
}

std::optional<TerminalProjectedQuotient> terminal_expr_projected_quotient_with_byte_classes(
    const Tokenizer& tokenizer, uint32_t root, uint32_t terminal) {
  const uint32_t n = tokenizer.num_states();
  if (root >= n || terminal >= tokenizer.num_terminals() || tokenizer.state_has_epsilon_transitions(root)) {
    return std::nullopt;
  }
  const auto& exprs = tokenizer.exprs();
  if (!exprs || terminal >= exprs->size()) return std::nullopt;

  const Tokenizer own = Tokenizer::from_parts(expr_build((*exprs)[terminal].clone()), 1, nullptr);
  // Only a plain epsilon-free automaton (no run-time lexers, which this
  // tokenizer build never makes) can serve as a quotient.
  if (own.has_epsilon_transitions()) return std::nullopt;

  const auto r = tokenizer.terminal_scalar_dispatch_root(terminal);
  if (!r || *r >= n) return std::nullopt;
  const uint32_t own_states = own.num_states();
  if (own_states == 0) return std::nullopt;

  std::vector<uint32_t> mapping(n, kNoQuotientState);
  mapping[*r] = 0;
  std::deque<std::pair<uint32_t, uint32_t>> queue{{*r, 0}};
  while (!queue.empty()) {
    const auto [s, q] = queue.front();
    queue.pop_front();
    if (tokenizer.state_finalizers(s).contains(terminal) != own.state_finalizers(q).contains(0) ||
        tokenizer.state_futures(s).contains(terminal) != own.state_futures(q).contains(0)) {
      return std::nullopt;
    }
    const auto a = live_transitions(tokenizer, s, terminal);
    const auto b = live_transitions(own, q, 0);
    if (a.size() != b.size()) return std::nullopt;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].first != b[i].first) return std::nullopt;
      const uint32_t x = a[i].second;
      const uint32_t y = b[i].second;
      // A target past the physical states (a run-time lexer state) lies
      // outside the mapping: refuse instead of indexing past it.
      if (x >= n || y >= own_states) return std::nullopt;
      if (mapping[x] == kNoQuotientState) {
        mapping[x] = y;
        queue.emplace_back(x, y);
      } else if (mapping[x] != y) {
        return std::nullopt;
      }
    }
  }
  if (mapping[root] == kNoQuotientState) return std::nullopt;
  return TerminalProjectedQuotient::from_dense_mapping(own.dfa(), std::move(mapping));
}

}  // namespace zorvane::lexer
