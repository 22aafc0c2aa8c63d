# zorvane_cpp_test(lexer_rewrite_test ...)
