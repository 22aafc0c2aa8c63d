#include "zorvane/runtime/commit/disallowed_terminals.hpp"

#include <map>
#include <set>
#include <vector>

#include "zorvane/runtime/commit/actionable_terminals.hpp"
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

std::optional<glr::TerminalsDisallowed> advance_uniform_disallowed_interest_only(
    const Constraint& constraint, const glr::TerminalsDisallowed& acc, std::span<const uint8_t> bytes) {
  if (acc.is_empty()) return acc;
  if (constraint.tokenizer_has_epsilon_transitions) return std::nullopt;
  const lexer::Tokenizer& tok = *constraint.tokenizer;
  glr::TerminalsDisallowed::Map out;
  for (const auto& [state, terms] : acc.iter()) {
    uint32_t s = state;
    bool died = false;
    for (uint8_t b : bytes) {
      s = constraint.tokenizer_fast_transitions.transition(tok, s, b);
      if (s == lexer::kNoTransition) {
        died = true;
        break;
      }
      for (uint64_t t : tok.matched_terminals_iter(s)) {
        if (terms.contains(static_cast<uint32_t>(t))) return std::nullopt;
      }
    }
    if (died) continue;
    const lexer::BitSet& fut = tok.possible_future_terminals(s);
    for (uint32_t t : terms.terminals()) {
      if (fut.contains(t)) out[s].insert(t);
    }
  }
  return glr::TerminalsDisallowed::from_map(std::move(out));
}

std::optional<glr::TerminalsDisallowed> prune_uniform_accumulator_for_parts(
    const Constraint& constraint, const std::optional<ActionableTerminals>& actionable,
    const glr::TerminalsDisallowed& acc, uint32_t source, std::span<const uint32_t> end_states,
    std::span<const lexer::TokenizerMatch> matches) {
  if (acc.is_empty()) return acc;
  std::vector<uint32_t> gathered;
  for (const lexer::TokenizerMatch& m : matches) {
    if (constraint.ignore_terminal && *constraint.ignore_terminal == m.id) continue;
    if (!is_actionable_terminal(actionable, constraint, m.id)) continue;
    gathered.push_back(m.id);
  }
  const auto set = acc.get(source);
  if (set && !gathered.empty()) {
    bool all_forbidden = true;
    for (uint32_t t : gathered) all_forbidden = all_forbidden && set->contains(t);
    if (all_forbidden) return std::nullopt;
  }
  const std::vector<uint32_t> targets(end_states.begin(), end_states.end());
  if (auto remapped = acc.try_remap_single_state_inline(source, targets)) return remapped;
  if (!set || end_states.empty()) return glr::TerminalsDisallowed();
  const std::vector<uint32_t> terms = set->terminals();
  if (terms.empty()) return glr::TerminalsDisallowed();
  glr::TerminalsDisallowed::Map out;
  for (uint32_t e : end_states) out[e].insert(terms.begin(), terms.end());
  return glr::TerminalsDisallowed::from_map(std::move(out));
}

void AccumulatorBatch::collect(const ParserGss& gss) {
  gss.for_each_acc([&](const glr::TerminalsDisallowed& a) {
    if (overflow || a.is_empty()) return;
    for (const auto& [k, v] : slots) {
      if (k == a) return;
    }
    if (slots.size() >= kSlots) {
      overflow = true;
      return;
    }
    slots.emplace_back(a, std::nullopt);
  });
}

std::optional<glr::TerminalsDisallowed> AccumulatorBatch::lookup(const glr::TerminalsDisallowed& acc) const {
  if (acc.is_empty()) return acc;
  for (const auto& [k, v] : slots) {
    if (k == acc) return v;
  }
  return std::nullopt;
}

bool runtime_future_contains_ignore(const Constraint& constraint, const lexer::BitSet& terminals) {
  return constraint.ignore_terminal && terminals.contains(*constraint.ignore_terminal);
}

}  // namespace zorvane::runtime::commit
