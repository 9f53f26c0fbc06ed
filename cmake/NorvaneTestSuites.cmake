# Read by ctest, not by the configure step: adds one ctest per GoogleTest suite of a test program
# (NORVANE_TEST_PER_SUITE). Each suite runs in one process with --gtest_filter=<suite>.*, so the
# start and end of a sanitized program (loading, relocation, the leak check at exit), which cost
# about a second of CPU each, are paid once per suite instead of once per test.
#
# The suites are listed by the program itself (--gtest_list_tests) the first time ctest runs after
# the program was built, and the list is kept beside it. The ctest of a suite is named
# "<suite>.*"; suite names are unique across the test programs.
#
# Tests named (full "<suite>.<test>" names, separated by ':') in the environment variable
# NORVANE_TEST_EXCLUDE when ctest starts are left out of their suite's filter.

# norvane_add_test_suites(<program> <working directory> <label> <timeout per test> <environment>
#                         <suite list file>)
function(norvane_add_test_suites program working_dir label timeout_per_test environment list_file)
  if(NOT EXISTS "${list_file}" OR NOT "${list_file}" IS_NEWER_THAN "${program}")
    execute_process(COMMAND "${program}" --gtest_list_tests
      WORKING_DIRECTORY "${working_dir}"
      TIMEOUT 60
      OUTPUT_VARIABLE listing
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      # A program that cannot list its tests fails as one ctest that shows why.
      add_test("${program}_NOT_LISTED" "${program}" --gtest_list_tests)
      return()
    endif()
    # "<suite>.[  # TypeParam = ...]" starts a suite; "  <test>[  # GetParam() = ...]" is a test.
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(entries)
    set(suite "")
    set(count 0)
    foreach(line IN LISTS lines)
      if(line MATCHES "^  ")
        math(EXPR count "${count} + 1")
      elseif(line MATCHES "^([^ #]+)\\.")
        if(NOT suite STREQUAL "")
          list(APPEND entries "${suite}=${count}")
        endif()
        set(suite "${CMAKE_MATCH_1}")
        set(count 0)
      endif()
    endforeach()
    if(NOT suite STREQUAL "")
      list(APPEND entries "${suite}=${count}")
    endif()
    file(WRITE "${list_file}" "${entries}")
  endif()

  file(READ "${list_file}" entries)
  string(REPLACE ":" ";" excluded "$ENV{NORVANE_TEST_EXCLUDE}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "=[0-9]+$" "" suite "${entry}")
    string(REGEX REPLACE "^.*=" "" count "${entry}")
    set(left_out)
    foreach(test IN LISTS excluded)
      if(test MATCHES "^(.*)\\.[^.]+$" AND CMAKE_MATCH_1 STREQUAL suite)
        list(APPEND left_out "${test}")
      endif()
    endforeach()
    set(filter "${suite}.*")
    if(left_out)
      list(JOIN left_out ":" left_out)
      string(APPEND filter "-${left_out}")
    endif()
    # A suite may take as long as its tests each could, up to half an hour.
    math(EXPR timeout "${timeout_per_test} * ${count}")
    if(timeout GREATER 1800)
      set(timeout 1800)
    endif()
    add_test("${suite}.*" "${program}" "--gtest_filter=${filter}")
    # Before ctest has measured them, suites of more tests start first (COST).
    set_tests_properties("${suite}.*" PROPERTIES
      WORKING_DIRECTORY "${working_dir}"
      TIMEOUT "${timeout}"
      COST "${count}"
      ENVIRONMENT "${environment}"
      LABELS "${label}")
  endforeach()
endfunction()
