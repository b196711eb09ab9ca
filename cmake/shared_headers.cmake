# Precompiled headers shared across targets.
#
# Nearly every translation unit here includes the standard library, fmt and nlohmann/json, and
# every suite GoogleTest; parsing them took most of a full build. Each header set is compiled once
# and reused by every target of its kind. Reuse needs the same compiler options on both sides, so
# a consumer gets the producer's libraries (and with them its definitions) and, for test code, the
# same optimisation level; a mismatch is an invalid-PCH warning, which -Werror turns into a failed
# build rather than a silent slow one.
#
# Test code is built unoptimised: it is compiled far more often than it runs, most suites wait on
# sockets and processes, and the sanitizer build runs the same code unoptimised already.

set(nbr_code_headers
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <string> <string_view> <thread> <utility> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)

option(NBR_SHARED_HEADERS "Compile the common headers once per kind of target" ON)
option(NBR_OPTIMIZE_TESTS "Optimise test code like the program (slower builds)" OFF)

# -pthread defines _REENTRANT, which some targets get from their libraries' flags and a header set
# must agree on: every side has it.
set(nbr_code_options -pthread)
if(NBR_OPTIMIZE_TESTS OR NBR_SANITIZE)
  set(nbr_test_options ${nbr_code_options})
else()
  set(nbr_test_options ${nbr_code_options} -O0)
endif()

set(nbr_pch_stub ${PROJECT_BINARY_DIR}/generated/pch_stub.cpp)
file(CONFIGURE OUTPUT ${nbr_pch_stub} CONTENT "// Gives the shared header targets a source.\n")

# A target that only compiles the header set `headers` with `options` and the usage requirements
# of `libs`, for others to reuse.
function(nbr_make_pch_target name options libs headers)
  add_library(${name} STATIC ${nbr_pch_stub})
  target_link_libraries(${name} PRIVATE ${libs})
  target_compile_options(${name} PRIVATE ${options})
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# Every buildsystem target defined in `dir` and below.
function(nbr_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    nbr_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# C++-only static libraries and executables; a target with C sources or its own header set is
# left alone.
function(nbr_pch_candidate target out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "STATIC_LIBRARY")
    return()
  endif()
  get_target_property(own ${target} PRECOMPILE_HEADERS)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(own OR reused)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cxx|cc)$")
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# `dirs` are the top-level folders added to the build, relative to the source root.
function(nbr_share_headers dirs)
  if(NOT NBR_SHARED_HEADERS)
    return()
  endif()
  set(code_libs fmt::fmt nlohmann_json::nlohmann_json)
  set(test_libs ${code_libs} GTest::gtest)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    nbr_make_pch_target(nbr_pch_code "${nbr_code_options}" "${code_libs}" "${nbr_code_headers}")
  endif()
  nbr_make_pch_target(nbr_pch_tests "${nbr_test_options}" "${test_libs}" "${nbr_code_headers};<gtest/gtest.h>")
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^(src|tools|tests)/")
      nbr_targets_below(${PROJECT_SOURCE_DIR}/${dir} targets)
      foreach(target IN LISTS targets)
        nbr_pch_candidate(${target} ok)
        if(NOT ok)
          continue()
        endif()
        if(dir MATCHES "^tests/")
          target_compile_options(${target} PRIVATE ${nbr_test_options})
          target_link_libraries(${target} PRIVATE ${test_libs})
          target_precompile_headers(${target} REUSE_FROM nbr_pch_tests)
        elseif(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
          # GCC 12 reports its own std::string internals (-Warray-bounds, -Wstringop-overflow) at
          # -O2 when they come from a precompiled header; optimised code there parses its headers.
          target_compile_options(${target} PRIVATE ${nbr_code_options})
          target_link_libraries(${target} PRIVATE ${code_libs})
          target_precompile_headers(${target} REUSE_FROM nbr_pch_code)
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
