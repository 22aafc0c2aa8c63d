#include "zorvane/json_schema/single_byte_audit.hpp"

#include <fmt/format.h>

#include "zorvane/error/error.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/terminal_expr.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"

namespace zorvane::json_schema {

namespace {

using grammar::GrammarExpr;
using grammar::QuantifierKind;

bool qualifies(const grammar::Quantifier& q) {
  switch (q.kind) {
    case QuantifierKind::ZeroOrMore:
    case QuantifierKind::OneOrMore:
      return true;
    case QuantifierKind::Optional:
      return false;
    case QuantifierKind::Range:
      return !q.max || *q.max >= 10;
  }
  return false;
}

bool is_alnum(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

bool is_problematic(uint8_t b) {
  if (b == ' ' || b == '\t' || b == '\r' || b == '\n') return true;
  return b > 0x20 && b < 0x7F && !is_alnum(b);
}

constexpr uint64_t kBoundedEnumerationMax = 16;

std::optional<std::vector<uint8_t>> single_only_by_enumeration(const lexer::Expr& e, uint64_t m) {
  std::vector<uint8_t> out;
  for (int b = 0; b < 256; ++b) {
    std::vector<uint8_t> input(1, static_cast<uint8_t>(b));
    auto ends = expr_match_ends_small(e, input, 0);
    if (!ends) return std::nullopt;
    if (!std::binary_search(ends->begin(), ends->end(), size_t{1})) continue;
    bool single = true;
    for (uint64_t k = 2; k <= m; ++k) {
      input.assign(k, static_cast<uint8_t>(b));
      auto more = expr_match_ends_small(e, input, 0);
      if (!more) return std::nullopt;
      if (std::binary_search(more->begin(), more->end(), static_cast<size_t>(k))) {
        single = false;
        break;
      }
    }
    if (single) out.push_back(static_cast<uint8_t>(b));
  }
  return out;
}

std::vector<uint8_t> single_only_by_automaton(const lexer::Expr& e) {
  std::vector<lexer::Expr> exprs{e};
  auto tokenizer = lexer::build_regex_monolithic(exprs).into_tokenizer(
      1, std::make_shared<const std::vector<lexer::Expr>>(exprs));
  std::vector<uint32_t> stamps(tokenizer.num_states(), 0);
  uint32_t stamp = 0;
  std::vector<uint8_t> out;
  for (int bi = 0; bi < 256; ++bi) {
    auto b = static_cast<uint8_t>(bi);
    auto first = tokenizer.step(0, b);
    if (!first || !tokenizer.matched_terminal_bitset(*first).contains(0)) continue;
    if (++stamp == 0) {
      std::fill(stamps.begin(), stamps.end(), 0);
      stamp = 1;
    }
    uint32_t state = *first;
    if (state < stamps.size()) stamps[state] = stamp;
    bool single = true;
    while (true) {
      auto next = tokenizer.step(state, b);
      if (!next) break;
      if (tokenizer.matched_terminal_bitset(*next).contains(0)) {
        single = false;
        break;
      }
      if (*next < stamps.size() && stamps[*next] == stamp) break;
      if (*next >= stamps.size()) break;  // not a physical state: treat as a dead end
      stamps[*next] = stamp;
      state = *next;
    }
    if (single) out.push_back(b);
  }
  return out;
}

std::string dump_repeat(const grammar::Quantifier& q) {
  switch (q.kind) {
    case QuantifierKind::Optional: return "?";
    case QuantifierKind::ZeroOrMore: return "*";
    case QuantifierKind::OneOrMore: return "+";
    case QuantifierKind::Range:
      return q.max ? fmt::format("{{{},{}}}", q.min, *q.max) : fmt::format("{{{},}}", q.min);
  }
  return "";
}

std::string bytes_text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

void collect_repeated_terminal_sites(const std::string& rule_name, const GrammarExpr& expr,
                                     const std::set<std::string>& terminals,
                                     std::vector<RepeatedTerminalSite>& sites) {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    std::vector<const GrammarExpr*> children;
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, GrammarExpr::GroupNode>) {
            children.push_back(n.expr.get());
          } else if constexpr (std::is_same_v<N, GrammarExpr::SequenceNode>) {
            for (const auto& i : n.items) children.push_back(&i);
          } else if constexpr (std::is_same_v<N, GrammarExpr::ChoiceNode>) {
            for (const auto& i : n.alternatives) children.push_back(&i);
          } else if constexpr (std::is_same_v<N, GrammarExpr::ExcludeNode> ||
                               std::is_same_v<N, GrammarExpr::IntersectNode>) {
            children.push_back(n.left.get());
            children.push_back(n.right.get());
          } else if constexpr (std::is_same_v<N, GrammarExpr::RepeatNode>) {
            if (qualifies(n.quantifier)) {
              if (const std::string* t = direct_terminal_ref(*n.expr, terminals)) {
                sites.push_back({n.quantifier, rule_name, *t});
              }
            }
            children.push_back(n.expr.get());
          } else if constexpr (std::is_same_v<N, GrammarExpr::SeparatedSequenceNode>) {
            // The separator is walked before the items; its sites come first.
            collect_repeated_terminal_sites(rule_name, *n.separator, terminals, sites);
            for (const auto& item : n.items) {
              if (item.quantifier && qualifies(*item.quantifier)) {
                if (const std::string* t = direct_terminal_ref(item.expr, terminals)) {
                  sites.push_back({*item.quantifier, rule_name, *t});
                }
              }
              collect_repeated_terminal_sites(rule_name, item.expr, terminals, sites);
            }
          } else if constexpr (std::is_same_v<N, GrammarExpr::ExprNfaNode>) {
            for (const auto& s : n.nfa->symbols) children.push_back(&s);
          }
        },
        e->node());
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

std::vector<uint8_t> single_only_bytes(const lexer::Expr& expr) {
  if (expr_min_byte_len(expr) != 1) return {};
  auto max = expr_max_byte_len(expr);
  if (max && *max <= kBoundedEnumerationMax) {
    if (auto bytes = single_only_by_enumeration(expr, *max)) return *bytes;
  }
  return single_only_by_automaton(expr);
}

std::vector<RepeatedSingleByteTerminalHazard> find_repeated_single_byte_terminal_hazards(
    const grammar::NamedGrammar& grammar, const ResolvedTerminalExprs& resolved) {
  std::set<std::string> terminals;
  for (const auto& rule : grammar.rules) {
    if (rule.is_terminal && !rule.is_internal) terminals.insert(rule.name);
  }
  std::vector<RepeatedTerminalSite> sites;
  for (const auto& rule : grammar.rules) {
    if (!rule.is_terminal) collect_repeated_terminal_sites(rule.name, rule.expr, terminals, sites);
  }
  if (sites.empty()) return {};
  std::set<std::string> names;
  for (const auto& s : sites) names.insert(s.terminal);
  std::map<std::string, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> hazardous;
  for (const auto& name : names) {
    auto it = resolved.find(name);
    if (it == resolved.end()) continue;
    std::vector<uint8_t> alnum;
    std::vector<uint8_t> problem;
    for (uint8_t b : single_only_bytes(it->second)) {
      if (is_alnum(b)) alnum.push_back(b);
      if (is_problematic(b)) problem.push_back(b);
    }
    if (alnum.size() > 9 || !problem.empty()) {
      hazardous.emplace(name, std::make_pair(std::move(alnum), std::move(problem)));
    }
  }
  std::vector<RepeatedSingleByteTerminalHazard> out;
  for (const auto& s : sites) {
    auto it = hazardous.find(s.terminal);
    if (it == hazardous.end()) continue;
    out.push_back({s.repeat, s.nonterminal, s.terminal, it->second.first, it->second.second});
  }
  return out;
}

std::string repeated_single_byte_warning_line(const RepeatedSingleByteTerminalHazard& h) {
  return fmt::format(
      "[zorvane/warn][json_schema_repeated_single_byte_terminal] nonterminal={} terminal={} "
      "repeat={} alphanumeric_single_byte_count={} alphanumeric_bytes={} problematic_bytes={} "
      "warning=\"repeating a single-byte-like terminal at grammar level can create "
      "pathological token-internal terminal paths; prefer a wider terminal or grammar-level "
      "chunking\"\n",
      error::debug_quote(h.nonterminal), error::debug_quote(h.terminal), dump_repeat(h.repeat),
      h.alphanumeric_bytes.size(),
      error::debug_quote(format_warning_bytes(bytes_text(h.alphanumeric_bytes))),
      error::debug_quote(format_warning_bytes(bytes_text(h.problematic_bytes))));
}

}  // namespace zorvane::json_schema
