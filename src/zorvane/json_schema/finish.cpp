#include "zorvane/json_schema/finish.hpp"

#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/grammar/rewrite/named_simplify.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/json_schema/single_byte_audit.hpp"
#include "zorvane/json_schema/terminal_expr.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void prune_generated_rules_in_place(std::vector<NamedRule>& rules, const std::string& root) {
  std::unordered_map<std::string_view, const GrammarExpr*> by_name;
  for (const auto& rule : rules) by_name[rule.name] = &rule.expr;  // later rules win
  std::unordered_set<std::string> visited;
  std::vector<std::string> worklist{root};
  std::vector<const GrammarExpr*> stack;
  while (!worklist.empty()) {
    std::string name = std::move(worklist.back());
    worklist.pop_back();
    if (!visited.insert(name).second) continue;
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;
    stack.assign(1, it->second);
    while (!stack.empty()) {
      const GrammarExpr* e = stack.back();
      stack.pop_back();
      if (const auto* ref = e->as<GrammarExpr::RefNode>()) {
        if (!visited.contains(ref->name)) worklist.push_back(ref->name);
        continue;
      }
      grammar::push_grammar_expr_children(*e, stack, /*with_nfa_symbols=*/true);
    }
  }
  std::erase_if(rules, [&](const NamedRule& rule) { return !visited.contains(rule.name); });
}

std::map<std::string, std::string> build_json_lexer_partition_classes(
    const NamedGrammar& grammar, const ResolvedTerminalExprs& resolved,
    const std::map<std::string, JsonTerminalPartitionClass>& terminal_classes,
    const std::map<std::string, JsonPatternPartitionKey>& pattern_partition_keys) {
  std::map<JsonPatternPartitionKey, std::string> families;
  for (const auto& [name, key] : pattern_partition_keys) families.emplace(key, std::string());
  size_t index = 0;
  for (auto& [key, family] : families) family = fmt::format("json_pattern_family_{}", index++);

  auto resolved_of = [&](const std::string& name) -> const lexer::Expr& {
    auto it = resolved.find(name);
    ZORVANE_ASSERT(it != resolved.end(), "resolved emitting JSON terminal expression");
    return it->second;
  };

  std::unordered_map<lexer::Expr, JsonTerminalPartitionClass, ResolvedExprHash> classes;
  std::unordered_map<lexer::Expr, std::string, ResolvedExprHash> expr_families;
  for (const auto& rule : grammar.rules) {
    if (!rule.is_terminal || rule.is_internal) continue;
    const lexer::Expr& expr = resolved_of(rule.name);
    auto cls_it = terminal_classes.find(rule.name);
    auto cls = cls_it == terminal_classes.end() ? JsonTerminalPartitionClass::Other : cls_it->second;
    auto [it, inserted] = classes.emplace(expr, cls);
    if (!inserted) it->second = merge_partition_class(it->second, cls);
    if (auto key = pattern_partition_keys.find(rule.name); key != pattern_partition_keys.end()) {
      auto fam = families.find(key->second);
      ZORVANE_ASSERT(fam != families.end(), "pattern partition key must have an assigned family");
      auto [f, fresh] = expr_families.emplace(expr, fam->second);
      if (!fresh && fam->second < f->second) f->second = fam->second;
    }
  }
  std::map<std::string, std::string> out;
  for (const auto& rule : grammar.rules) {
    if (!rule.is_terminal || rule.is_internal) continue;
    const lexer::Expr& expr = resolved_of(rule.name);
    auto cls = classes.find(expr);
    ZORVANE_ASSERT(cls != classes.end(), "resolved JSON terminal has a partition class");
    std::string partition;
    switch (cls->second) {
      case JsonTerminalPartitionClass::Other: partition = "json_other"; break;
      case JsonTerminalPartitionClass::Literal: partition = "json_literals"; break;
      case JsonTerminalPartitionClass::Pattern: {
        auto fam = expr_families.find(expr);
        partition = fam == expr_families.end() ? "json_patterns" : fam->second;
        break;
      }
    }
    out.insert_or_assign(rule.name, std::move(partition));
  }
  return out;
}

