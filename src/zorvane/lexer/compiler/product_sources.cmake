# Sources of product automata and tokenizer builders.
list(APPEND ZORVANE_LEXER_PRODUCT_SOURCES
  product_classes.cpp
  product_state_store.cpp
  product_metadata.cpp
  product_component.cpp
  product_dfa.cpp
  plan_driver.cpp
  dense_binary_exclusion.cpp
  direct_component.cpp
  zero_min_repeat.cpp
  partitioned_compile.cpp
  tokenizer_build.cpp
  product_trace_residuals.cpp)
