// Expression automata to rules: one nonterminal per automaton state derives
// the strings that lead from a start state to it (left-linear rules), and
// the rule's nonterminal derives those of the accepting states. Roads: the
// NFA's own states (direct emission), a carried acyclic minimal DFA, or the
// minimal DFA computed here. The direct-regular road builds the flat
// grammar's automaton over terminal ids instead of rules.

#include <algorithm>

#include <fmt/format.h>

#include "zorvane/finite_automata/minimize_acyclic.hpp"
#include "zorvane/grammar/lower/depth_guard.hpp"
#include "zorvane/grammar/lower/expr_nfa_builder.hpp"
#include "zorvane/grammar/lower/lowerer.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::grammar {

namespace {

using G = GrammarExpr;

constexpr size_t kFlattenLabelStates = 512;
constexpr uint64_t kMaxDirectRegularCopies = 65536;

bool profile_compile() {
  return util::switches::profile_compile() ||
         util::switches::profile_compile_summary();
}

Error label_error(int32_t label) {
  return Error::grammar_parse(
      fmt::format("ExprNFA transition label {} is not a valid symbol index", label));
}

Error target_error(uint64_t from, uint64_t to) {
  return Error::grammar_parse(
      fmt::format("ExprNFA transition from state {} targets out-of-range state {}", from, to));
}

// Per-call cache of the right-hand-side symbols of each label.
class LabelSymbols {
 public:
  LabelSymbols(Lowerer& lowerer, const ExprNFA& nfa, bool flatten)
      : lowerer_(lowerer), nfa_(nfa), flatten_(flatten), cache_(nfa.symbols.size()) {}

  Result<const std::vector<Symbol>*> get(int32_t label) {
    auto& slot = cache_[static_cast<size_t>(label)];
    if (slot) {
      ++hits_;
      return &*slot;
    }
    const GrammarExpr& x = nfa_.symbols[static_cast<size_t>(label)];
    if (flatten_) {
      auto syms = lowerer_.lower_expr_nfa_transition_symbols(x);
      if (!syms) return std::unexpected(std::move(syms.error()));
      slot = std::move(*syms);
    } else {
      auto s = lowerer_.lower_expr_terminalish(x);
      if (!s) return std::unexpected(std::move(s.error()));
      slot = std::vector<Symbol>{*s};
    }
    return &*slot;
  }
  uint64_t hits() const { return hits_; }

 private:
  Lowerer& lowerer_;
  const ExprNFA& nfa_;
  bool flatten_;
  std::vector<std::optional<std::vector<Symbol>>> cache_;
  uint64_t hits_ = 0;
};

std::vector<Symbol> prepend(NonterminalId n, const std::vector<Symbol>& syms) {
  std::vector<Symbol> rhs;
  rhs.reserve(syms.size() + 1);
  rhs.push_back(Symbol::nonterminal(n));
  rhs.insert(rhs.end(), syms.begin(), syms.end());
  return rhs;
}

void normalise(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

uint32_t add_direct_state(DirectRegularAutomaton& a) {
  a.states.emplace_back();
  return static_cast<uint32_t>(a.states.size() - 1);
}

}  // namespace

Result<std::vector<NonterminalId>> Lowerer::expr_nfa_state_nonterminals(uint64_t count,
                                                                        uint32_t start) {
  if (start >= count) {
    return std::unexpected(Error::grammar_parse(
        fmt::format("ExprNFA start state {} is out of range for {} states", start, count)));
  }
  std::vector<NonterminalId> ids(count);
  for (uint64_t i = 0; i < count; ++i) ids[i] = next_nonterminal_id + static_cast<NonterminalId>(i);
  next_nonterminal_id += static_cast<NonterminalId>(count);
  return ids;
}

Result<std::vector<Symbol>> Lowerer::lower_expr_nfa_transition_symbols(const GrammarExpr& original) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  const GrammarExpr* cur = &original;
  while (auto* g = cur->as<G::GroupNode>()) cur = g->expr.get();
  if (auto* seq = cur->as<G::SequenceNode>()) {
    std::vector<Symbol> out;
    for (const GrammarExpr& item : seq->items) {
      auto part = lower_expr_nfa_transition_symbols(item);
      if (!part) return part;
      out.insert(out.end(), part->begin(), part->end());
    }
    return out;
  }
  auto s = lower_expr_terminalish(*cur);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::vector<Symbol>{*s};
}

