# Sources of product automata and tokenizer builders: list(APPEND ZORVANE_LEXER_PRODUCT_SOURCES ...)
