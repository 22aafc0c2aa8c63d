#include "zorvane/runtime/commit/special_tokens.hpp"

#include <chrono>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/runtime/commit/disallowed_terminals.hpp"
#include "zorvane/runtime/commit/end_state_admission.hpp"
#include "zorvane/runtime/commit/parser_advance.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::runtime::commit {

bool token_has_special_road(const Constraint& constraint, uint32_t token) {
  for (const SpecialTokenTerminal& p : constraint.special_token_terminals) {
    if (p.token_id != token) continue;
    bool late = false;
    for (const LateGrammarSlot& slot : constraint.late_grammar_slots) late = late || slot.terminal_id == p.terminal_id;
    if (!late) return true;
  }
  return false;
}

namespace {

using Clock = std::chrono::steady_clock;

// The special-token loop; `prof` is null on the plain road.
std::optional<ParserGss> special_loop(const Constraint& constraint, const ParserStateMap& map, uint32_t token,
                                      SpecialTokenAdvanceProfile* prof, std::vector<PerAdvanceEntry>* recorder) {
  std::optional<ParserGss> result;
  for (const auto& [state, gss] : map) {
    if (!is_reset_tokenizer_state(constraint, state)) continue;
    for (const SpecialTokenTerminal& p : constraint.special_token_terminals) {
      if (p.token_id != token) continue;
      const uint32_t m = p.terminal_id;
      auto rule = [&](const glr::TerminalsDisallowed& a) {
        return prune_single_initial_state_for_terminal(a, state, m, std::nullopt);
      };
      auto t = Clock::now();
      ParserGss pruned = gss.all_accs_satisfy([&](const glr::TerminalsDisallowed& a) { return rule(a).has_value(); })
                             ? gss.apply<glr::TerminalsDisallowed>([](const glr::TerminalsDisallowed&) {
                                 return glr::TerminalsDisallowed();
                               })
                             : gss.apply_and_prune_no_promote(rule);
      if (prof) prof->prune_ns += util::ns_since(t);
      if (pruned.is_empty()) continue;
      t = Clock::now();
      // The pre-check is the retained table's (RowPresenceExact only);
      // template parsers advance directly.
      const bool refused = !constraint.template_parser &&
                           retained_lr_table(constraint).admission_policy == glr::AdmissionPolicy::RowPresenceExact &&
                           !parser_may_advance_on(constraint, pruned, m);
      if (prof) prof->admission_ns += util::ns_since(t);
      if (refused) continue;
      ParserGss r;
      if (prof) {
        t = Clock::now();
        auto [g, p] = advance_parser_stacks_profiled(constraint, pruned, m);
        prof->advance_ns += util::ns_since(t);
        r = std::move(g);
        if (r.is_empty()) continue;
        if (recorder != nullptr) {
          prof->record_ns += record_per_advance_entry(*recorder, state, m, pruned, r, 0, 0, 0, {}, 0, p);
        }
        prof->advances.push_back(p);
      } else {
        r = advance_parser_stacks(constraint, pruned, m);
      }
      if (r.is_empty()) continue;
      if (!result || result->is_empty()) {
        result = std::move(r);
      } else {
        result = ParserGss(glr::merge_upper<glr::TerminalsDisallowed>(result->root(), r.root()));
      }
    }
  }
  return result;
}

}  // namespace

std::optional<ParserGss> advance_special_token_paths(const Constraint& constraint,
                                                     const ParserStateMap& map, uint32_t token) {
  return special_loop(constraint, map, token, nullptr, nullptr);
}

SpecialTokenAdvanceProfile advance_special_token_paths_profiled(const Constraint& constraint,
                                                                const ParserStateMap& map, uint32_t token,
                                                                std::vector<PerAdvanceEntry>* recorder) {
  SpecialTokenAdvanceProfile prof;
  prof.special = special_loop(constraint, map, token, &prof, recorder);
  return prof;
}

Result<void> merge_special_token_paths(const Constraint& constraint,
                                       ParserStateMap& map,
                                       std::optional<ParserGss> special) {
  if (!special || special->is_empty()) return {};
  map.merge_insert(start_tokenizer_state(constraint), std::move(*special));
  return {};
}

}  // namespace zorvane::runtime::commit