Result<void> Lowerer::emit_expr_nfa(NonterminalId lhs, const ExprNFA& nfa) {
  if (nfa.direct_emit && nfa.direct_regular_parser) return emit_direct_regular(nfa);
  if (nfa.direct_emit) return emit_expr_nfa_direct(lhs, nfa);
  if (nfa.is_minimized && nfa.minimized_dfa && nfa.minimized_dfa->compute_is_acyclic() &&
      nfa.minimized_dfa->start_state < nfa.minimized_dfa->states.size()) {
    return emit_expr_nfa_carried(lhs, nfa, *nfa.minimized_dfa);
  }
  return emit_expr_dfa_leftlinear(lhs, nfa, determinize_and_minimize(nfa));
}

Result<void> Lowerer::emit_expr_nfa_direct(NonterminalId lhs, const ExprNFA& nfa) {
  const size_t count = nfa.nfa.states.size();
  if (count == 0 || nfa.nfa.start_states.empty()) {
    return std::unexpected(
        Error::grammar_parse("ExprNFA direct emission requires at least one start state"));
  }
  const size_t rules_before = rules.size();
  auto ids = expr_nfa_state_nonterminals(count, nfa.nfa.start_states[0]);
  if (!ids) return std::unexpected(std::move(ids.error()));
  const auto& n = *ids;
  for (uint32_t s : nfa.nfa.start_states) {
    if (s >= count) {
      return std::unexpected(Error::grammar_parse(
          fmt::format("ExprNFA start state {} is out of range for {} states", s, count)));
    }
    add_rule(n[s], {});
  }
  LabelSymbols labels(*this, nfa, true);
  uint64_t labeled = 0, epsilon = 0;
  for (size_t p = 0; p < count; ++p) {
    const auto& state = nfa.nfa.states[p];
    for (uint32_t t : state.epsilons) {
      if (t >= count) {
        return std::unexpected(Error::grammar_parse(fmt::format(
            "ExprNFA epsilon transition from state {} targets out-of-range state {}", p, t)));
      }
      add_rule(n[t], {Symbol::nonterminal(n[p])});
      ++epsilon;
    }
    for (const auto& [label, targets] : state.transitions) {
      if (label < 0) {
        return std::unexpected(
            Error::grammar_parse(fmt::format("ExprNFA transition label {} is negative", label)));
      }
      if (static_cast<size_t>(label) >= nfa.symbols.size()) return std::unexpected(label_error(label));
      auto syms = labels.get(label);
      if (!syms) return std::unexpected(std::move(syms.error()));
      for (uint32_t t : targets) {
        if (t >= count) return std::unexpected(target_error(p, t));
        add_rule(n[t], prepend(n[p], **syms));
        ++labeled;
      }
    }
  }
  for (size_t f = 0; f < count; ++f) {
    if (nfa.nfa.states[f].is_accepting) add_rule(lhs, {Symbol::nonterminal(n[f])});
  }
  if (profile_compile()) {
    util::ProfileLine("expr_nfa_direct_emit")
        .kv("states", count)
        .kv("labeled_edges", labeled)
        .kv("epsilon_edges", epsilon)
        .kv("symbols", nfa.symbols.size())
        .kv("emitted_rules", rules.size() - rules_before)
        .emit();
  }
  return {};
}

