#include "zorvane/parser_dwa/templates/characterize/completion.hpp"

#include <fmt/format.h>

#include "zorvane/parser_dwa/templates/characterize/characterize.hpp"

namespace zorvane::parser_dwa::templates::characterize {

std::vector<glr::ActionRow> completion_domain_rows(const glr::GLRTable& table) {
  std::vector<glr::ActionRow> rows(table.num_states);
  const bool advance_covers = table.advance.size() == table.num_states;
  for (uint32_t s = 0; s < table.num_states; ++s) {
    if (advance_covers && !table.advance[s].contains(table.num_terminals)) continue;
    const glr::Action* a = s < table.action.size() ? table.action[s].get(glr::kEndOfInput) : nullptr;
    if (a == nullptr) continue;
    std::optional<glr::Action> derived;
    switch (a->kind()) {
      case glr::ActionKind::Reduce:
        derived = *a;
        break;
      case glr::ActionKind::Accept:
        derived = glr::Action::skip();
        break;
      case glr::ActionKind::Split: {
        const auto& sp = a->as<glr::action::Split>();
        if (sp.accept) {
          derived = glr::Action::skip();
        } else if (!sp.reduces.empty()) {
          derived = glr::Action(glr::action::Split{std::nullopt, sp.reduces, false});
        }
        break;
      }
      default:
        break;
    }
    if (derived) rows[s] = glr::ActionRow(glr::SparseRow<glr::Action>::from_sorted({{0u, std::move(*derived)}}));
  }
  return rows;
}

std::expected<TerminalCharacterization, std::string> characterize_completion_domain(const glr::GLRTable& table) {
  if (!table.control_terminals.empty()) {
    return std::unexpected("standalone completion templates do not support linker-control closure");
  }
  glr::GLRTable derived;
  derived.num_states = table.num_states;
  derived.num_terminals = 1;
  derived.action = completion_domain_rows(table);
  derived.goto_rows = table.goto_rows;
  const CharacterizationIndex index = build_characterization_index_for_terminal_count(derived, 1);
  CharacterizationOutput out;
  if (!characterize_initial_actions_for_terminal(derived, index.action_states, 0, out) ||
      !characterize_nt_continuations_for_terminal(derived, index, 0, out)) {
    return std::unexpected(fmt::format("completion characterization exceeded its search budget of {} stack entries",
                                       kMaxCharacterizationWork));
  }
  TerminalCharacterization c = std::move(out).into_characterization();
  if (auto cycle = c.find_cycle()) {
    return std::unexpected("completion template requires a cyclic reduction relation: " + format_id_list(*cycle));
  }
  return c;
}

}  // namespace zorvane::parser_dwa::templates::characterize
