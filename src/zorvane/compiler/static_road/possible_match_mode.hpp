// The possible-match mode of a static compile: where the parser DWA is built
// (inside the task graph for ParserPmReconcile and ParserPmCompact, after it
// otherwise) and which id compactions run around the reconciliation of the
// terminal families, the possible matches and the parser DWA.
//
// Read from ZORVANE_DWA_PM_MODE, else ZORVANE_PARSER_DWA_PM_COMPACTION, on
// every call; unset means ParserPmReconcile. A set value is trimmed and
// lower-cased; an unknown spelling (the empty value too) means
// TermPmReconcile.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvane::compiler::static_road {

enum class DwaPossibleMatchesMode : uint8_t {
  TermPmReconcile = 0,
  TermPmCompact = 1,
  PreparserCompact = 2,
  TermParserCompact = 3,
  TermAndParserCompact = 4,
  ParserPmReconcile = 5,
  ParserPmCompact = 6,
};

// The mode a raw value names; nullopt (unset) gives ParserPmReconcile.
DwaPossibleMatchesMode parse_dwa_possible_matches_mode(std::optional<std::string_view> raw);
DwaPossibleMatchesMode dwa_possible_matches_mode();

// Modes 5 and 6 build the parser DWA inside the graph.
inline bool builds_parser_in_graph(DwaPossibleMatchesMode m) {
  return m == DwaPossibleMatchesMode::ParserPmReconcile || m == DwaPossibleMatchesMode::ParserPmCompact;
}

}  // namespace zorvane::compiler::static_road
