#include "zorvane/grammar/lower/lower.hpp"

#include <chrono>
#include <deque>
#include <unordered_set>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "zorvane/error/catch.hpp"
#include "zorvane/grammar/lower/expr_nfa_builder.hpp"
#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::grammar {

namespace {

using G = GrammarExpr;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// An ExprNFA anywhere but at the top of a rule body is refused. Explicit
// stack: bodies are user-shaped.
Result<void> validate_expr_nfa_placement(const std::string& rule, const GrammarExpr& body) {
  std::vector<const GrammarExpr*> stack;
  if (body.kind() == GrammarExprKind::ExprNFA) return {};
  push_grammar_expr_children(body, stack, false);
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (e->kind() == GrammarExprKind::ExprNFA) {
      return std::unexpected(Error::grammar_parse(fmt::format(
          "GrammarExpr::ExprNFA must be the complete expression of a named rule; found nested in {}",
          rule)));
    }
    push_grammar_expr_children(*e, stack, false);
  }
  return {};
}

bool is_aot_candidate(const NamedRule& rule) {
  if (rule.is_terminal) return false;
  const auto* n = rule.expr.as<G::ExprNfaNode>();
  if (!n) return false;
  const ExprNFA& a = *n->nfa;
  if (a.direct_emit) return false;
  const bool carried =
      a.is_minimized && a.minimized_dfa && a.minimized_dfa->compute_is_acyclic() &&
      a.minimized_dfa->start_state < a.minimized_dfa->states.size();
  return !carried;
}

struct DetailTimes {
  double named_exprs = 0, named_terminal = 0, nullable = 0, internal_names = 0, named_ids = 0,
         terminal_bodies = 0, terminal_rule = 0, expr_nfa_rule = 0, other_rule = 0, dedup = 0;
  uint64_t expr_nfa_rules = 0, expr_nfa_states = 0, expr_nfa_transitions = 0;
};

