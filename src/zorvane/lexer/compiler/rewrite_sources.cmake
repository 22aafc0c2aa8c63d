# Sources of expression rewriting: list(APPEND ZORVANE_LEXER_REWRITE_SOURCES ...)