Result<void> Lowerer::emit_expr_nfa_carried(NonterminalId lhs, const ExprNFA& nfa,
                                            const LabelDfa& dfa) {
  const bool profile = profile_compile();
  const size_t rules_before = rules.size();
  const auto order = finite_automata::unweighted_u32::minimize_acyclic::reindex_minimized_acyclic_order(dfa);
  const size_t k = order.order.size();
  auto ids = expr_nfa_state_nonterminals(k, order.new_start);
  if (!ids) return std::unexpected(std::move(ids.error()));
  const auto& n = *ids;
  add_rule(n[order.new_start], {});
  LabelSymbols labels(*this, nfa, k >= kFlattenLabelStates);
  uint64_t transitions = 0;
  for (size_t p = 0; p < k; ++p) {
    const auto& state = dfa.states[order.order[p]];
    for (const auto& [label, q] : state.transitions) {
      if (q >= order.old_to_new.size() ||
          order.old_to_new[q] == finite_automata::unweighted_u32::kNoState) {
        continue;
      }
      ++transitions;
      if (label < 0 || static_cast<size_t>(label) >= nfa.symbols.size()) {
        return std::unexpected(label_error(label));
      }
      auto syms = labels.get(label);
      if (!syms) return std::unexpected(std::move(syms.error()));
      add_rule(n[order.old_to_new[q]], prepend(n[p], **syms));
    }
  }
  for (size_t p = 0; p < k; ++p) {
    if (dfa.states[order.order[p]].is_accepting) add_rule(lhs, {Symbol::nonterminal(n[p])});
  }
  if (profile && transitions > 63) {
    util::ProfileLine("expr_nfa_emit")
        .kv("dfa_states", k)
        .kv("transitions", transitions)
        .kv("symbols", nfa.symbols.size())
        .kv("reusable_cache_hits", labels.hits())
        .kv("emitted_rules", rules.size() - rules_before)
        .emit();
  }
  return {};
}

Result<void> Lowerer::emit_expr_dfa_leftlinear(NonterminalId lhs, const ExprNFA& nfa,
                                               const LabelDfa& dfa) {
  const bool profile = profile_compile();
  const size_t rules_before = rules.size();
  const size_t count = dfa.states.size();
  auto ids = expr_nfa_state_nonterminals(count, dfa.start_state);
  if (!ids) return std::unexpected(std::move(ids.error()));
  const auto& n = *ids;
  add_rule(n[dfa.start_state], {});
  LabelSymbols labels(*this, nfa, count >= kFlattenLabelStates);
  uint64_t transitions = 0;
  for (size_t p = 0; p < count; ++p) {
    for (const auto& [label, q] : dfa.states[p].transitions) {
      ++transitions;
      if (q >= count) return std::unexpected(target_error(p, q));
      if (label < 0 || static_cast<size_t>(label) >= nfa.symbols.size()) {
        return std::unexpected(label_error(label));
      }
      auto syms = labels.get(label);
      if (!syms) return std::unexpected(std::move(syms.error()));
      add_rule(n[q], prepend(n[p], **syms));
    }
  }
  for (size_t f = 0; f < count; ++f) {
    if (dfa.states[f].is_accepting) add_rule(lhs, {Symbol::nonterminal(n[f])});
  }
  if (profile && transitions >= 64) {
    util::ProfileLine("expr_nfa_emit")
        .kv("dfa_states", count)
        .kv("transitions", transitions)
        .kv("symbols", nfa.symbols.size())
        .kv("reusable_cache_hits", labels.hits())
        .kv("emitted_rules", rules.size() - rules_before)
        .emit();
  }
  return {};
}