Result<GrammarDef> lower_impl(const NamedGrammar& grammar,
                              std::optional<std::map<std::string, lexer::Expr>> resolved,
                              LoweringOptions options) {
  const bool profile = util::switches::profile_compile() ||
                       util::switches::profile_compile_summary();
  const bool detail = util::switches::profile_ast_lower_detail();
  DetailTimes dt;
  const auto t_start = Clock::now();

  // Validate.
  for (const NamedRule& rule : grammar.rules) {
    if (auto r = check_grammar_expr_nesting(rule.expr); !r) return std::unexpected(r.error());
    if (auto r = validate_expr_nfa_placement(rule.name, rule.expr); !r) {
      return std::unexpected(r.error());
    }
  }
  const auto t_validated = Clock::now();

  // Setup.
  Lowerer l;
  l.options = options;
  uint64_t nodes = 0;
  for (const NamedRule& rule : grammar.rules) nodes += grammar_expr_node_count(rule.expr);
  l.memoize_structure = nodes > 2047;
  if (resolved) {
    for (auto& [name, expr] : *resolved) {
      l.resolved_terminal_exprs[name] = std::make_shared<const lexer::Expr>(std::move(expr));
    }
  }
  auto tick = Clock::now();
  auto lap = [&](double& slot) {
    const auto now = Clock::now();
    slot += ms_between(tick, now);
    tick = now;
  };
  // A name defined several times means the choice of its definitions. The
  // name-keyed tables would otherwise keep only the last one, and what is
  // looked up by name (non-empty forms, subtraction, terminal bodies) would
  // lose the others' strings.
  std::unordered_map<std::string, std::vector<const GrammarExpr*>> all_defs, terminal_defs;
  for (const NamedRule& rule : grammar.rules) {
    all_defs[rule.name].push_back(&rule.expr);
    if (rule.is_terminal) terminal_defs[rule.name].push_back(&rule.expr);
  }
  std::deque<GrammarExpr> merged;
  auto merged_body = [&](const std::vector<const GrammarExpr*>& defs) -> const GrammarExpr* {
    if (defs.size() == 1) return defs[0];
    std::vector<GrammarExpr> alts;
    for (const GrammarExpr* d : defs) alts.push_back(*d);
    merged.push_back(GrammarExpr::choice(std::move(alts)));
    return &merged.back();
  };
  for (const NamedRule& rule : grammar.rules) {
    if (!l.rule_exprs.contains(rule.name)) l.rule_exprs[rule.name] = merged_body(all_defs[rule.name]);
  }
  lap(dt.named_exprs);
  for (const NamedRule& rule : grammar.rules) l.terminal_rule_flags[rule.name] = rule.is_terminal;
  lap(dt.named_terminal);
  // The least fixed point of nullability. Repeated passes over all rules
  // cost one pass per link of a chain of rules (quadratic on long chains);
  // a rule is re-examined here only when a name it references turns
  // nullable, which reaches the same fixed point.
  for (const NamedRule& rule : grammar.rules) l.nullable_rules[rule.name] = false;
  {
    std::unordered_map<std::string, std::vector<size_t>> referenced_by;
    for (size_t i = 0; i < grammar.rules.size(); ++i) {
      std::unordered_set<std::string> refs;
      collect_terminal_rule_refs(grammar.rules[i].expr, refs);
      for (const std::string& r : refs) referenced_by[r].push_back(i);
    }
    std::deque<size_t> work;
    for (size_t i = 0; i < grammar.rules.size(); ++i) work.push_back(i);
    while (!work.empty()) {
      const NamedRule& rule = grammar.rules[work.front()];
      work.pop_front();
      bool& slot = l.nullable_rules[rule.name];
      if (slot || !grammar_expr_is_nullable(rule.expr, l.nullable_rules)) continue;
      slot = true;
      if (auto it = referenced_by.find(rule.name); it != referenced_by.end()) {
        work.insert(work.end(), it->second.begin(), it->second.end());
      }
    }
  }
  lap(dt.nullable);
  for (const NamedRule& rule : grammar.rules) {
    if (rule.is_terminal && rule.is_internal) l.internal_terminal_names.insert(rule.name);
  }
  lap(dt.internal_names);
  for (const NamedRule& rule : grammar.rules) {
    if (!(rule.is_terminal && rule.is_internal)) l.nonterminal_id(rule.name);
  }
  lap(dt.named_ids);
  for (const NamedRule& rule : grammar.rules) {
    if (rule.is_terminal && !l.terminal_rule_exprs.contains(rule.name)) {
      l.terminal_rule_exprs[rule.name] = merged_body(terminal_defs[rule.name]);
    }
  }
  lap(dt.terminal_bodies);
  std::unordered_set<std::string> terminal_refs;
  for (const NamedRule& rule : grammar.rules) {
    if (rule.is_terminal) collect_terminal_rule_refs(rule.expr, terminal_refs);
  }
  const auto t_setup = Clock::now();

  // Expression automata ahead of time.
  std::vector<size_t> candidates;
  uint64_t work = 0;
  for (size_t i = 0; i < grammar.rules.size(); ++i) {
    if (!is_aot_candidate(grammar.rules[i])) continue;
    candidates.push_back(i);
    const auto& nfa = grammar.rules[i].expr.as<G::ExprNfaNode>()->nfa->nfa;
    work += nfa.states.size();
    for (const auto& s : nfa.states) work += s.transitions.size();
  }
  std::vector<LabelDfa> aot(candidates.size());
  auto determinise = [&](size_t k) {
    aot[k] = determinize_and_minimize(*grammar.rules[candidates[k]].expr.as<G::ExprNfaNode>()->nfa);
  };
  const uint64_t min_candidates =
      util::switches::ast_lower_expr_dfa_parallel_min_candidates().value_or(4);
  const uint64_t min_work = util::switches::ast_lower_expr_dfa_parallel_min_work().value_or(512);
  if (tbb::this_task_arena::max_concurrency() < 2 ||
      (candidates.size() < min_candidates && work < min_work)) {
    for (size_t k = 0; k < candidates.size(); ++k) determinise(k);
  } else {
    tbb::parallel_for(size_t{0}, candidates.size(), determinise);
  }
  std::map<size_t, const LabelDfa*> aot_by_rule;
  for (size_t k = 0; k < candidates.size(); ++k) aot_by_rule[candidates[k]] = &aot[k];

  // Rule lowering.
  auto top_symbols = [&](const GrammarExpr& e) -> Result<std::vector<Symbol>> {
    std::vector<Symbol> rhs;
    if (auto* seq = e.as<G::SequenceNode>()) {
      for (const GrammarExpr& item : seq->items) {
        auto s = l.lower_expr_terminalish(item);
        if (!s) return std::unexpected(std::move(s.error()));
        rhs.push_back(*s);
      }
    } else {
      auto s = l.lower_expr_terminalish(e);
      if (!s) return std::unexpected(std::move(s.error()));
      rhs.push_back(*s);
    }
    return rhs;
  };
  std::unordered_map<std::string, size_t> name_count;
  for (const NamedRule& rule : grammar.rules) ++name_count[rule.name];
  for (size_t index = 0; index < grammar.rules.size(); ++index) {
    const NamedRule& rule = grammar.rules[index];
    tick = Clock::now();
    if (rule.is_terminal) {
      if (auto* tok = rule.expr.as<G::SpecialTokenNode>()) {
        if (rule.is_internal) {
          return std::unexpected(Error::grammar_parse(
              fmt::format("internal terminal {} cannot be a special LLM token", rule.name)));
        }
        const NonterminalId n = l.nonterminal_id(rule.name);
        const TerminalId t = l.special_terminal_id(rule.name, tok->token_id);
        l.rule_terminal_ids[rule.name] = t;
        l.add_rule(n, {Symbol::terminal(t)});
      } else {
        lexer::Expr converted;
        auto cached = l.resolved_terminal_exprs.find(rule.name);
        const bool was_cached = cached != l.resolved_terminal_exprs.end();
        if (was_cached) {
          converted = *cached->second;
        } else {
          auto r = l.resolve_terminal_expr(rule.name, rule.expr);
          if (!r) return std::unexpected(std::move(r.error()));
          converted = std::move(*r);
        }
        if (terminal_refs.contains(rule.name) && !l.resolved_terminal_exprs.contains(rule.name)) {
          l.resolved_terminal_exprs[rule.name] = std::make_shared<const lexer::Expr>(converted);
        }
        if (!rule.is_internal) {
          const NonterminalId n = l.nonterminal_id(rule.name);
          const TerminalId t = l.register_terminal_expr(rule.name, std::move(converted));
          l.rule_terminal_ids[rule.name] = t;
          l.add_rule(n, {Symbol::terminal(t)});
        }
      }
      lap(dt.terminal_rule);
      continue;
    }
    const NonterminalId n = l.nonterminal_id(rule.name);
    const GrammarExpr& body = rule.expr;
    Result<void> done;
    switch (body.kind()) {
      case GrammarExprKind::Sequence: {
        auto rhs = top_symbols(body);
        if (!rhs) return std::unexpected(std::move(rhs.error()));
        l.add_rule(n, std::move(*rhs));
        break;
      }
      case GrammarExprKind::Group: {
        auto s = l.lower_expr_terminalish(*body.as<G::GroupNode>()->expr);
        if (!s) return std::unexpected(std::move(s.error()));
        l.add_rule(n, {*s});
        break;
      }
      case GrammarExprKind::Choice:
        for (const GrammarExpr& alt : body.as<G::ChoiceNode>()->alternatives) {
          auto rhs = top_symbols(alt);
          if (!rhs) return std::unexpected(std::move(rhs.error()));
          l.add_rule(n, std::move(*rhs));
        }
        break;
      case GrammarExprKind::Repeat: {
        const auto* r = body.as<G::RepeatNode>();
        const Quantifier& q = r->quantifier;
        if (q.kind == QuantifierKind::Range) {
          done = l.emit_repeat_range(n, *r->expr, q.min, q.max);
          break;
        }
        if (q.kind != QuantifierKind::Optional && name_count[rule.name] > 1) {
          // Another definition of the name adds rules to n too; n -> n s
          // would repeat that definition's strings as well.
          auto own = l.lower_expr(body);
          if (!own) return std::unexpected(std::move(own.error()));
          l.add_rule(n, {*own});
          break;
        }
        if (q.kind == QuantifierKind::Optional) l.add_rule(n, {});
        auto s = l.lower_expr_terminalish(*r->expr);
        if (!s) return std::unexpected(std::move(s.error()));
        if (q.kind == QuantifierKind::ZeroOrMore) l.add_rule(n, {});
        if (q.kind != QuantifierKind::ZeroOrMore) l.add_rule(n, {*s});
        if (q.kind != QuantifierKind::Optional) l.add_rule(n, l.repeat_rhs(n, *s));
        break;
      }
      case GrammarExprKind::ExprNFA: {
        const ExprNFA& a = *body.as<G::ExprNfaNode>()->nfa;
        ++dt.expr_nfa_rules;
        dt.expr_nfa_states += a.nfa.states.size();
        for (const auto& s : a.nfa.states) {
          for (const auto& [label, targets] : s.transitions) dt.expr_nfa_transitions += targets.size();
        }
        if (auto it = aot_by_rule.find(index); it != aot_by_rule.end()) {
          done = l.emit_expr_dfa_leftlinear(n, a, *it->second);
        } else {
          done = l.emit_expr_nfa(n, a);
        }
        if (!done) return std::unexpected(std::move(done.error()));
        lap(dt.expr_nfa_rule);
        continue;
      }
      default: {
        auto s = l.lower_expr_terminalish(body);
        if (!s) return std::unexpected(std::move(s.error()));
        l.add_rule(n, {*s});
        break;
      }
    }
    if (!done) return std::unexpected(std::move(done.error()));
    lap(dt.other_rule);
  }
  const auto t_lowered = Clock::now();

  // Finish.
  GrammarDef def;
  auto start = l.nonterminal_ids.find(grammar.start);
  if (start == l.nonterminal_ids.end()) {
    return std::unexpected(
        Error::grammar_parse(fmt::format("undefined start rule: {}", grammar.start)));
  }
  def.start = start->second;
  for (const auto& [name, id] : l.nonterminal_ids) {
    if (!name.starts_with("__")) def.nonterminal_names[id] = name;
  }
  // A terminal rule's name means the rule's own terminal; a literal or
  // pattern that merely shares the display name must not stand in for it.
  auto terminal_by_name = [&](const std::string& name) -> std::optional<TerminalId> {
    if (auto it = l.rule_terminal_ids.find(name); it != l.rule_terminal_ids.end()) return it->second;
    if (auto it = l.terminal_ids_by_name.find(name); it != l.terminal_ids_by_name.end()) {
      return it->second;
    }
    return std::nullopt;
  };
  if (grammar.ignore_terminal) {
    if (auto id = terminal_by_name(*grammar.ignore_terminal)) {
      for (const Terminal& t : l.terminals) {
        if (t.kind() == TerminalKind::SpecialToken && t.id() == *id) {
          return std::unexpected(
              Error::grammar_parse("a special LLM token terminal cannot be the ignore terminal"));
        }
      }
      def.ignore_terminal = *id;
    }
  }
  for (const auto& [name, group] : grammar.lexer_partitions) {
    auto id = terminal_by_name(name);
    if (!id) {
      return std::unexpected(Error::grammar_parse(
          fmt::format("lexer group references unknown or non-emitting terminal '{}'", name)));
    }
    auto [it, fresh] = def.lexer_partitions.try_emplace(*id, group);
    if (!fresh && it->second != group) {
      return std::unexpected(Error::grammar_parse(fmt::format(
          "terminal '{}' is assigned to both lexer groups '{}' and '{}'", name, it->second, group)));
    }
  }
  // Literal terminals by bytes, so that assigning partitions costs one
  // lookup per entry (a schema of many keys has one entry per key terminal;
  // a scan per entry was quadratic).
  std::map<std::string_view, std::vector<TerminalId>> literal_terminals;
  if (!grammar.literal_lexer_partitions.empty()) {
    for (const Terminal& t : l.terminals) {
      if (const auto* lit = t.as<Terminal::Literal>()) {
        literal_terminals[std::string_view(reinterpret_cast<const char*>(lit->bytes.data()),
                                           lit->bytes.size())]
            .push_back(lit->id);
      }
    }
  }
  for (const auto& [bytes, group] : grammar.literal_lexer_partitions) {
    auto found = literal_terminals.find(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (found == literal_terminals.end()) continue;
    for (const TerminalId id : found->second) {
      auto [it, fresh] = def.lexer_partitions.try_emplace(id, group);
      if (!fresh && it->second != group) {
        return std::unexpected(Error::grammar_parse(fmt::format(
            "anonymous literal {} is assigned to both lexer groups '{}' and '{}'",
            error::debug_quote(Terminal::literal(0, bytes).name()), it->second, group)));
      }
    }
  }
  if (grammar.default_lexer_partition) {
    for (TerminalId id = 0; id < l.terminals.size(); ++id) {
      def.lexer_partitions.try_emplace(id, *grammar.default_lexer_partition);
    }
  }
  const auto t_dedup = Clock::now();
  def.rules = dedup_rules_preserving_first_occurrence(std::move(l.rules));
  dt.dedup = ms_between(t_dedup, Clock::now());
  for (const NamedRule& rule : grammar.rules) {
    if (rule.is_terminal && rule.name.starts_with("json_string_complex_pattern_")) {
      def.requires_global_terminal_observation = true;
    }
  }
  def.terminals = std::move(l.terminals);
  def.terminal_names = std::move(l.terminal_names);
  def.direct_regular_automaton = std::move(l.direct_regular_automaton);

  if (profile) {
    uint64_t terminal_rules = 0;
    for (const NamedRule& rule : grammar.rules) terminal_rules += rule.is_terminal ? 1 : 0;
    util::ProfileLine("grammar_ast_lower")
        .kv("named_rules", grammar.rules.size())
        .kv("terminals", terminal_rules)
        .kv("generated_rules", def.rules.size())
        .ms("validate_ms", ms_between(t_start, t_validated))
        .ms("setup_ms", ms_between(t_validated, t_setup))
        .ms("rule_lowering_ms", ms_between(t_setup, t_lowered))
        .ms("finish_ms", ms_between(t_lowered, Clock::now()))
        .emit();
    if (detail) {
      util::ProfileLine("grammar_ast_lower_detail")
          .ms("named_exprs_ms", dt.named_exprs)
          .ms("named_terminal_ms", dt.named_terminal)
          .ms("nullable_ms", dt.nullable)
          .ms("internal_names_ms", dt.internal_names)
          .ms("named_ids_ms", dt.named_ids)
          .ms("terminal_bodies_ms", dt.terminal_bodies)
          .ms("terminal_rule_ms", dt.terminal_rule)
          .ms("expr_nfa_rule_ms", dt.expr_nfa_rule)
          .ms("other_rule_ms", dt.other_rule)
          .ms("dedup_ms", dt.dedup)
          .kv("expr_nfa_rules", dt.expr_nfa_rules)
          .kv("expr_nfa_states", dt.expr_nfa_states)
          .kv("expr_nfa_transitions", dt.expr_nfa_transitions)
          .emit();
    }
  }
  return def;
}

}  // namespace

