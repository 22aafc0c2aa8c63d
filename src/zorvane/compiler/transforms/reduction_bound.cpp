#include "zorvane/compiler/transforms/reduction_bound.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "zorvane/compiler/transforms/nullable_expansion.hpp"
#include "zorvane/glr/analysis/rule_symbols.hpp"

namespace zorvane::compiler {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;

bool bound_runtime_reduction_length(GrammarDef& grammar, uint64_t bound) {
  if (bound <= 1) return false;
  const bool any_long = std::any_of(grammar.rules.begin(), grammar.rules.end(),
                                    [&](const Rule& r) { return r.rhs.size() > bound; });
  if (!any_long) return false;

  // Fresh ids start above the start symbol too: a start without rules of its
  // own would otherwise be handed out as an auxiliary and change meaning.
  uint64_t next = std::max<uint64_t>(grammar.num_nonterminals(), uint64_t{grammar.start} + 1);
  auto fresh = [&]() -> uint32_t {
    glr::check_nonterminal_id(static_cast<uint32_t>(
        std::min<uint64_t>(next, uint64_t{glr::kMaxNonterminalId} + 1)));
    return static_cast<uint32_t>(next++);
  };

  std::vector<Rule> old = std::move(grammar.rules);
  std::vector<Rule> out;
  out.reserve(old.size());
  for (Rule& rule : old) {
    if (rule.rhs.size() <= bound) {
      out.push_back(std::move(rule));
      continue;
    }
    const uint32_t lhs = rule.lhs;
    auto named = grammar.nonterminal_names.find(lhs);
    const std::string display =
        named != grammar.nonterminal_names.end() ? named->second : fmt::format("N{}", lhs);
    uint32_t target = lhs;
    std::span<const Symbol> symbols(rule.rhs);
    if (symbols.front().is_nonterminal() && symbols.front().id == lhs) {
      const uint32_t tail = fresh();
      grammar.nonterminal_names[tail] = display + "__tail";
      out.push_back(Rule{lhs, {Symbol::nonterminal(lhs), Symbol::nonterminal(tail)}});
      target = tail;
      symbols = symbols.subspan(1);
      if (symbols.size() <= bound) {
        out.push_back(Rule{tail, std::vector<Symbol>(symbols.begin(), symbols.end())});
        continue;
      }
    }
    uint64_t k = 1;
    auto name_prefix = [&](uint32_t id) {
      grammar.nonterminal_names.try_emplace(id, fmt::format("{}__prefix_{}", display, k));
    };
    uint32_t prefix = fresh();
    name_prefix(prefix);
    out.push_back(Rule{prefix, std::vector<Symbol>(symbols.begin(), symbols.begin() + bound)});
    size_t pos = bound;
    while (symbols.size() - pos > bound - 1) {
      const uint32_t q = fresh();
      ++k;
      name_prefix(q);
      std::vector<Symbol> rhs{Symbol::nonterminal(prefix)};
      rhs.insert(rhs.end(), symbols.begin() + pos, symbols.begin() + pos + (bound - 1));
      out.push_back(Rule{q, std::move(rhs)});
      pos += bound - 1;
      prefix = q;
    }
    std::vector<Symbol> rhs{Symbol::nonterminal(prefix)};
    rhs.insert(rhs.end(), symbols.begin() + pos, symbols.end());
    out.push_back(Rule{target, std::move(rhs)});
  }
  grammar.rules = std::move(out);
  return true;
}

}  // namespace zorvane::compiler
