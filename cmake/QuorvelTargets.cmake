# Helpers every module uses to declare its library and its tests.

# Warnings for our own code; with QUORVEL_WARNINGS_AS_ERRORS (the test
# command's build) each one fails the build. Third-party headers come in
# through imported targets, whose include folders are system folders, so
# their warnings stay out of it.
option(QUORVEL_WARNINGS_AS_ERRORS "Fail the build on a warning in the project's own code" OFF)
function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  # GCC 12 takes Boost.Asio's coroutine frame allocator (aligned_alloc in
  # its operator new, free in its operator delete) for a mismatch once both
  # are inlined into our coroutines; the warning lands on our lines, where a
  # system include cannot keep it out.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(QUORVEL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# quorvel_library(NAME SOURCES ... [DEPS ...])
# A static library whose include root is src/ (so includes read "util/log.h").
function(quorvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "quorvel_library(${name}) lists no sources")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  quorvel_warnings(${name})
endfunction()

# quorvel_test_timeout(VAR seconds)
# A test's time limit, multiplied by QUORVEL_TEST_TIMEOUT_SCALE where a
# configure preset sets it (the sanitizer build runs several times slower).
function(quorvel_test_timeout var seconds)
  if(QUORVEL_TEST_TIMEOUT_SCALE GREATER 1)
    math(EXPR seconds "${seconds} * ${QUORVEL_TEST_TIMEOUT_SCALE}")
  endif()
  set(${var} ${seconds} PARENT_SCOPE)
endfunction()

# quorvel_tests(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [SHARDS n])
# One GoogleTest executable per module; CTest runs it as one test so that a
# module's suite costs one process start and one link. SHARDS n (for a suite
# that takes minutes): CTest runs it as n entries NAME_1 .. NAME_n instead,
# each a GoogleTest shard (every n-th test), side by side and each within
# the limit.
function(quorvel_tests name)
  if(NOT QUORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "quorvel_tests(${name}) lists no sources")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  quorvel_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  quorvel_test_timeout(ARG_TIMEOUT ${ARG_TIMEOUT})
  set(entries ${name})
  if(ARG_SHARDS GREATER 1)
    set(entries "")
    foreach(shard RANGE 1 ${ARG_SHARDS})
      math(EXPR index "${shard} - 1")
      add_test(NAME ${name}_${shard} COMMAND ${name} --gtest_brief=1)
      set_tests_properties(${name}_${shard} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
      list(APPEND entries ${name}_${shard})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  endif()
  set_tests_properties(${entries} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${entries} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# quorvel_e2e_test(NAME SCRIPT script.py ARGS ... [TIMEOUT s] [RESOURCE_LOCK name])
# An end-to-end test driven by a Python script that builds its own hosts in
# network namespaces; it exits 77 (skipped) where root, namespaces or a peer
# program are missing.
function(quorvel_e2e_test name)
  if(NOT QUORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SCRIPT;TIMEOUT;RESOURCE_LOCK" "ARGS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${ARG_SCRIPT} ${ARG_ARGS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  quorvel_test_timeout(ARG_TIMEOUT ${ARG_TIMEOUT})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77 LABELS "e2e;netns")
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
endfunction()
