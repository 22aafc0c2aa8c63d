#include "zorvane/runtime/commit/disallowed_terminals.hpp"

#include <map>
#include <set>
#include <vector>

#include "zorvane/runtime/commit/end_state_admission.hpp"
#include "zorvane/runtime/commit/tokenizer_scan.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::runtime::commit {

const lexer::BitSet& future_terminals(const Constraint& constraint, uint32_t state) {
  return constraint.tokenizer->possible_future_terminals(state);
}

ParserGss apply_future_terminal_disallow_for_states(const Constraint& constraint,
                                                    std::span<const uint32_t> states,
                                                    uint32_t terminal, const ParserGss& gss) {
  if (states.empty() || gss.is_empty()) return gss;
  std::vector<uint32_t> selected;
  for (uint32_t s : states) {
    if (future_terminals(constraint, s).contains(terminal)) selected.push_back(s);
  }
  if (selected.empty()) return gss;
  // Equal accumulators map to one shared result.
  std::vector<std::pair<glr::TerminalsDisallowed, glr::TerminalsDisallowed>> memo;
  return gss.apply<glr::TerminalsDisallowed>([&](const glr::TerminalsDisallowed& a) {
    for (const auto& [k, v] : memo) {
      if (k == a) return v;
    }
    glr::TerminalsDisallowed r = a;
    for (uint32_t s : selected) r = r.with_insert(s, terminal);
    memo.emplace_back(a, r);
    return r;
  });
}

std::optional<glr::TerminalsDisallowed> advance_terminals_disallowed_over_bytes(
    const Constraint& constraint, const glr::TerminalsDisallowed& acc,
    std::span<const uint8_t> bytes, std::optional<ScanHint> hint) {
  if (acc.is_empty()) return acc;
  glr::TerminalsDisallowed::Map out;
  for (const auto& [state, terms] : acc.iter()) {
    lexer::TokenizerExecResult own;
    const lexer::TokenizerExecResult* scan = nullptr;
    if (hint && hint->state == state && hint->scan != nullptr) {
      scan = hint->scan;
    } else {
      own = tokenizer_scan::execute_tokenizer_from_state_small(constraint, bytes, state);
      scan = &own;
    }
    for (const lexer::TokenizerMatch& m : scan->matches) {
      if (terms.contains(m.id)) return std::nullopt;
    }
    const std::vector<uint32_t> forbidden = terms.terminals();
    for (uint32_t e : scan->end_states) {
      const lexer::BitSet& fut = future_terminals(constraint, e);
      for (uint32_t t : forbidden) {
        if (fut.contains(t)) out[e].insert(t);
      }
    }
  }
  return glr::TerminalsDisallowed::from_map(std::move(out));
}

ParserGss prune_single_initial_state_for_exec(const Constraint& constraint, const ParserGss& gss,
                                              uint32_t initial_state,
                                              const lexer::TokenizerExecResult& scan,
                                              std::span<const uint8_t> bytes) {
  std::vector<std::pair<glr::TerminalsDisallowed, std::optional<glr::TerminalsDisallowed>>> memo;
  return gss.apply_and_prune_no_promote([&](const glr::TerminalsDisallowed& a)
                                            -> std::optional<glr::TerminalsDisallowed> {
    for (const auto& [k, v] : memo) {
      if (k == a) return v;
    }
    auto r = advance_terminals_disallowed_over_bytes(constraint, a, bytes,
                                                     ScanHint{initial_state, &scan});
    memo.emplace_back(a, r);
    return r;
  });
}

std::optional<glr::TerminalsDisallowed> prune_single_initial_state_for_terminal(
    const glr::TerminalsDisallowed& acc, uint32_t state, uint32_t terminal,
    std::optional<uint32_t> next) {
  if (acc.is_empty()) return acc;
  auto set = acc.get(state);
  if (set && set->contains(terminal)) return std::nullopt;
  if (next && set) {
    glr::TerminalsDisallowed::Map m;
    for (uint32_t t : set->terminals()) m[*next].insert(t);
    return glr::TerminalsDisallowed::from_map(std::move(m));
  }
  return glr::TerminalsDisallowed();
}

bool runtime_future_contains_ignore(const Constraint& constraint, const lexer::BitSet& terminals) {
  return constraint.ignore_terminal && terminals.contains(*constraint.ignore_terminal);
}

}  // namespace zorvane::runtime::commit
