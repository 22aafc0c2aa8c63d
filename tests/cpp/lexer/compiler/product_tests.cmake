# zorvane_cpp_test(lexer_product_test ...)
