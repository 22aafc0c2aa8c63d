#include "zorvane/parser_dwa/templates/characterize/characterize.hpp"

#include <fmt/format.h>

#include "zorvane/parser_dwa/templates/characterize/relation_search.hpp"

namespace zorvane::parser_dwa::templates::characterize {

using detail::Config;
using detail::VisitedSet;
using detail::Worklist;

CharacterizationIndex build_characterization_index_for_terminal_count(const glr::GLRTable& table,
                                                                      uint32_t terminal_count) {
  CharacterizationIndex index;
  index.action_states.resize(terminal_count);
  index.forwarded_only_states.resize(terminal_count);
  for (size_t s = 0; s < table.action.size(); ++s) {
    table.action[s].for_each([&](uint32_t t, const glr::Action&) {
      if (t < terminal_count) index.action_states[t].push_back(static_cast<uint32_t>(s));
    });
  }
  for (const auto& [s, t] : table.forwarded_shifts) {
    if (s >= table.num_states) continue;
    if (s < table.action.size() && table.action[s].get(t) != nullptr) continue;
    if (t < terminal_count) index.forwarded_only_states[t].push_back(s);
  }
  for (auto& list : index.forwarded_only_states) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  index.incoming_gotos.resize(table.num_states);
  for (size_t g = 0; g < table.goto_rows.size(); ++g) {
    table.goto_rows[g].for_each([&](uint32_t nt, const glr::ShiftTarget& target) {
      if (target.target < table.num_states) {
        index.incoming_gotos[target.target].push_back({static_cast<uint32_t>(g), nt, target.replace_top});
      }
    });
  }
  return index;
}

TerminalCharacterization CharacterizationOutput::into_characterization() && {
  TerminalCharacterization c;
  c.escapes.assign(escapes.begin(), escapes.end());
  c.reduces.assign(reduces.begin(), reduces.end());
  c.nt_escapes.assign(nt_escapes.begin(), nt_escapes.end());
  c.nt_rereduces.assign(nt_rereduces.begin(), nt_rereduces.end());
  c.canonicalize();  // lists are already sorted and distinct; fills all_nts
  return c;
}

void CharacterizationOutput::merge(CharacterizationOutput&& other) {
  escapes.merge(other.escapes);
  reduces.merge(other.reduces);
  nt_escapes.merge(other.nt_escapes);
  nt_rereduces.merge(other.nt_rereduces);
}

namespace {

using SetSink = OutputSink;

const std::vector<glr::StackShiftGuard> kNoGuards;

void process_action_from_config(const glr::GLRTable& table, SetSink& sink, const Config& config,
                                const glr::Action& action, uint32_t extra_pop, VisitedSet& visited,
                                Worklist& worklist) {
  using namespace glr::action;
  switch (action.kind()) {
    case glr::ActionKind::Shift: {
      const auto& s = action.as<Shift>();
      detail::emit(config, s.replace_top ? 1 : 0, {s.target}, kNoGuards, sink);
      break;
    }
    case glr::ActionKind::StackShifts:
      for (const glr::StackShift& s : action.as<StackShifts>().shifts) {
        detail::emit(config, s.pop, s.pushes, kNoGuards, sink);
      }
      break;
    case glr::ActionKind::GuardedStackShifts:
      for (const glr::GuardedStackShift& s : action.as<GuardedStackShifts>().shifts) {
        detail::emit(config, s.pop, s.pushes, s.guards, sink);
      }
      break;
    case glr::ActionKind::Reduce: {
      const auto& r = action.as<Reduce>();
      detail::reduce(table, config, r.nonterminal, uint64_t{r.pop} + extra_pop, sink, visited, worklist);
      break;
    }
    case glr::ActionKind::Split: {
      const auto& sp = action.as<Split>();
      if (sp.shift) detail::emit(config, sp.shift->replace_top ? 1 : 0, {sp.shift->target}, kNoGuards, sink);
      for (const glr::ReduceEntry& r : sp.reduces) {
        detail::reduce(table, config, r.nonterminal, uint64_t{r.pop} + extra_pop, sink, visited, worklist);
      }
      break;
    }
    case glr::ActionKind::Accept:
      break;
    case glr::ActionKind::ReplaceShifts:
      for (uint32_t target : *action.as<ReplaceShifts>().states) {
        detail::emit(config, 1, {target}, kNoGuards, sink);
      }
      break;
    case glr::ActionKind::Skip:
      detail::emit(config, 0, {}, kNoGuards, sink);
      break;
  }
}

const glr::Action* action_of(const glr::GLRTable& table, uint32_t state, uint32_t terminal) {
  return state < table.action.size() ? table.action[state].get(terminal) : nullptr;
}

// Follows the worklist until it is empty; reductions do not consume the
// terminal, so the top state's action for it is looked up again after every
// goto. False when this terminal's search ran past its work budget.
bool drain(const glr::GLRTable& table, uint32_t terminal, SetSink& sink, VisitedSet& visited, Worklist& worklist) {
  size_t budget_used = 0;  // per seed, so the outcome does not depend on how seeds are split up
  while (!worklist.empty()) {
    Config config = std::move(worklist.front());
    worklist.pop_front();
    budget_used += config.pop.size() + config.stack.size();
    if (budget_used > kMaxCharacterizationWork) return false;
    if (const glr::Action* a = action_of(table, config.stack.back(), terminal)) {
      process_action_from_config(table, sink, config, *a, 0, visited, worklist);
    }
  }
  return true;
}

bool initial_actions(const glr::GLRTable& table, const std::vector<std::vector<uint32_t>>& action_states,
                     uint32_t terminal, CharacterizationOutput& out) {
  if (terminal >= action_states.size()) return true;
  SetSink sink{out};
  for (uint32_t s : action_states[terminal]) {
    const glr::Action* a = action_of(table, s, terminal);
    if (a == nullptr) continue;
    Config seed = detail::identity_config(s);
    VisitedSet visited{seed};
    Worklist worklist;
    // A forwarded shift leaves one more state on the stack than the rule
    // length says, so the first reductions pop one more.
    const uint32_t extra = table.forwarded_shifts.contains({s, terminal}) ? 1 : 0;
    process_action_from_config(table, sink, seed, *a, extra, visited, worklist);
    if (!drain(table, terminal, sink, visited, worklist)) return false;
  }
  return true;
}

bool nt_continuations(const glr::GLRTable& table, const CharacterizationIndex& index, uint32_t terminal,
                      CharacterizationOutput& out) {
  if (terminal >= index.action_states.size()) return true;
  for (uint32_t w : index.action_states[terminal]) {
    if (w >= table.num_states || w >= index.incoming_gotos.size()) continue;
    for (const IncomingGoto& in : index.incoming_gotos[w]) {
      Config seed{{StackMatcher::single(in.source)},
                  in.replace ? std::vector<uint32_t>{w} : std::vector<uint32_t>{in.source, w}};
      VisitedSet visited{seed};
      Worklist worklist{seed};
      SetSink sink{out, true, in.nonterminal};
      if (!drain(table, terminal, sink, visited, worklist)) return false;
    }
  }
  return true;
}

}  // namespace

bool characterize_initial_actions_for_terminal(const glr::GLRTable& table,
                                               const std::vector<std::vector<uint32_t>>& action_states,
                                               uint32_t terminal, CharacterizationOutput& out) {
  return initial_actions(table, action_states, terminal, out);
}

bool characterize_nt_continuations_for_terminal(const glr::GLRTable& table, const CharacterizationIndex& index,
                                                uint32_t terminal, CharacterizationOutput& out) {
  return nt_continuations(table, index, terminal, out);
}

std::string reduction_cycle_message(uint32_t terminal, const std::vector<uint32_t>& cycle) {
  return fmt::format("terminal characterization for terminal {} contains a reduction cycle: {}", terminal,
                     format_id_list(cycle));
}

std::expected<std::pair<TerminalCharacterization, bool>, std::string> characterize_finish_transfer(
    const glr::GLRTable& table, const FinishSpec& spec) {
  if (spec.return_pop != 1 && spec.return_pop != 2) {
    return std::unexpected(fmt::format("finish transfer requires canonical return_pop 1|2, got {}", spec.return_pop));
  }
  if (spec.nullable && spec.start >= table.num_states) {
    return std::unexpected(
        fmt::format("finish transfer nullable child start {} outside {} states", spec.start, table.num_states));
  }
  auto eof_action = [&](uint32_t s) { return action_of(table, s, glr::kEndOfInput); };
  std::vector<uint32_t> ends;
  bool non_reduction = false;
  for (uint32_t s = 0; s < table.num_states; ++s) {
    const glr::Action* a = eof_action(s);
    if (a == nullptr) continue;
    ends.push_back(s);
    const auto* sp = a->get_if<glr::action::Split>();
    if (sp && sp->accept) {
      return std::unexpected(
          fmt::format("finish transfer unsupported: child state {} has a mixed accepting EOF Split", s));
    }
    const bool reduction_only = a->is<glr::action::Reduce>() || a->is<glr::action::Accept>() ||
                                (sp && !sp->shift && !sp->reduces.empty());
    if (!reduction_only) non_reduction = true;
  }
  for (const auto& [s, t] : table.forwarded_shifts) {
    if (t == glr::kEndOfInput) {
      return std::unexpected(
          "finish transfer unsupported: forwarded shift involving EOF needs provider-conformance audit");
    }
  }
  const CharacterizationIndex index = build_characterization_index_for_terminal_count(table, table.num_terminals);
  CharacterizationOutput out;
  // One configuration's end-of-input step: an Accept pops the child's part
  // of the stack; a nullable start may also finish without reading on.
  auto step = [&](SetSink& sink, const Config& config, VisitedSet& visited, Worklist& worklist) {
    if (const glr::Action* a = eof_action(config.stack.back())) {
      if (a->is<glr::action::Accept>()) {
        detail::emit(config, spec.return_pop, {}, kNoGuards, sink);
      } else {
        process_action_from_config(table, sink, config, *a, 0, visited, worklist);
      }
    }
    if (spec.nullable && config.stack.back() == spec.start) detail::emit(config, 1, {}, kNoGuards, sink);
  };
  auto drain_finish = [&](SetSink& sink, VisitedSet& visited, Worklist& worklist) {
    size_t used = 0;
    while (!worklist.empty()) {
      Config config = std::move(worklist.front());
      worklist.pop_front();
      used += config.pop.size() + config.stack.size();
      if (used > kMaxCharacterizationWork) return false;
      step(sink, config, visited, worklist);
    }
    return true;
  };
  const auto budget_error = fmt::format("finish characterization exceeded its search budget of {} stack entries",
                                        kMaxCharacterizationWork);
  for (uint32_t s : ends) {
    Config seed = detail::identity_config(s);
    VisitedSet visited{seed};
    Worklist worklist;
    SetSink sink{out};
    step(sink, seed, visited, worklist);
    if (!drain_finish(sink, visited, worklist)) return std::unexpected(budget_error);
  }
  if (spec.nullable && eof_action(spec.start) == nullptr) {
    out.escapes.insert({{StackMatcher::single(spec.start)}, {}});
  }
  for (uint32_t s : ends) {
    for (const IncomingGoto& in : index.incoming_gotos[s]) {
      Config seed{{StackMatcher::single(in.source)},
                  in.replace ? std::vector<uint32_t>{s} : std::vector<uint32_t>{in.source, s}};
      VisitedSet visited{seed};
      Worklist worklist{seed};
      SetSink sink{out, true, in.nonterminal};
      if (!drain_finish(sink, visited, worklist)) return std::unexpected(budget_error);
    }
  }
  TerminalCharacterization c = std::move(out).into_characterization();
  if (auto cycle = c.find_cycle()) {
    return std::unexpected(
        "finish transfer has a nonterminal re-reduction cycle (boundedness not certified): " + format_id_list(*cycle));
  }
  return std::make_pair(std::move(c), non_reduction);
}

std::expected<TerminalCharacterization, std::string> try_characterize_terminal(const glr::GLRTable& table,
                                                                               const CharacterizationIndex& index,
                                                                               uint32_t terminal) {
  CharacterizationOutput out;
  if (!initial_actions(table, index.action_states, terminal, out) ||
      !nt_continuations(table, index, terminal, out)) {
    return std::unexpected(fmt::format(
        "terminal characterization for terminal {} exceeded its search budget of {} stack entries", terminal,
        kMaxCharacterizationWork));
  }
  TerminalCharacterization c = std::move(out).into_characterization();
  if (auto cycle = c.find_cycle()) return std::unexpected(reduction_cycle_message(terminal, *cycle));
  return c;
}

}  // namespace zorvane::parser_dwa::templates::characterize
