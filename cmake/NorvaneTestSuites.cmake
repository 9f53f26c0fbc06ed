# Read by ctest, not by the configure step: adds the GoogleTest suites of a test program as
# ctests (NORVANE_TEST_PER_SUITE). Consecutive suites of the program make one ctest, one process
# with --gtest_filter=<suite>.*:<suite>.*, so the start and end of a sanitized program (loading,
# relocation, the leak check at exit) are paid once per group of suites instead of once per test.
#
# The suites are listed by the program itself (--gtest_list_tests) the first time ctest runs after
# the program was built, and the list is kept beside it. The ctest of a group is named by its
# filter, "<suite>.*:<suite>.*"; suite names are unique across the test programs.
#
# Tests named (full "<suite>.<test>" names, separated by ':') in the environment variable
# NORVANE_TEST_EXCLUDE when ctest starts are left out of their group's filter.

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
  # Suites go into groups of consecutive suites of up to kGroupTests tests (a larger suite is a
  # group of its own), each group one ctest in one process: most suites hold a few tests of
  # milliseconds, and a process of its own for each cost a third of a second of CPU to start and
  # end (130 of them in the base folder's program: 30 CPU-s run suite by suite, 12 in one process).
  set(kGroupTests 40)
  set(groups)
  set(group_suites)
  set(group_count 0)
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "=[0-9]+$" "" suite "${entry}")
    string(REGEX REPLACE "^.*=" "" count "${entry}")
    math(EXPR with "${group_count} + ${count}")
    if(group_suites AND with GREATER kGroupTests)
      list(JOIN group_suites "," joined)
      list(APPEND groups "${joined}=${group_count}")
      set(group_suites)
      set(group_count 0)
    endif()
    list(APPEND group_suites "${suite}")
    math(EXPR group_count "${group_count} + ${count}")
  endforeach()
  if(group_suites)
    list(JOIN group_suites "," joined)
    list(APPEND groups "${joined}=${group_count}")
  endif()

  foreach(group IN LISTS groups)
    string(REGEX REPLACE "=[0-9]+$" "" suites "${group}")
    string(REGEX REPLACE "^.*=" "" count "${group}")
    string(REPLACE "," ";" suites "${suites}")
    set(positive)
    set(left_out)
    foreach(suite IN LISTS suites)
      list(APPEND positive "${suite}.*")
      foreach(test IN LISTS excluded)
        if(test MATCHES "^(.*)\\.[^.]+$" AND CMAKE_MATCH_1 STREQUAL suite)
          list(APPEND left_out "${test}")
        endif()
      endforeach()
    endforeach()
    # The ctest is named by its suites' filter ("<suite>.*:<suite>.*"), so that ctest -R finds a
    # suite by its name and the name is the program's --gtest_filter for the same tests.
    list(JOIN positive ":" name)
    set(filter "${name}")
    if(left_out)
      list(JOIN left_out ":" left_out)
      string(APPEND filter "-${left_out}")
    endif()
    # A group may take as long as its tests each could, up to half an hour.
    math(EXPR timeout "${timeout_per_test} * ${count}")
    if(timeout GREATER 1800)
      set(timeout 1800)
    endif()
    add_test("${name}" "${program}" "--gtest_filter=${filter}")
    # Before ctest has measured them, groups of more tests start first (COST).
    set_tests_properties("${name}" PROPERTIES
      WORKING_DIRECTORY "${working_dir}"
      TIMEOUT "${timeout}"
      COST "${count}"
      ENVIRONMENT "${environment}"
      LABELS "${label}")
  endforeach()
endfunction()