Result<void> Lowerer::emit_direct_regular(const ExprNFA& nfa) {
  const size_t count = nfa.nfa.states.size();
  // The automaton is run by index, so indices that point nowhere are refused
  // here rather than trusted.
  for (uint32_t s : nfa.nfa.start_states) {
    if (s >= count) {
      return std::unexpected(Error::grammar_parse(
          fmt::format("ExprNFA start state {} is out of range for {} states", s, count)));
    }
  }
  for (size_t s = 0; s < count; ++s) {
    for (uint32_t t : nfa.nfa.states[s].epsilons) {
      if (t >= count) {
        return std::unexpected(Error::grammar_parse(fmt::format(
            "ExprNFA epsilon transition from state {} targets out-of-range state {}", s, t)));
      }
    }
    for (const auto& [label, targets] : nfa.nfa.states[s].transitions) {
      for (uint32_t t : targets) {
        if (t >= count) return std::unexpected(target_error(s, t));
      }
    }
  }
  DirectRegularAutomaton a;
  a.states.resize(count);
  a.start_states = nfa.nfa.start_states;
  for (size_t s = 0; s < count; ++s) {
    const auto& state = nfa.nfa.states[s];
    a.states[s].is_accepting = state.is_accepting;
    a.states[s].epsilons = state.epsilons;
    for (const auto& [label, targets] : state.transitions) {
      if (label < 0) {
        return std::unexpected(
            Error::grammar_parse(fmt::format("ExprNFA transition label {} is negative", label)));
      }
      if (static_cast<size_t>(label) >= nfa.symbols.size()) return std::unexpected(label_error(label));
      for (uint32_t t : targets) {
        auto r = emit_direct_regular_expr(a, nfa.symbols[static_cast<size_t>(label)],
                                          static_cast<uint32_t>(s), t);
        if (!r) return r;
      }
    }
  }
  for (auto& state : a.states) {
    normalise(state.epsilons);
    for (auto& [t, targets] : state.transitions) normalise(targets);
  }
  if (direct_regular_automaton) {
    return std::unexpected(
        Error::grammar_parse("multiple direct regular parser automata in one grammar"));
  }
  direct_regular_automaton = std::move(a);
  return {};
}

