#include "zorvane/runtime/commit/parser_advance.hpp"

#include <algorithm>
#include <chrono>

#include "zorvane/glr/parser/advance.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/runtime/commit/end_state_admission.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/commit/template_route.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::runtime::commit {

namespace {

// A complete template parser has a program for every terminal.
ParserGss template_result(std::optional<ParserGss> advanced) {
  if (!advanced) invariant::fail_internal_invariant("complete template program must contain this terminal");
  return std::move(*advanced);
}

void count_template_advance(const parser_backend::TemplateParser& parser) {
  if (parser.profile) parser.advances.fetch_add(1, std::memory_order_relaxed);
}

// Template parsers are asked directly: no pre-check.
bool precheck_refuses(const Constraint& constraint, const ParserGss& gss, uint32_t terminal) {
  if (constraint.template_parser) return false;
  const glr::GLRTable& table = retained_lr_table(constraint);
  return table.admission_policy == glr::AdmissionPolicy::RowPresenceExact &&
         !parser_may_advance_on(constraint, gss, terminal);
}

}  // namespace

ParserGss advance_parser_stacks(const Constraint& constraint, const ParserGss& gss, uint32_t terminal) {
  if (const auto* parser = constraint.template_parser.get()) {
    count_template_advance(*parser);
    return template_result(template_advance::advance_stacks_template_dfa(constraint, gss, terminal));
  }
  const glr::GLRTable& table = retained_lr_table(constraint);
  if (!table.control_terminals.empty()) return glr::advance_control_closed_stacks(table, gss, terminal);
  return glr::advance_stacks(table, gss, terminal);
}

ParserGss advance_parser_stacks_owned(const Constraint& constraint, ParserGss gss, uint32_t terminal) {
  if (const auto* parser = constraint.template_parser.get()) {
    count_template_advance(*parser);
    return template_result(template_advance::advance_stacks_template_dfa_owned(constraint, std::move(gss), terminal));
  }
  const glr::GLRTable& table = retained_lr_table(constraint);
  if (!table.control_terminals.empty()) {
    return glr::advance_control_closed_stacks_owned(table, std::move(gss), terminal);
  }
  return glr::advance_stacks_owned(table, std::move(gss), terminal);
}

std::pair<ParserGss, glr::AdvanceProfile> advance_parser_stacks_profiled(const Constraint& constraint,
                                                                         const ParserGss& gss,
                                                                         uint32_t terminal) {
  // The template road reports an empty profile.
  if (constraint.template_parser) return {advance_parser_stacks(constraint, gss, terminal), glr::AdvanceProfile{}};
  const glr::GLRTable& table = retained_lr_table(constraint);
  if (!table.control_terminals.empty()) {
    // The driver's profiled twin does not close over control terminals;
    // the plain closed advance keeps the result exact.
    const auto t = std::chrono::steady_clock::now();
    ParserGss out = glr::advance_control_closed_stacks(table, gss, terminal);
    glr::AdvanceProfile p;
    p.total_ns = util::ns_since(t);
    return {std::move(out), p};
  }
  return glr::advance_stacks_profiled(table, gss, terminal);
}

std::optional<ParserGss> advance_parser_stacks_if_possible(const Constraint& constraint,
                                                           const ParserGss& gss, uint32_t terminal) {
  if (precheck_refuses(constraint, gss, terminal)) return std::nullopt;
  ParserGss out = advance_parser_stacks(constraint, gss, terminal);
  if (out.is_empty()) return std::nullopt;
  return out;
}

ProfiledAdvance advance_parser_stacks_profiled_if_possible(const Constraint& constraint,
                                                           const ParserGss& gss, uint32_t terminal) {
  ProfiledAdvance out;
  auto t = std::chrono::steady_clock::now();
  const bool refused = precheck_refuses(constraint, gss, terminal);
  out.may_check_ns = util::ns_since(t);
  if (refused) return out;
  t = std::chrono::steady_clock::now();
  auto [g, p] = advance_parser_stacks_profiled(constraint, gss, terminal);
  out.core_ns = util::ns_since(t);
  out.gss = std::move(g);
  out.profile = p;
  return out;
}

std::optional<ParserGss> advance_parser_stacks_table_exact(const Constraint& constraint,
                                                           const ParserGss& gss, uint32_t terminal) {
  if (constraint.template_parser) return advance_parser_stacks_if_possible(constraint, gss, terminal);
  ParserGss out = advance_parser_stacks(constraint, gss, terminal);
  if (out.is_empty()) return std::nullopt;
  return out;
}

void merge_parser_state(std::map<uint32_t, ParserGss>& map, uint32_t key, ParserGss gss) {
  auto [it, inserted] = map.try_emplace(key, gss);
  if (inserted) return;
  if (it->second.is_empty()) {
    it->second = std::move(gss);
  } else if (!gss.is_empty()) {
    it->second = ParserGss(glr::merge_upper<glr::TerminalsDisallowed>(it->second.root(), gss.root()));
  }
}

std::vector<std::pair<uint32_t, std::vector<std::vector<uint32_t>>>> final_stacks(
    const ParserStateMap& map) {
  std::map<uint32_t, std::vector<std::vector<uint32_t>>> by_state;
  for (const auto& [key, gss] : map) {
    auto stacks = gss.to_stacks(4096);
    if (!stacks) invariant::fail_internal_invariant("stack enumeration exceeded explicit limit");
    auto& list = by_state[key];
    for (auto& [s, acc] : *stacks) list.push_back(std::move(s));
  }
  std::vector<std::pair<uint32_t, std::vector<std::vector<uint32_t>>>> out;
  for (auto& [key, list] : by_state) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    out.emplace_back(key, std::move(list));
  }
  return out;
}

void maybe_normalize_lookahead_invariant_reductions(const Constraint& constraint, ParserStateMap& map) {
  (void)map;
  if (constraint.template_parser || !constraint.static_dynamic_overlay) return;
  // Composed constraints come with composition; none reaches here yet.
}

}  // namespace zorvane::runtime::commit
