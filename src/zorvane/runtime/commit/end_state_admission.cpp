#include "zorvane/runtime/commit/end_state_admission.hpp"

#include "zorvane/glr/parser/admission.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/runtime/commit/disallowed_terminals.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"

namespace zorvane::runtime::commit {

namespace {

bool intersects(const lexer::BitSet& a, const lexer::BitSet& b) { return !a.is_disjoint(b); }

bool prefilter_applies(const glr::GLRTable& table) {
  return table.admission_policy == glr::AdmissionPolicy::ExactSimulation &&
         table.control_terminals.empty() && table.unconditional_advance.size() == table.num_states &&
         table.advance.size() == table.num_states;
}

std::vector<uint32_t> top_states(const ParserGss& gss) {
  return glr::upper_children_keys<glr::TerminalsDisallowed>(*gss.root());
}

// The number of terminal bits of a batch: the table's terminal count.
uint64_t batch_terminal_count(const Constraint& constraint) {
  if (constraint.template_parser) return constraint.template_parser->terminal_count;
  return retained_lr_table(constraint).num_terminals;
}

const parser_backend::TemplateParser* template_parser_of(const Constraint& constraint) {
  return constraint.template_parser.get();
}

}  // namespace

bool parser_may_advance_on(const Constraint& constraint, const ParserGss& gss, uint32_t terminal) {
  if (const auto* parser = template_parser_of(constraint)) return parser->admits_control_closed(gss, terminal);
  const glr::GLRTable& table = retained_lr_table(constraint);
  if (!table.control_terminals.empty()) return glr::stack_may_advance_on_control_closed(table, gss, terminal);
  return glr::stack_may_advance_on(table, gss, terminal);
}

bool parser_may_finish(const Constraint& constraint, const ParserGss& gss) {
  if (gss.is_empty()) return false;
  if (const auto* parser = template_parser_of(constraint)) return parser->finished(gss);
  const glr::GLRTable& table = retained_lr_table(constraint);
  if (!table.control_terminals.empty()) return glr::stacks_finished_control_closed(table, gss);
  return glr::stacks_finished(table, gss);
}

TriState exact_simulation_prefilter_may_advance_on_any(const Constraint& constraint,
                                                       const ParserGss& gss,
                                                       const lexer::BitSet& terminals) {
  if (template_parser_of(constraint)) return TriState::kUndecided;
  const glr::GLRTable& table = retained_lr_table(constraint);
  if (!prefilter_applies(table)) return TriState::kUndecided;
  const std::vector<uint32_t> tops = top_states(gss);
  if (tops.empty()) return TriState::kNo;
  bool any_maybe = false;
  for (uint32_t q : tops) {
    if (q >= table.advance.size() || q >= table.unconditional_advance.size()) return TriState::kUndecided;
    if (intersects(table.unconditional_advance[q], terminals)) return TriState::kYes;
    any_maybe = any_maybe || intersects(table.advance[q], terminals);
  }
  if (!any_maybe) return TriState::kNo;
  return glr::stack_may_advance_on_any(table, gss, terminals) ? TriState::kYes : TriState::kNo;
}

bool parser_may_advance_on_any(const Constraint& constraint, const ParserGss& gss,
                               const lexer::BitSet& terminals) {
  if (const auto* parser = template_parser_of(constraint)) return parser->admits_any(gss, terminals);
  switch (exact_simulation_prefilter_may_advance_on_any(constraint, gss, terminals)) {
    case TriState::kYes: return true;
    case TriState::kNo: return false;
    case TriState::kUndecided: break;
  }
  const glr::GLRTable& table = retained_lr_table(constraint);
  if (!table.control_terminals.empty()) {
    return glr::stack_may_advance_on_any_control_closed(table, gss, terminals);
  }
  return glr::stack_may_advance_on_any(table, gss, terminals);
}

lexer::BitSet exact_simulation_prefiltered_admitted_terminals(const Constraint& constraint,
                                                              const ParserGss& gss,
                                                              const lexer::BitSet& candidates) {
  if (const auto* parser = template_parser_of(constraint)) return parser->admitted(gss, candidates);
  const glr::GLRTable& table = retained_lr_table(constraint);
  if (!prefilter_applies(table)) return glr::stack_admissible_terminals(table, gss, candidates);
  lexer::BitSet sure(candidates.len());
  lexer::BitSet maybe(candidates.len());
  for (uint32_t q : top_states(gss)) {
    if (q >= table.advance.size() || q >= table.unconditional_advance.size()) {
      return glr::stack_admissible_terminals(table, gss, candidates);
    }
    sure.union_with(table.unconditional_advance[q].intersection(candidates));
    maybe.union_with(table.advance[q].intersection(candidates));
  }
  // Intersections keep the receiver's length; clip back to the candidates.
  sure.intersect_with(candidates);
  maybe.intersect_with(candidates);
  maybe = maybe.difference(sure);
  if (maybe.is_empty()) return sure;
  return sure.union_(glr::stack_admissible_terminals(table, gss, maybe));
}

lexer::BitSet exact_admitted_terminals_for_candidates(const Constraint& constraint,
                                                      const ParserGss& gss,
                                                      const lexer::BitSet& candidates) {
  return exact_simulation_prefiltered_admitted_terminals(constraint, gss, candidates);
}

bool end_state_may_advance(const Constraint& constraint, const ParserGss& gss, uint32_t state) {
  if (is_reset_tokenizer_state(constraint, state)) return true;
  const lexer::BitSet& f = future_terminals(constraint, state);
  return parser_may_advance_on_any(constraint, gss, f) || runtime_future_contains_ignore(constraint, f);
}

namespace {

// The union of the future terminals of the non-reset end states, when there
// are at least two of them.
std::optional<lexer::BitSet> batch_union(const Constraint& constraint,
                                         std::span<const uint32_t> states) {
  lexer::BitSet u(batch_terminal_count(constraint));
  size_t count = 0;
  for (uint32_t s : states) {
    if (is_reset_tokenizer_state(constraint, s)) continue;
    u.union_with(future_terminals(constraint, s));
    ++count;
  }
  if (count < 2) return std::nullopt;
  return u;
}

}  // namespace

std::optional<lexer::BitSet> batched_end_state_admitted_terminals(
    const Constraint& constraint, const ParserGss& gss, std::span<const uint32_t> states) {
  // Template parsers answer per end state.
  if (template_parser_of(constraint)) return std::nullopt;
  std::optional<lexer::BitSet> u = batch_union(constraint, states);
  if (!u) return std::nullopt;
  return exact_simulation_prefiltered_admitted_terminals(constraint, gss, *u);
}

bool end_state_may_advance_with_batch(const Constraint& constraint, const ParserGss& gss,
                                      uint32_t state, const std::optional<lexer::BitSet>& batch) {
  if (is_reset_tokenizer_state(constraint, state)) return true;
  if (!batch) return end_state_may_advance(constraint, gss, state);
  const lexer::BitSet& f = future_terminals(constraint, state);
  return intersects(*batch, f) || runtime_future_contains_ignore(constraint, f);
}

size_t admission_cache_entry_index(std::vector<ParserAdmissionCacheEntry>& cache,
                                   const ParserGss& gss, size_t terminal_bits) {
  for (size_t i = 0; i < cache.size(); ++i) {
    if (cache[i].key.root() == gss.root()) return i;
  }
  if (cache.size() >= CommitBuffers::kAdmissionCacheEntries) cache.erase(cache.begin());
  cache.push_back(ParserAdmissionCacheEntry{{}, gss, lexer::BitSet(terminal_bits), lexer::BitSet(terminal_bits)});
  return cache.size() - 1;
}

std::optional<size_t> cached_batched_end_state_admission(const Constraint& constraint,
                                                         const ParserGss& gss,
                                                         std::span<const uint32_t> states,
                                                         CommitBuffers& buffers) {
  if (template_parser_of(constraint)) return std::nullopt;
  std::optional<lexer::BitSet> u = batch_union(constraint, states);
  if (!u) return std::nullopt;
  auto& cache = buffers.admission_cache();
  const size_t i = admission_cache_entry_index(cache, gss, u->len());
  ParserAdmissionCacheEntry& e = cache[i];
  lexer::BitSet missing = u->difference(e.decided);
  if (!missing.is_empty()) {
    lexer::BitSet admitted = exact_admitted_terminals_for_candidates(constraint, gss, missing);
    e.decided.union_with(missing);
    e.admitted.union_with(admitted);
  }
  return i;
}

bool end_state_may_advance_from_cache_entry(const Constraint& constraint, uint32_t state,
                                            const ParserAdmissionCacheEntry& entry) {
  if (is_reset_tokenizer_state(constraint, state)) return true;
  const lexer::BitSet& f = future_terminals(constraint, state);
  return intersects(entry.admitted, f) || runtime_future_contains_ignore(constraint, f);
}

bool cached_single_end_state_may_advance(const Constraint& constraint, const ParserGss& gss,
                                         uint32_t state, CommitBuffers& buffers) {
  if (is_reset_tokenizer_state(constraint, state)) return true;
  const lexer::BitSet& f = future_terminals(constraint, state);
  auto& cache = buffers.admission_cache();
  const size_t i = admission_cache_entry_index(cache, gss, f.len());
  ParserAdmissionCacheEntry& e = cache[i];
  if (f.is_subset(e.decided)) {
    return intersects(e.admitted, f) || runtime_future_contains_ignore(constraint, f);
  }
  for (const auto& [set, answer] : e.memo) {
    if (set == f) return answer;
  }
  const bool a = parser_may_advance_on_any(constraint, gss, f) || runtime_future_contains_ignore(constraint, f);
  if (e.memo.size() >= CommitBuffers::kAdmissionMemoItems) e.memo.erase(e.memo.begin());
  e.memo.emplace_back(f, a);
  return a;
}

}  // namespace zorvane::runtime::commit
