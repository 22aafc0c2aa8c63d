#include "zorvane/grammar/model/grammar_def.hpp"

#include <fmt/format.h>

#include <deque>
#include <set>

#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::grammar {

namespace {

std::string ids_debug(const std::vector<uint32_t>& ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

}  // namespace

std::string Symbol::debug() const {
  return fmt::format("{}({})", kind == SymbolKind::Terminal ? "Terminal" : "Nonterminal", id);
}

Terminal Terminal::literal(TerminalId id, std::vector<uint8_t> bytes) {
  return {Literal{id, std::move(bytes)}};
}
Terminal Terminal::pattern(TerminalId id, std::string pattern, bool utf8) {
  return {Pattern{id, std::move(pattern), utf8}};
}
Terminal Terminal::expr(TerminalId id, lexer::Expr expr) { return {Expr{id, std::move(expr)}}; }
Terminal Terminal::special_token(TerminalId id, uint32_t token_id) {
  return {SpecialToken{id, token_id}};
}

TerminalId Terminal::id() const {
  return std::visit([](const auto& t) { return t.id; }, value);
}

std::string Terminal::name() const {
  switch (kind()) {
    case TerminalKind::Literal:
      {
      const auto& bytes = as<Literal>()->bytes;
      return util::utf8_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    }
    case TerminalKind::Pattern:
      return as<Pattern>()->pattern;
    case TerminalKind::Expr:
      return as<Expr>()->expr.debug();
    case TerminalKind::SpecialToken:
      break;
  }
  return fmt::format("@token({})", as<SpecialToken>()->token_id);
}

bool Terminal::is_nullable() const {
  switch (kind()) {
    case TerminalKind::Literal:
      return as<Literal>()->bytes.empty();
    case TerminalKind::Pattern: {
      const Pattern& p = *as<Pattern>();
      return lexer::parse_regex(p.pattern, p.utf8).is_nullable();
    }
    case TerminalKind::Expr:
      return as<Expr>()->expr.is_nullable();
    case TerminalKind::SpecialToken:
      break;
  }
  return false;
}

std::string DirectRegularState::debug() const {
  std::string trans;
  for (const auto& [terminal, targets] : transitions) {
    if (!trans.empty()) trans += ", ";
    trans += fmt::format("{}: {}", terminal, ids_debug(targets));
  }
  return fmt::format("DirectRegularState {{ is_accepting: {}, transitions: {{{}}}, epsilons: {} }}",
                     is_accepting, trans, ids_debug(epsilons));
}

std::string DirectRegularAutomaton::debug() const {
  std::string body;
  for (const DirectRegularState& s : states) {
    if (!body.empty()) body += ", ";
    body += s.debug();
  }
  return fmt::format("DirectRegularAutomaton {{ states: [{}], start_states: {} }}", body,
                     ids_debug(start_states));
}

uint32_t GrammarDef::num_nonterminals() const {
  if (rules.empty()) return 0;
  uint32_t max_id = 0;
  for (const Rule& rule : rules) {
    max_id = std::max(max_id, rule.lhs);
    for (const Symbol& s : rule.rhs) {
      if (s.is_nonterminal()) max_id = std::max(max_id, s.id);
    }
  }
  // Wraps to 0 only for nonterminal id 4294967295, which the JSON reader
  // refuses (and `check_rule_ids` bounds for rules read from records).
  return max_id + 1;
}

bool GrammarDef::start_is_nullable() const {
  std::set<TerminalId> nullable_terminals;
  for (const Terminal& t : terminals) {
    if (t.is_nullable()) nullable_terminals.insert(t.id());
  }

  if (direct_regular_automaton) {
    const auto& states = direct_regular_automaton->states;
    std::vector<bool> seen(states.size(), false);
    std::deque<uint32_t> queue;
    auto visit = [&](uint32_t s) {
      // A state number outside the automaton is skipped.
      if (s < states.size() && !seen[s]) {
        seen[s] = true;
        queue.push_back(s);
      }
    };
    for (uint32_t s : direct_regular_automaton->start_states) visit(s);
    while (!queue.empty()) {
      const DirectRegularState& state = states[queue.front()];
      queue.pop_front();
      if (state.is_accepting) return true;
      for (uint32_t t : state.epsilons) visit(t);
      for (const auto& [terminal, targets] : state.transitions) {
        if (!nullable_terminals.contains(terminal)) continue;
        for (uint32_t t : targets) visit(t);
      }
    }
  }

  // Counter per rule: the Nonterminal occurrences not yet known nullable.
  std::vector<uint32_t> counters(rules.size(), 0);
  std::map<NonterminalId, std::vector<size_t>> occurrences;  // nonterminal -> rules
  std::set<NonterminalId> nullable;
  std::deque<NonterminalId> work;
  auto make_nullable = [&](NonterminalId n) {
    if (nullable.insert(n).second) work.push_back(n);
  };
  for (size_t r = 0; r < rules.size(); ++r) {
    bool blocked = false;
    uint32_t count = 0;
    for (const Symbol& s : rules[r].rhs) {
      if (s.is_terminal()) {
        if (!nullable_terminals.contains(s.id)) blocked = true;
      } else {
        ++count;
      }
    }
    if (blocked) continue;
    counters[r] = count;
    for (const Symbol& s : rules[r].rhs) {
      if (s.is_nonterminal()) occurrences[s.id].push_back(r);
    }
    if (count == 0) make_nullable(rules[r].lhs);
  }
  while (!work.empty()) {
    NonterminalId n = work.front();
    work.pop_front();
    auto it = occurrences.find(n);
    if (it == occurrences.end()) continue;
    for (size_t r : it->second) {
      if (counters[r] > 0 && --counters[r] == 0) make_nullable(rules[r].lhs);
    }
  }
  return nullable.contains(start);
}

std::string GrammarDef::terminal_display_name(TerminalId id) const {
  if (auto it = terminal_names.find(id); it != terminal_names.end()) return it->second;
  for (const Terminal& t : terminals) {
    if (t.id() == id) return t.name();
  }
  return fmt::format("T{}", id);
}

}  // namespace zorvane::grammar