std::vector<Rule> dedup_rules_preserving_first_occurrence(std::vector<Rule> rules) {
  absl::flat_hash_map<uint64_t, std::vector<size_t>> buckets;
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (Rule& rule : rules) {
    util::FxHasher h;
    h.add(rule.lhs);
    h.add(rule.rhs.size());
    for (const Symbol& s : rule.rhs) {
      h.add(static_cast<uint64_t>(s.kind));
      h.add(s.id);
    }
    auto& bucket = buckets[h.finish()];
    bool seen = false;
    for (size_t k : bucket) {
      if (out[k] == rule) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    bucket.push_back(out.size());
    out.push_back(std::move(rule));
  }
  return out;
}

Result<GrammarDef> lower_with_resolved_terminal_exprs_impl(
    const NamedGrammar& grammar, std::optional<std::map<std::string, lexer::Expr>> resolved,
    LoweringOptions options) {
  return error::catch_grammar_unwinding(
      [&]() { return lower_impl(grammar, std::move(resolved), options); });
}

Result<GrammarDef> lower(const NamedGrammar& grammar) {
  return lower_with_resolved_terminal_exprs_impl(grammar, std::nullopt, LoweringOptions{});
}

Result<GrammarDef> lower_with_resolved_terminal_exprs(const NamedGrammar& grammar,
                                                      std::map<std::string, lexer::Expr> resolved) {
  return lower_with_resolved_terminal_exprs_impl(grammar, std::move(resolved), LoweringOptions{});
}

}  // namespace zorvane::grammar
