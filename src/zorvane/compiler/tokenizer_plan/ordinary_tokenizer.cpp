#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"

#include <chrono>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <set>

#include "zorvane/compiler/tokenizer_plan/expr_factoring.hpp"
#include "zorvane/compiler/tokenizer_plan/partitioned_build_driver.hpp"
#include "zorvane/compiler/tokenizer_plan/shared_factoring.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler {

using grammar::GrammarDef;
using grammar::Terminal;
using lexer::Expr;
using Clock = std::chrono::steady_clock;

Expr terminal_expr(const Terminal& terminal) {
  switch (terminal.kind()) {
    case grammar::TerminalKind::Literal:
      return Expr::u8seq(terminal.as<Terminal::Literal>()->bytes);
    case grammar::TerminalKind::Pattern: {
      const auto* p = terminal.as<Terminal::Pattern>();
      return lexer::parse_regex(p->pattern, p->utf8);
    }
    case grammar::TerminalKind::Expr:
      return terminal.as<Terminal::Expr>()->expr.clone();
    case grammar::TerminalKind::SpecialToken:
      break;
  }
  return Expr::choice({});
}

ResidualIsolationClasses lexer_residual_isolation_classes(const GrammarDef& grammar) {
  ResidualIsolationClasses out(grammar.terminals.size());
  for (const auto& [id, cls] : grammar.residual_isolation_classes) {
    if (id < out.size()) out[id] = cls;
  }
  return out;
}

std::vector<uint32_t> lexer_partition_ids_with_residual_classes(
    const GrammarDef& grammar, bool singletons, const ResidualIsolationClasses& residual_classes) {
  const size_t n = grammar.terminals.size();
  ZORVANE_ASSERT(residual_classes.size() == n,
                 "one residual-isolation entry is required per terminal");
  std::map<std::string, uint32_t> ids;
  std::vector<uint32_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string key;
    if (singletons) {
      key = fmt::format("terminal:{}", i);
    } else if (residual_classes[i]) {
      key = fmt::format("residual-isolation:{}", *residual_classes[i]);
    } else if (auto it = grammar.lexer_partitions.find(static_cast<uint32_t>(i));
               it != grammar.lexer_partitions.end()) {
      key = fmt::format("named:{}", it->second);
    } else {
      key = "default";
    }
    auto [it, inserted] = ids.try_emplace(std::move(key), static_cast<uint32_t>(ids.size()));
    out.push_back(it->second);
  }
  return out;
}

bool lexer_adaptive_enabled() {
  if (util::switches::lexer_adaptive()) {
    return util::switches::lexer_adaptive_on();
  }
  return util::switches::adaptive_lexer_max_depth();
}

bool lexer_singletons_enabled() {
  try {
    return util::switches::lexer_singletons_flag();
  } catch (const util::EnvFlagError& e) {
    invariant::fail_internal_invariant(e.what());
  }
}

std::vector<std::string> terminal_labels(const GrammarDef& grammar) {
  std::vector<std::string> out;
  out.reserve(grammar.terminals.size());
  for (size_t i = 0; i < grammar.terminals.size(); ++i) {
    out.push_back(grammar.terminal_display_name(static_cast<uint32_t>(i)));
  }
  return out;
}

lexer::Tokenizer build_ordinary_compile_tokenizer(const GrammarDef& grammar,
                                                  AdaptiveOverride adaptive) {
  if (adaptive == AdaptiveOverride::Unspecified) return build_tokenizer(grammar);
  std::vector<Expr> exprs;
  exprs.reserve(grammar.terminals.size());
  for (const Terminal& t : grammar.terminals) exprs.push_back(factor_regex_expr(terminal_expr(t)));
  const std::vector<std::string> labels = terminal_labels(grammar);
  const ResidualIsolationClasses classes = lexer_residual_isolation_classes(grammar);
  const std::vector<uint32_t> partitions =
      lexer_partition_ids_with_residual_classes(grammar, false, classes);
  return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
      exprs, std::span<const std::string>(labels), partitions, &classes, adaptive, false, true);
}

lexer::Tokenizer build_tokenizer(const GrammarDef& grammar) {
  const bool timing = util::switches::profile_tokenizer_timing();
  const bool detail = util::switches::profile_tokenizer_detail() ||
                      util::switches::profile_tokenizer_trace();
  const auto start = Clock::now();
  const std::vector<Expr> exprs = prepare_factored_terminal_expressions(grammar);
  if (timing) {
    util::ProfileLine("tokenizer")
        .kv("factor_terminals terminals", exprs.size())
        .ms("elapsed_ms", util::elapsed_ms(start))
        .emit();
  }
  const std::vector<std::string> labels = terminal_labels(grammar);
  const size_t n = grammar.terminals.size();
  if (detail) util::ProfileLine("tokenizer").kv("terminals", n).emit();
  const bool singletons = lexer_singletons_enabled();
  const ResidualIsolationClasses classes = lexer_residual_isolation_classes(grammar);
  const std::vector<uint32_t> partitions =
      lexer_partition_ids_with_residual_classes(grammar, singletons, classes);
  if (detail) {
    std::map<uint32_t, std::vector<size_t>> members;
    for (size_t i = 0; i < n; ++i) members[partitions[i]].push_back(i);
    for (const auto& [pid, ids] : members) {
      std::set<std::string> names;
      std::string label_list;
      for (size_t i : ids) {
        auto it = grammar.lexer_partitions.find(static_cast<uint32_t>(i));
        names.insert(it == grammar.lexer_partitions.end() ? "<default>" : it->second);
        if (!label_list.empty()) label_list += ", ";
        label_list += fmt::format("{}:{}", i, labels[i]);
      }
      std::string name_text;
      for (const auto& name : names) {
        if (!name_text.empty()) name_text += ", ";
        name_text += error::debug_quote(name);
      }
      util::ProfileLine("tokenizer")
          .kv("lexer_partition id", pid)
          .kv("names", "{" + name_text + "}")
          .kv("terminals", ids.size())
          .kv("labels", "[" + label_list + "]")
          .emit();
    }
  }
  const ResidualIsolationClasses driver_classes = lexer_residual_isolation_classes(grammar);
  return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
      exprs, std::span<const std::string>(labels), partitions, &driver_classes,
      AdaptiveOverride::Unspecified, false, true);
}

lexer::Tokenizer build_tokenizer_from_exprs(std::span<const Expr> exprs,
                                            std::optional<std::span<const std::string>> labels) {
  const bool detail = util::switches::profile_tokenizer_detail();
  const auto start = Clock::now();
  if (detail) {
    // The line ends with a space before the newline.
    std::fputs(fmt::format("[zorvane/profile][tokenizer] combined_build_start terminals={} "
                           "labels={} \n",
                           exprs.size(), labels ? labels->size() : 0)
                   .c_str(),
               stderr);
  }
  lexer::Regex regex = labels ? lexer::build_regex_with_profile_labels(exprs, *labels)
                              : lexer::build_regex_monolithic(exprs);
  if (detail) {
    util::ProfileLine("tokenizer")
        .kv("combined_build_done terminals", exprs.size())
        .ms("elapsed_ms", util::elapsed_ms(start))
        .kv("final_states", regex.dfa().num_states())
        .kv("final_transitions", regex.num_transitions())
        .emit();
  }
  return std::move(regex).into_tokenizer(
      static_cast<uint32_t>(exprs.size()),
      std::make_shared<const std::vector<Expr>>(exprs.begin(), exprs.end()));
}

}  // namespace zorvane::compiler
