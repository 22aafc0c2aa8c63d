# Tests of product automata and tokenizer builders.
zorvane_cpp_test(lexer_product_test
  SOURCES product_classes_test.cpp product_store_test.cpp product_dfa_test.cpp
          dense_exclusion_test.cpp partitioned_compile_test.cpp
  DEPS zorvane_lexer_compiler)
