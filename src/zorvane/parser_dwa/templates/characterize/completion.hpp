// The reference characterisation of a table's end of input (the completion
// domain): the table's end-of-input actions, read as the only terminal
// (id 0) of a derived table, characterised by the engine of characterize.hpp.
// Accept (and an accepting Split) become Skip, a non-accepting Split keeps
// only its reductions; shifts give nothing. Pure; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/parser_dwa/templates/characterize/terminal_characterization.hpp"

namespace zorvane::parser_dwa::templates::characterize {

// The derived one-terminal action rows, one per state below num_states.
std::vector<glr::ActionRow> completion_domain_rows(const glr::GLRTable& table);

// Errors: "standalone completion templates do not support linker-control
// closure", "completion template requires a cyclic reduction relation: {}",
// and the engine's budget refusal.
std::expected<TerminalCharacterization, std::string> characterize_completion_domain(const glr::GLRTable& table);

}  // namespace zorvane::parser_dwa::templates::characterize
