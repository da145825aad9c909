# What of the tests and the benchmark this build can have. The programs need
# none of the test tools; where one is missing, what needs it is left out and
# the configure says so, once, at its end (limits_say_what_is_left_out).
#
# LIMITS_GTEST_TESTS   the GoogleTest binaries and the _O0 programs they run
# LIMITS_TMUX          tmux, for the tests that drive a real terminal; without
#                      it those tests are skipped when run
# and man for the install test, which without it is skipped when run.
include(CMakeDependentOption)

option(BUILD_TESTING "Build the tests" ON)
cmake_dependent_option(LIMITS_TESTS "Build this project's tests (with BUILD_TESTING)" ON "BUILD_TESTING" OFF)
# The benchmark (bench/) needs nothing beyond the programs' toolchain; it
# goes with the tests.
cmake_dependent_option(LIMITS_BENCH "Build the benchmark (with BUILD_TESTING)" ON "BUILD_TESTING" OFF)
set(LIMITS_GTEST_SOURCE "" CACHE PATH "Build GoogleTest from this source tree instead of finding it installed")

set(limits_left_out "")

set(LIMITS_GTEST_TESTS OFF)
if(LIMITS_TESTS)
  if(LIMITS_GTEST_SOURCE)
    if(EXISTS "${LIMITS_GTEST_SOURCE}/CMakeLists.txt")
      set(LIMITS_GTEST_TESTS ON)
    else()
      list(APPEND limits_left_out "the GoogleTest tests and the -O0 programs (no GoogleTest source in ${LIMITS_GTEST_SOURCE})")
    endif()
  else()
    find_package(GTest QUIET)
    if(GTest_FOUND)
      set(LIMITS_GTEST_TESTS ON)
    else()
      list(APPEND limits_left_out "the GoogleTest tests and the -O0 programs (GoogleTest not found)")
    endif()
  endif()
endif()

if(LIMITS_GTEST_TESTS)
  find_program(LIMITS_TMUX tmux)
  if(NOT LIMITS_TMUX)
    list(APPEND limits_left_out "the tests that drive tmux, skipped when run (tmux not found)")
  endif()
endif()

if(LIMITS_TESTS)
  find_program(LIMITS_MAN man)
  if(NOT LIMITS_MAN)
    list(APPEND limits_left_out "the check of the manual pages, skipped when run (man not found)")
  endif()
endif()

function(limits_say_what_is_left_out)
  if(limits_left_out)
    list(JOIN limits_left_out "; " left_out)
    message(STATUS "Left out for want of a test tool: ${left_out}")
  endif()
endfunction()
