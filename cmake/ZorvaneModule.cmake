# zorvane_module(<name> SOURCES ... DEPS ...)
# One static library per source folder, named zorvane_<name>, so a test builds
# only the modules it needs.
set(ZORVANE_MODULE_TARGETS "" CACHE INTERNAL "")

# Unity build: each library and test executable compiles its sources in
# batches, so the headers, templates and test-framework code they share are
# parsed and generated once per batch instead of once per file (about half the
# cost of a test executable). Off by default; with it on, the sources of one
# target must not reuse a name at file scope (anonymous namespaces included),
# and a target that cannot meet that sets its own UNITY_BUILD property OFF.
option(ZORVANE_UNITY "Compile libraries and tests in batches of sources" OFF)
set(ZORVANE_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
function(zorvane_unity target)
  if(ZORVANE_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZORVANE_UNITY_BATCH})
  endif()
endfunction()
function(zorvane_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target zorvane_${name})
  # Modules are added lowest first, so a module may only link modules that
  # already exist; a later one would be a dependency cycle in the making.
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^zorvane_" AND NOT TARGET ${dep})
      message(WARNING "${target} links ${dep}, which is added after it: "
                      "move its add_subdirectory above ${target}'s")
    endif()
  endforeach()
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE zorvane_options)
    zorvane_unity(${target})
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
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
  target_compile_definitions(${name} PRIVATE
    ZORVANE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  zorvane_unity(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120)
endfunction()
