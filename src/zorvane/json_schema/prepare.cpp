#include "zorvane/json_schema/prepare.hpp"

#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/grammar/rewrite/exact_subtraction_lowering.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/json_schema/config.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {

namespace {

// Unset (or not valid Unicode): on; set: on only for 1/on/yes/true.
bool reuse_imported_partitions() {
  return util::switches::json_schema_reuse_imported_partitions();
}

JsonTerminalPartitionClass incoming_class(const std::string& partition) {
  if (partition == "json_literals") return JsonTerminalPartitionClass::Literal;
  if (partition == "json_patterns" ||
      (partition.size() >= 13 && partition.starts_with("json_pattern_"))) {
    return JsonTerminalPartitionClass::Pattern;
  }
  return JsonTerminalPartitionClass::Other;
}

Result<bool> singletons() {
  auto s = json_pattern_singletons_enabled();
  if (!s) return std::unexpected(Error::grammar_parse(s.error()));
  return *s;
}

}  // namespace

Result<ResolvedTerminalExprs> finalize_lexer_partitions_with_options(
    grammar::NamedGrammar& grammar, bool pattern_singletons) {
  std::map<std::string, std::string> imported = std::move(grammar.lexer_partitions);
  grammar.lexer_partitions.clear();
  auto resolved = grammar::resolved_named_terminal_exprs(grammar);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  auto resolved_of = [&](const std::string& name) -> const lexer::Expr& {
    auto it = resolved->find(name);
    ZORVANE_ASSERT(it != resolved->end(), "resolved emitting JSON terminal expression");
    return it->second;
  };
  auto emitting = [](const grammar::NamedRule& rule) {
    return rule.is_terminal && !rule.is_internal &&
           rule.expr.as<grammar::GrammarExpr::SpecialTokenNode>() == nullptr;
  };

  std::unordered_map<lexer::Expr, JsonTerminalPartitionClass, ResolvedExprHash> classes;
  std::unordered_map<lexer::Expr, std::string, ResolvedExprHash> families;
  for (const auto& rule : grammar.rules) {
    if (!emitting(rule)) continue;
    const lexer::Expr& expr = resolved_of(rule.name);
    auto it = imported.find(rule.name);
    auto cls = it == imported.end() ? JsonTerminalPartitionClass::Other : incoming_class(it->second);
    auto [c, fresh] = classes.emplace(expr, cls);
    if (!fresh) c->second = merge_partition_class(c->second, cls);
    if (it != imported.end() && it->second.size() >= 20 &&
        it->second.starts_with("json_pattern_family_")) {
      auto [f, added] = families.emplace(expr, it->second);
      if (!added && it->second < f->second) f->second = it->second;
    }
  }
  grammar.default_lexer_partition.reset();
  std::unordered_map<lexer::Expr, std::string, ResolvedExprHash> singleton_names;
  for (const auto& rule : grammar.rules) {
    if (!emitting(rule)) continue;
    const lexer::Expr& expr = resolved_of(rule.name);
    auto c = classes.find(expr);
    ZORVANE_ASSERT(c != classes.end(), "no entry found for key");
    std::string partition;
    switch (c->second) {
      case JsonTerminalPartitionClass::Other: partition = "json_other"; break;
      case JsonTerminalPartitionClass::Literal: partition = "json_literals"; break;
      case JsonTerminalPartitionClass::Pattern:
        if (!pattern_singletons) {
          partition = "json_patterns";
        } else if (auto f = families.find(expr); f != families.end()) {
          partition = f->second;
        } else {
          auto [s, added] = singleton_names.emplace(expr, fmt::format("json_pattern_{}", rule.name));
          partition = s->second;
        }
        break;
    }
    grammar.lexer_partitions.insert_or_assign(rule.name, std::move(partition));
  }
  grammar.set_literal_lexer_partition(grammar.emitted_anonymous_literals(), "json_literals");
  return std::move(*resolved);
}

Result<ResolvedTerminalExprs> prepare_named_grammar_impl(grammar::NamedGrammar& grammar) {
  const bool profiling = util::switches::profile_compile() ||
                         util::switches::profile_compile_summary();
  const auto start = std::chrono::steady_clock::now();
  double exact_ms = 0.0;
  if (lower_exact_subtractions_enabled()) {
    auto t = std::chrono::steady_clock::now();
    auto lowered = grammar::exact_subtraction_lowering::lower_exact_subtractions(grammar);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    exact_ms = util::elapsed_ms(t);
  }
  auto s = singletons();
  if (!s) return std::unexpected(std::move(s.error()));
  auto t = std::chrono::steady_clock::now();
  auto resolved = finalize_lexer_partitions_with_options(grammar, *s);
  if (!resolved) return resolved;
  const double finalize_ms = util::elapsed_ms(t);
  if (profiling) {
    util::ProfileLine("json_schema_prepare_named")
        .ms("simplify_ms", 0.0)
        .ms("exact_subtractions_ms", exact_ms)
        .ms("promote_literals_ms", 0.0)
        .ms("finalize_partitions_ms", finalize_ms)
        .ms("total_ms", util::elapsed_ms(start))
        .emit();
  }
  return resolved;
}

Result<void> prepare_named_grammar(grammar::NamedGrammar& grammar) {
  const bool reuse = reuse_imported_partitions();
  const bool exact = lower_exact_subtractions_enabled();
  if (exact) {
    auto lowered = grammar::exact_subtraction_lowering::lower_exact_subtractions(grammar);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
  }
  auto s = singletons();
  if (!s) return std::unexpected(std::move(s.error()));
  bool names_patterns = false;
  for (const auto& [name, partition] : grammar.lexer_partitions) {
    names_patterns = names_patterns || partition == "json_patterns";
  }
  if (reuse && !exact && *s && !grammar.lexer_partitions.empty() && !names_patterns) {
    grammar.literal_lexer_partitions.clear();
    grammar.set_literal_lexer_partition(grammar.emitted_anonymous_literals(), "json_literals");
    return {};
  }
  auto resolved = prepare_named_grammar_impl(grammar);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return {};
}

Result<void> prepare_named_grammar_for_dump(grammar::NamedGrammar& grammar) {
  auto s = singletons();
  if (!s) return std::unexpected(std::move(s.error()));
  auto resolved = finalize_lexer_partitions_with_options(grammar, *s);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return {};
}

Result<ResolvedTerminalExprs> prepare_named_grammar_for_lowering(grammar::NamedGrammar& grammar) {
  return prepare_named_grammar_impl(grammar);
}

}  // namespace zorvane::json_schema
