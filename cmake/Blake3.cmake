# BLAKE3 from the C sources that Debian's librust-blake3-dev installs, built as
# a small static library: the portable code plus the SIMD variants this
# architecture has (the dispatcher picks one at run time).
file(GLOB _blake3_candidates /usr/share/cargo/registry/blake3-*/c/blake3.c)
if(NOT _blake3_candidates)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps")
endif()
list(SORT _blake3_candidates)
list(GET _blake3_candidates -1 _blake3_c)
get_filename_component(BLAKE3_DIR ${_blake3_c} DIRECTORY)

set(_blake3_sources ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c
                    ${BLAKE3_DIR}/blake3_portable.c)
set(_blake3_defs)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND _blake3_sources
    ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND _blake3_sources ${BLAKE3_DIR}/blake3_neon.c)
  list(APPEND _blake3_defs BLAKE3_USE_NEON=1)
else()
  list(APPEND _blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(zorvane_blake3 STATIC ${_blake3_sources})
target_include_directories(zorvane_blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
target_compile_definitions(zorvane_blake3 PRIVATE ${_blake3_defs})
set_target_properties(zorvane_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_COMPILER_LAUNCHER "")
