// Unit-reduction inlining: removes reduce steps from a built table by
// replacing reducing cells with the net stack effect of their reduce chains,
// and unit reductions in shift-reduce conflicts with the action of the state
// their goto always reaches (cell_rewrites.hpp, subset_states.hpp).
//
// Runs in iterations until one changes no cell: the first scans every
// candidate state (in parallel, results merged in state order), later ones
// only the cells whose inputs changed, unless a shift changed or a state was
// added. Every change is journaled; when any budget of UnitInlineBudget runs
// out (time, iterations, cells, synthetic states, stack visits) the whole
// pass is undone and the table is exactly as before. Cells of terminals in
// the exception set are never touched. Results do not depend on the number of
// threads: every parallel result is merged in candidate order and all
// iteration over rows and maps is in sorted order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/glr/table/stack_effect_frames.hpp"

namespace zorvane::glr {

struct UnitInlineReport {
  std::vector<uint32_t> changed_states;  // ascending; empty when undone
  std::optional<const char*> reason;     // abort reason name
  uint64_t iterations = 0;
  uint64_t cells = 0;
  uint64_t synthetic_states = 0;
  uint64_t stack_effect_visits = 0;
  double elapsed_ms = 0;
  bool aborted = false;
};

// The journal of one run: every changed cell's and advance row's first
// content, and the row counts when the run began.
class UnitInlineUndo {
 public:
  explicit UnitInlineUndo(const GLRTable& table);
  void record_cell(const GLRTable& table, uint32_t state, uint32_t terminal);
  std::vector<uint32_t> changed_original_states() const;
  void rollback(GLRTable& table) &&;

 private:
  std::map<CellRef, std::optional<Action>> cells_;
  std::map<uint32_t, BitSet> advance_;
  size_t action_rows_;
  size_t goto_rows_;
  size_t advance_rows_;
  uint32_t num_states_;
};

UnitInlineReport collapse_sr_unit_reductions_with_compatible_gotos_except(GLRTable& table, const BitSet& except);

}  // namespace zorvane::glr
