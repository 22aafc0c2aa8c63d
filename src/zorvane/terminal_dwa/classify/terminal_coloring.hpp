// Terminal colouring: a colour per grammar terminal such that two terminals
// with actions in one row of the parse table never share a colour (so
// terminals of one colour never act in the same parser state). Greedy: the
// terminals in the most rows are coloured first (ties by id), each taking the
// smallest colour not used in any of its rows; a terminal in no row gets
// colour 0 and leaves the colour count unchanged. Fully determined by the
// table. Whether the compile pipeline uses it (ZORVANE_TERMINAL_COLORING) is
// the pipeline's choice. Pure; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace zorvane::glr {
struct GLRTable;
}

namespace zorvane::terminal_dwa::classify {

struct TerminalColoring {
  std::vector<uint32_t> colors;  // one per terminal id
  uint32_t num_colors = 0;

  static TerminalColoring identity(uint32_t terminals);
  friend bool operator==(const TerminalColoring&, const TerminalColoring&) = default;
};

// The keys of each action row (terminal ids; ids at or above `terminals`
// are dropped, repeats count once).
TerminalColoring compute_terminal_coloring_from_rows(const std::vector<std::vector<uint32_t>>& row_keys,
                                                     uint32_t terminals);
TerminalColoring compute_terminal_coloring(const glr::GLRTable& table);

}  // namespace zorvane::terminal_dwa::classify
