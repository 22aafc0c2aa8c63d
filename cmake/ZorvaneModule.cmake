# zorvane_module(<name> SOURCES ... DEPS ...)
# One static library per source folder, named zorvane_<name>, so a test builds
# only the modules it needs.
set(ZORVANE_MODULE_TARGETS "" CACHE INTERNAL "")
function(zorvane_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target zorvane_${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE zorvane_options)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  set(ZORVANE_MODULE_TARGETS ${ZORVANE_MODULE_TARGETS} ${target} CACHE INTERNAL "")
endfunction()

# zorvane_cpp_test(<name> SOURCES ... DEPS ...)
# One GoogleTest executable per test file group, registered with ctest.
function(zorvane_cpp_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main zorvane_options)
  target_compile_definitions(${name} PRIVATE
    ZORVANE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120)
endfunction()
