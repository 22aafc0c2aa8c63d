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
if(ZORVANE_DCHECK)
  target_compile_definitions(zorvane_options INTERFACE ZORVANE_DCHECK_ENABLED=1)
endif()