SchemaResult<JsonSchemaNamedGrammar> Lowerer::finish_with_early_rule_pruning(
    Lowerer lowerer, bool early_rule_pruning) {
  const bool profiling =
      util::switches::profile_compile() || util::switches::profile_dynamic_top();
  const auto total_start = Clock::now();

  std::string root = lowerer.fresh_rule_name("schema_root");
  lowerer.ref_rules.emplace("#", root);
  auto root_expr = lowerer.lower_schema(lowerer.document->root);
  if (!root_expr) return std::unexpected(std::move(root_expr.error()));
  lowerer.add_nonterminal_rule(root, std::move(*root_expr));
  lowerer.add_nonterminal_rule("start", r(root));
  const double root_lower_ms = util::elapsed_ms(total_start);

  if (lowerer.structural_memo_enabled && (util::switches::profile_compile() ||
                                          util::switches::profile_compile_summary())) {
    size_t entries = 0;
    for (const auto& [h, list] : lowerer.structural_memo) entries += list.size();
    util::ProfileLine("json_schema_structural_memo")
        .kv("hits", lowerer.memo_hits)
        .kv("misses", lowerer.memo_misses)
        .kv("entries", entries)
        .emit();
  }
  const auto simplify_start = Clock::now();

  NamedGrammar grammar;
  grammar.rules = std::move(lowerer.rules);
  grammar.start = "start";

  if (early_rule_pruning) prune_generated_rules_in_place(grammar.rules, "start");

  auto t = Clock::now();
  for (auto& rule : grammar.rules) {
    if (rule.is_terminal) rule.expr = simplify_terminal_expr(rule.expr.clone());
  }
  const double terminal_simplify_ms = util::elapsed_ms(t);

  t = Clock::now();
  grammar::named_simplify::simplify_named_grammar_expressions(grammar);
  const double expr_simplify_ms = util::elapsed_ms(t);

  t = Clock::now();
  auto resolved = grammar::resolved_named_terminal_exprs(grammar);
  if (!resolved) return std::unexpected(SchemaImportError::plain(resolved.error().message()));
  const double resolve_terminals_ms = util::elapsed_ms(t);

  t = Clock::now();
  grammar.lexer_partitions = build_json_lexer_partition_classes(
      grammar, *resolved, lowerer.terminal_classes, lowerer.pattern_partition_keys);
  const double partition_ms = util::elapsed_ms(t);

  t = Clock::now();
  for (const auto& hazard : find_repeated_single_byte_terminal_hazards(grammar, *resolved)) {
    std::string line = repeated_single_byte_warning_line(hazard);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  const double audit_ms = util::elapsed_ms(t);

  t = Clock::now();
  grammar.set_literal_lexer_partition(grammar.emitted_anonymous_literals(), "json_literals");
  const double literals_ms = util::elapsed_ms(t);

  if (profiling) {
    util::ProfileLine("json_schema_lower_finish")
        .ms("root_lower_ms", root_lower_ms)
        .ms("simplify_ms", util::elapsed_ms(simplify_start))
        .ms("terminal_simplify_ms", terminal_simplify_ms)
        .ms("expr_simplify_ms", expr_simplify_ms)
        .ms("resolve_terminals_ms", resolve_terminals_ms)
        .ms("partition_ms", partition_ms)
        .ms("repeated_single_byte_terminal_audit_ms", audit_ms)
        .ms("literals_ms", literals_ms)
        .kv("rules", grammar.rules.size())
        .emit();
  }

  JsonNameProvenanceSidecar sidecar;
  if (lowerer.name_provenance) sidecar = lowerer.name_provenance->snapshot();
  if (early_rule_pruning) sidecar = sidecar.projected_to_named_grammar(grammar);
  return JsonSchemaNamedGrammar{std::move(grammar), std::move(sidecar)};
}

}  // namespace zorvane::json_schema
