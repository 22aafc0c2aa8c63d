#include "zorvane/grammar/zorv/lexer_groups.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zorvane/grammar/zorv/expr_walk.hpp"
#include "zorvane/invariant/check.hpp"

namespace zorvane::grammar::zorv {

bool DefaultPartitionAtomPromoter::contains_nonterminal_ref(const GrammarExpr& expr) const {
  return contains_ref_if(
      expr, [&](std::string_view n) { return !emitting_terminals_.contains(std::string(n)); });
}

GrammarExpr DefaultPartitionAtomPromoter::promote_atom(const GrammarExpr& atom) {
  if (auto it = atom_cache_.find(atom); it != atom_cache_.end()) return GrammarExpr::ref(it->second);
  std::string group = default_group_;
  if (const auto* lit = atom.as<GrammarExpr::LiteralNode>()) {
    if (auto it = literal_groups_.find(lit->bytes); it != literal_groups_.end()) group = it->second;
  }
  std::string name = fresh_local_name(used_names_, "__zorv_lexer_atom");
  new_rules_.push_back(NamedRule{name, atom, true, false});
  atom_groups_[name] = group;
  atom_cache_.emplace(atom, name);
  return GrammarExpr::ref(name);
}

Result<GrammarExpr> DefaultPartitionAtomPromoter::rewrite_expr(const GrammarExpr& expr) {
  return rewrite_at(expr, 0);
}

Result<GrammarExpr> DefaultPartitionAtomPromoter::rewrite_at(const GrammarExpr& expr, size_t depth) {
  if (depth > kMaxRewriteDepth) return std::unexpected(Error::grammar_parse(rewrite_depth_message()));
  switch (expr.kind()) {
    case GrammarExprKind::Ref:
    case GrammarExprKind::Epsilon:
    case GrammarExprKind::SpecialToken:
      return expr;
    case GrammarExprKind::Literal:
    case GrammarExprKind::CharClass:
    case GrammarExprKind::Regex:
    case GrammarExprKind::LexerDfa:
    case GrammarExprKind::AnyByte:
      return promote_atom(expr);
    case GrammarExprKind::Exclude:
    case GrammarExprKind::Intersect:
      if (!contains_nonterminal_ref(expr)) return promote_atom(expr);
      break;
    default:
      break;
  }
  return rebuild_with(
      expr, [&](const GrammarExpr& c) { return rewrite_at(c, depth + 1); }, NfaFlags::ClearAll);
}

Result<void> merge_scope_lexer_config(
    const ScopeLexerInputs& in, std::unordered_set<std::string>& used_group_names,
    std::map<std::string, std::string>& terminal_groups,
    std::vector<std::pair<std::vector<uint8_t>, std::string>>& literal_group_assignments) {
  std::set<std::string> local;
  for (const auto& [t, g] : in.ng.lexer_partitions) local.insert(g);
  for (const auto& [l, g] : in.ng.literal_lexer_partitions) local.insert(g);
  if (in.scope.default_lexer_partition) local.insert(*in.scope.default_lexer_partition);
  for (const auto& [a, g] : in.atom_groups) local.insert(g);

  std::map<std::string, std::string> group_map;
  for (const std::string& g : local) {
    std::string base =
        in.is_root ? g : fmt::format("__zorv_subgrammar_{}_lexer_{}", in.scope_index, g);
    group_map[g] = fresh_local_name(used_group_names, base);
  }
  auto global_group = [&](const std::string& g) -> const std::string& {
    auto it = group_map.find(g);
    ZORVANE_ASSERT(it != group_map.end(), "scope-local partition must be allocated");
    return it->second;
  };

  for (const std::string& t : in.terminals) {
    const std::string* g = nullptr;
    if (auto it = in.ng.lexer_partitions.find(t); it != in.ng.lexer_partitions.end()) {
      g = &it->second;
    } else if (auto jt = in.atom_groups.find(t); jt != in.atom_groups.end()) {
      g = &jt->second;
    } else if (in.scope.default_lexer_partition) {
      g = &*in.scope.default_lexer_partition;
    }
    if (!g) continue;
    auto rt = in.rename.find(t);
    ZORVANE_ASSERT(rt != in.rename.end(), "local emitting terminal must be mapped");
    terminal_groups[rt->second] = global_group(*g);
  }

  for (const auto& [t, g] : in.ng.lexer_partitions) {
    auto it = in.kinds.find(t);
    if (it == in.kinds.end() || it->second != ScopedSymbolKind::EmittingTerminal) {
      return std::unexpected(Error::grammar_parse(fmt::format(
          "lexer group in {} references non-local or non-emitting terminal '{}'", in.scope_name, t)));
    }
  }

  if (!in.scope.default_lexer_partition) {
    for (const auto& [lit, g] : in.ng.literal_lexer_partitions) {
      literal_group_assignments.emplace_back(lit, global_group(g));
    }
  }
  return {};
}

namespace {

using PartitionGraph = std::map<std::string, std::set<std::string>>;

void add_edge(PartitionGraph& g, const std::string& a, const std::string& b) {
  g[a].insert(b);
  g[b].insert(a);
}

}  // namespace

CanonicalPartitions canonicalize_flattened_lexer_partitions(
    const std::map<std::string, std::string>& terminal_groups,
    const std::vector<std::pair<std::vector<uint8_t>, std::string>>& literal_group_assignments,
    const std::map<std::string, lexer::Expr>& resolved) {
  PartitionGraph graph;
  std::unordered_map<lexer::Expr, std::string> by_expr;
  for (const auto& [t, g] : terminal_groups) {
    graph[g];
    auto it = resolved.find(t);
    if (it == resolved.end()) continue;
    auto [slot, fresh] = by_expr.try_emplace(it->second, g);
    if (!fresh) {
      std::string prev = slot->second;
      slot->second = g;
      add_edge(graph, prev, g);
    }
  }
  std::map<std::vector<uint8_t>, std::string> by_literal;
  for (const auto& [lit, g] : literal_group_assignments) {
    graph[g];
    auto [slot, fresh] = by_literal.try_emplace(lit, g);
    if (!fresh) {
      std::string prev = slot->second;
      slot->second = g;
      add_edge(graph, prev, g);
    }
  }

  std::map<std::string, std::string> canonical;
  std::set<std::string> visited;
  for (const auto& [start, unused] : graph) {
    if (visited.contains(start)) continue;
    std::vector<std::string> stack{start};
    std::vector<std::string> component;
    while (!stack.empty()) {
      std::string x = std::move(stack.back());
      stack.pop_back();
      if (!visited.insert(x).second) continue;
      component.push_back(x);
      for (const auto& n : graph[x]) stack.push_back(n);
    }
    ZORVANE_ASSERT(!component.empty(), "partition component must be non-empty");
    std::sort(component.begin(), component.end());
    for (const auto& m : component) canonical[m] = component.front();
  }

  CanonicalPartitions out;
  for (const auto& [t, g] : terminal_groups) out.lexer_partitions[t] = canonical[g];
  for (const auto& [lit, g] : literal_group_assignments) {
    out.literal_lexer_partitions[lit] = canonical[g];
  }
  return out;
}

}  // namespace zorvane::grammar::zorv
