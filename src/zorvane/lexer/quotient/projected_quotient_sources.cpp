#include "zorvane/lexer/quotient/projected_quotient_sources.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"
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

// The terminal's own DFA from the residual coordinates, with every
// tokenizer state mapped to its live coordinate. A quotient reads its
// terminal as group 0 of a one-group automaton, so a DFA that records the
// terminal under another group or holds several groups is passed on to the
// expression source rather than misread.
std::optional<TerminalProjectedQuotient> coordinate_quotient(const Tokenizer& tokenizer, uint32_t terminal) {
  const auto& coordinates = terminal_residual_coordinates(tokenizer);
  if (!coordinates || !coordinates->terminal_dfas || terminal >= coordinates->terminal_dfas->size()) {
    return std::nullopt;
  }
  const auto& own = (*coordinates->terminal_dfas)[terminal];
  if (!own || own->has_epsilon_transitions() || own->num_groups() > 1) return std::nullopt;
  const auto& groups = coordinates->terminal_groups;
  if (groups && terminal < groups->size() && (*groups)[terminal] != 0) return std::nullopt;
  DFA dfa = *own;
  const uint32_t n = tokenizer.num_states();
  const uint64_t rows = coordinates->offsets && !coordinates->offsets->empty() ? coordinates->offsets->size() - 1 : 0;
  std::vector<uint32_t> mapping(n, kNoQuotientState);
  bool any = false;
  for (uint32_t j = 0; j < std::min<uint64_t>(n, rows); ++j) {
    const auto c = coordinates->residual_in_row(j, terminal);
    if (!c) continue;
    if (*c >= dfa.num_states()) return std::nullopt;
    const DFAState& state = dfa.states()[*c];
    if (state.finalizers.contains(0) || state.possible_future_group_ids.contains(0)) {
      mapping[j] = *c;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return TerminalProjectedQuotient::from_dense_mapping(std::move(dfa), std::move(mapping));
}

}  // namespace

std::optional<TerminalProjectedQuotient> terminal_expr_projected_quotient_from_root(const Tokenizer& tokenizer,
                                                                                    uint32_t terminal) {
  if (const auto root = tokenizer.terminal_dispatch_root_candidate(terminal)) {
    if (const auto component = tokenizer.scalar_physical_component_states(*root)) {
      if (auto q = terminal_live_subautomaton_quotient_from_component(tokenizer, terminal, *component)) return q;
    }
  }
  if (auto q = coordinate_quotient(tokenizer, terminal)) return q;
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