Result<void> Lowerer::emit_direct_regular_expr(DirectRegularAutomaton& a, const GrammarExpr& expr,
                                               uint32_t from, uint32_t to) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  auto edge = [&](uint32_t x, TerminalId t, uint32_t y) { a.states[x].transitions[t].push_back(y); };
  auto eps = [&](uint32_t x, uint32_t y) { a.states[x].epsilons.push_back(y); };
  switch (expr.kind()) {
    case GrammarExprKind::Group:
      return emit_direct_regular_expr(a, *expr.as<G::GroupNode>()->expr, from, to);
    case GrammarExprKind::Epsilon:
      eps(from, to);
      return {};
    case GrammarExprKind::Ref: {
      const std::string& name = expr.as<G::RefNode>()->name;
      auto flag = terminal_rule_flags.find(name);
      if (flag == terminal_rule_flags.end() || !flag->second) {
        return std::unexpected(Error::grammar_parse(
            fmt::format("direct regular edge references nonterminal rule {}", name)));
      }
      // The rule's own terminal: a literal or pattern whose display name
      // equals the rule name may have replaced the name's entry in
      // `terminal_ids_by_name`, and must not be taken for the rule.
      TerminalId t;
      if (auto it = rule_terminal_ids.find(name); it != rule_terminal_ids.end()) {
        t = it->second;
      } else if (auto body = rule_exprs.find(name); body != rule_exprs.end()) {
        auto e = resolve_terminal_expr(name, *body->second);
        if (!e) return std::unexpected(std::move(e.error()));
        t = register_terminal_expr(name, std::move(*e));
        rule_terminal_ids.emplace(name, t);
      } else {
        return std::unexpected(Error::grammar_parse(
            fmt::format("direct regular edge references unknown terminal rule {}", name)));
      }
      edge(from, t, to);
      return {};
    }
    case GrammarExprKind::Exclude:
    case GrammarExprKind::Intersect:
    case GrammarExprKind::Literal:
    case GrammarExprKind::SpecialToken:
    case GrammarExprKind::CharClass:
    case GrammarExprKind::Regex:
    case GrammarExprKind::LexerDfa:
    case GrammarExprKind::AnyByte: {
      auto s = lower_expr_terminalish(expr);
      if (!s) return std::unexpected(std::move(s.error()));
      if (s->is_nonterminal()) {
        return std::unexpected(Error::grammar_parse(
            fmt::format("direct regular edge unexpectedly lowered to nonterminal {}", s->id)));
      }
      edge(from, s->id, to);
      return {};
    }
    case GrammarExprKind::Sequence: {
      const auto& items = expr.as<G::SequenceNode>()->items;
      if (items.empty()) {
        eps(from, to);
        return {};
      }
      uint32_t cur = from;
      for (size_t i = 0; i < items.size(); ++i) {
        const uint32_t next = i + 1 == items.size() ? to : add_direct_state(a);
        if (auto r = emit_direct_regular_expr(a, items[i], cur, next); !r) return r;
        cur = next;
      }
      return {};
    }
    case GrammarExprKind::Choice:
      for (const GrammarExpr& alt : expr.as<G::ChoiceNode>()->alternatives) {
        if (auto r = emit_direct_regular_expr(a, alt, from, to); !r) return r;
      }
      return {};
    case GrammarExprKind::Repeat: {
      const auto* r = expr.as<G::RepeatNode>();
      const GrammarExpr& child = *r->expr;
      const Quantifier& q = r->quantifier;
      switch (q.kind) {
        case QuantifierKind::Optional:
          eps(from, to);
          return emit_direct_regular_expr(a, child, from, to);
        case QuantifierKind::ZeroOrMore: {
          eps(from, to);
          const uint32_t n = add_direct_state(a);
          if (auto x = emit_direct_regular_expr(a, child, from, n); !x) return x;
          eps(n, from);
          return {};
        }
        case QuantifierKind::OneOrMore: {
          const uint32_t n = add_direct_state(a);
          if (auto x = emit_direct_regular_expr(a, child, from, n); !x) return x;
          eps(n, from);
          eps(n, to);
          return {};
        }
        case QuantifierKind::Range:
          break;
      }
      if (q.max && *q.max < q.min) {
        return std::unexpected(Error::grammar_parse(fmt::format(
            "repetition range {{{},{}}} has a maximum below its minimum", q.min, *q.max)));
      }
      // Every copy becomes states of its own; a count in the millions would
      // exhaust memory rather than describe a useful automaton.
      if (q.min > kMaxDirectRegularCopies || (q.max && *q.max > kMaxDirectRegularCopies)) {
        return std::unexpected(Error::grammar_parse(fmt::format(
            "repetition count {} is too large for a direct regular edge", q.max.value_or(q.min))));
      }
      uint32_t c = from;
      for (uint64_t i = 1; i <= q.min; ++i) {
        const bool last_to_end = q.max && *q.max == q.min && i == q.min;
        const uint32_t target = last_to_end ? to : add_direct_state(a);
        if (auto x = emit_direct_regular_expr(a, child, c, target); !x) return x;
        c = target;
      }
      if (!q.max) {
        eps(c, to);
        const uint32_t n = add_direct_state(a);
        if (auto x = emit_direct_regular_expr(a, child, c, n); !x) return x;
        eps(n, c);
        return {};
      }
      if (*q.max == 0) {
        eps(from, to);
        return {};
      }
      if (q.min < *q.max) {
        const uint64_t optional = *q.max - q.min;
        for (uint64_t i = 1; i <= optional; ++i) {
          eps(c, to);
          const uint32_t target = i == optional ? to : add_direct_state(a);
          if (auto x = emit_direct_regular_expr(a, child, c, target); !x) return x;
          c = target;
        }
        return {};
      }
      if (c != to) eps(c, to);
      return {};
    }
    case GrammarExprKind::SeparatedSequence:
    case GrammarExprKind::ExprNFA:
      return std::unexpected(
          Error::grammar_parse("unsupported nested expression in direct regular edge"));
  }
  return {};
}

}  // namespace zorvane::grammar
