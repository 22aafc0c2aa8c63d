// The table-build normal-form checks of AnalyzedGrammar. They only report:
// the compile stops with the returned text.
#include <fmt/format.h>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"

namespace zorvane::glr {

namespace {

std::string bracket_list(const std::vector<uint32_t>& ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

std::optional<std::string> join_messages(const std::vector<std::optional<std::string>>& parts) {
  std::string out;
  bool any = false;
  for (const auto& p : parts) {
    if (!p) continue;
    if (any) out.push_back('\n');
    out += *p;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// Boundary graph of the analysed rules restricted to reachable nonterminals:
// from the right end (walking leftwards) or from the left end, moving past a
// nonterminal only while it is nullable.
NonterminalGraph boundary_graph(const AnalyzedGrammar& g, const std::set<uint32_t>& reachable,
                                bool from_right) {
  NonterminalGraph graph;
  for (const Rule& r : g.rules) {
    graph[r.lhs];
    const size_t k = r.rhs.size();
    for (size_t step = 0; step < k; ++step) {
      const Symbol& s = r.rhs[from_right ? k - 1 - step : step];
      if (!is_nonterminal(s)) break;
      graph[r.lhs].insert(s.id);
      if (!g.nullable.contains(s.id)) break;
    }
  }
  NonterminalGraph restricted;
  for (auto& [node, succ] : graph) {
    if (!reachable.contains(node)) continue;
    auto& out = restricted[node];
    for (uint32_t s : succ) {
      if (reachable.contains(s)) out.insert(s);
    }
  }
  return restricted;
}

}  // namespace

std::optional<std::string> AnalyzedGrammar::check_no_nullable_nonterminals() const {
  if (nullable.empty()) return std::nullopt;
  const std::set<uint32_t> reachable = reachable_nonterminals();
  const uint32_t start = analysis_start();
  std::vector<uint32_t> offenders;
  for (uint32_t a : nullable) {
    if (a != start && reachable.contains(a)) offenders.push_back(a);
  }
  if (offenders.empty()) return std::nullopt;
  return fmt::format(
      "nullable nonterminals reachable at the table-build boundary: {}. Rules with "
      "epsilon-productions or all-nullable RHS create reduce chains that the characterisation "
      "stage cannot handle when combined with recursion.",
      bracket_list(offenders));
}

std::optional<std::string> AnalyzedGrammar::check_no_reachable_zero_length_productions() const {
  const std::set<uint32_t> reachable = reachable_nonterminals();
  std::vector<std::string> offenders;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].rhs.empty() && reachable.contains(rules[i].lhs)) {
      offenders.push_back(fmt::format("rule#{}: lhs=N{}", i, rules[i].lhs));
    }
  }
  if (offenders.empty()) return std::nullopt;
  return fmt::format("zero-length productions reachable at the table-build boundary: {}",
                     fmt::join(offenders, ", "));
}

std::optional<std::string> AnalyzedGrammar::check_recursion_boundedness() const {
  const std::set<uint32_t> reachable = reachable_nonterminals();
  std::optional<std::string> right_message;
  std::optional<std::string> left_message;
  if (auto cycle = find_cycle(boundary_graph(*this, reachable, true), 1)) {
    right_message = fmt::format(
        "right-recursive cycle detected: {}. Right recursion causes unbounded reduce chains in "
        "terminal characterisation. Convert to left recursion or inline the cycle.",
        bracket_list(*cycle));
  }
  if (auto cycle = find_cycle(boundary_graph(*this, reachable, false), 2)) {
    left_message = fmt::format(
        "indirect left-recursive cycle detected: {}. Indirect left recursion may create "
        "unbounded GSS growth. Inline or rewrite the cycle.",
        bracket_list(*cycle));
  }
  return join_messages({right_message, left_message});
}

std::optional<std::string> AnalyzedGrammar::check_table_build_normal_form() const {
  return join_messages({check_no_nullable_nonterminals(),
                        check_no_reachable_zero_length_productions(),
                        check_recursion_boundedness()});
}

std::optional<std::string> AnalyzedGrammar::check_dynamic_table_build_normal_form() const {
  return join_messages(
      {check_no_nullable_nonterminals(), check_no_reachable_zero_length_productions()});
}

}  // namespace zorvane::glr
