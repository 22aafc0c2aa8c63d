# Sources of expression rewriting: list(APPEND ZORVANE_LEXER_REWRITE_SOURCES ...)
list(APPEND ZORVANE_LEXER_REWRITE_SOURCES
  bounded_repeat.cpp
  byte_nfa_builder.cpp
  compile_plan.cpp
  deterministic_prefix.cpp
  dfa_helpers.cpp
  expr_dfa.cpp
  expr_shape.cpp
  expression_labeled_nfa.cpp
  nested_group_ops.cpp
  repeat_horizon.cpp
  repeat_regex_suffix.cpp
  virtual_repeat.cpp)
