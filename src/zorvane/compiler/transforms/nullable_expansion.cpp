#include "zorvane/compiler/transforms/nullable_expansion.hpp"

#include <algorithm>
#include <map>

#include "zorvane/glr/analysis/rule_dedup.hpp"
#include "zorvane/glr/analysis/rule_symbols.hpp"

namespace zorvane::compiler {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;

std::set<uint32_t> nullable_terminals_for_grammar(const GrammarDef& grammar) {
  std::set<uint32_t> out;
  for (size_t i = 0; i < grammar.terminals.size(); ++i) {
    if (grammar.terminals[i].is_nullable()) out.insert(static_cast<uint32_t>(i));
  }
  return out;
}

std::optional<uint32_t> highest_used_nonterminal(std::span<const Rule> rules) {
  std::optional<uint32_t> best;
  auto see = [&](uint32_t id) {
    if (!best || id > *best) best = id;
  };
  for (const Rule& r : rules) {
    see(r.lhs);
    for (const Symbol& s : r.rhs) {
      if (s.is_nonterminal()) see(s.id);
    }
  }
  return best;
}

void expand_nullable_terminals(GrammarDef& grammar, uint32_t start,
                               const std::set<uint32_t>& nullable) {
  if (nullable.empty()) return;
  const uint32_t base = std::max(start, highest_used_nonterminal(grammar.rules).value_or(start));
  // Fresh ids must stay inside the analysis's id space; past it the compile
  // stops as a resource limit instead of wrapping around.
  glr::check_nonterminal_id(base);
  glr::check_nonterminal_id(static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{base} + nullable.size(), glr::kMaxNonterminalId + 1ull)));
  std::map<uint32_t, uint32_t> fresh;
  std::vector<Rule> added;
  uint32_t k = 0;
  for (uint32_t t : nullable) {
    const uint32_t nt = base + (++k);
    fresh.emplace(t, nt);
    added.push_back(Rule{nt, {}});
    added.push_back(Rule{nt, {Symbol::terminal(t)}});
  }
  for (Rule& r : grammar.rules) {
    for (Symbol& s : r.rhs) {
      if (!s.is_terminal()) continue;
      auto it = fresh.find(s.id);
      if (it != fresh.end()) s = Symbol::nonterminal(it->second);
    }
  }
  for (Rule& r : added) grammar.rules.push_back(std::move(r));
}

std::vector<Rule> prune_unreachable_rules(std::span<const Rule> rules, uint32_t start) {
  return glr::remove_unreachable_rules(rules, start);
}

}  // namespace zorvane::compiler
