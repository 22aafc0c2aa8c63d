# The residual side of the projected L1 builder: the minimisers (no
# dependency beyond the utilities) and, on top of them, the residual kernel.
# Included from terminal_dwa/CMakeLists.txt so that it stays apart from the
# finite side's own list.
set(_projected_dir ${CMAKE_CURRENT_LIST_DIR})
zorvane_module(terminal_dwa_l1_projected_minimise
  SOURCES ${_projected_dir}/minimise_seeded.cpp ${_projected_dir}/minimise_grouped.cpp
          ${_projected_dir}/minimise_union.cpp
  DEPS zorvane_util zorvane_invariant fmt::fmt TBB::tbb absl::flat_hash_map absl::hash)
zorvane_module(terminal_dwa_l1_projected_residual
  SOURCES ${_projected_dir}/residual_scanner.cpp ${_projected_dir}/residual_token_classes.cpp
          ${_projected_dir}/residual_direct_machine.cpp ${_projected_dir}/residual_projection.cpp
  DEPS zorvane_terminal_dwa_l1_projected_minimise zorvane_lexer_tokenizer zorvane_lexer_dfa zorvane_artifact zorvane_util
       zorvane_invariant fmt::fmt TBB::tbb absl::flat_hash_map absl::hash)
