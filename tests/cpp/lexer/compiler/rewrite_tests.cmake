# Tests of expression rewriting.
zorvane_cpp_test(lexer_rewrite_test
  SOURCES expr_dfa_test.cpp bounded_repeat_test.cpp expr_shape_test.cpp compile_plan_test.cpp
          labeled_nfa_test.cpp
  DEPS zorvane_lexer_compiler zorvane_finite_automata)
zorvane_cpp_test(lexer_repeat_horizon_test
  SOURCES repeat_horizon_test.cpp
  DEPS zorvane_lexer_compiler zorvane_vocab)
