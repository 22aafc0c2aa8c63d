# Warnings, sanitizers and checks live on one INTERFACE target that every
# zorvane target links, never in CMAKE_CXX_FLAGS.
add_library(zorvane_options INTERFACE)
target_compile_options(zorvane_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>)
if(ZORVANE_SANITIZE)
  target_compile_options(zorvane_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zorvane_options INTERFACE -fsanitize=address,undefined)
endif()
# g++ 12 reports false positives from inside library headers, where the code
# at our instantiation points gives no cause (each report was checked):
# - under ASan at -O1, "may be used uninitialized" in moves of std::variant
#   alternatives (lexer::Expr, glr::Action), in absl::InlinedVector's inline
#   storage and in the std::function inside <regex>;
# - at -O3 (Release), -Wrestrict on std::string concatenation and
#   -Wstringop-overread on comparisons of byte vectors.
# Silenced only there: other configurations and newer compilers keep them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  if(ZORVANE_SANITIZE)
    target_compile_options(zorvane_options INTERFACE
      $<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
  endif()
  target_compile_options(zorvane_options INTERFACE
    "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release>>:-Wno-restrict;-Wno-stringop-overread>")
endif()
if(ZORVANE_DCHECK)
  target_compile_definitions(zorvane_options INTERFACE ZORVANE_DCHECK_ENABLED=1)
endif()
