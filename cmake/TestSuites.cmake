# GoogleTest cases registered with ctest a suite per process: each entry `Suite.*` runs the cases of
# one suite one after another in one start of the test program, which spares the start of a large
# sanitized program for every case. A failing case is named in the entry's output
# ("[  FAILED  ] Suite.Case"). The suites named in CASE_PER_PROCESS keep an entry per case: those
# whose cases may skip on this computer (a skipped case shows as skipped, not as passed) or need a
# process of their own.
#
#   corvane_add_test_suites(<target> [DISCOVERY_TIMEOUT <s>] [CASE_PER_PROCESS <suite>...])
#
# The list is read from the program after every link (--gtest_list_tests) into
# <target>_suites.cmake, which ctest reads; <target>_TESTS there holds every entry's name.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  function(corvane_add_test_suites target)
    cmake_parse_arguments(arg "" "DISCOVERY_TIMEOUT" "CASE_PER_PROCESS" ${ARGN})
    if(NOT arg_DISCOVERY_TIMEOUT)
      set(arg_DISCOVERY_TIMEOUT 60)
    endif()
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
    string(REPLACE ";" "," one_case_suites "${arg_CASE_PER_PROCESS}")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D "EXECUTABLE=$<TARGET_FILE:${target}>" -D "OUT=${list_file}"
              -D "TARGET=${target}" -D "CASE_PER_PROCESS=${one_case_suites}"
              -D "TIMEOUT=${arg_DISCOVERY_TIMEOUT}" -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
              -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
      VERBATIM)
    file(WRITE ${include_file}
      "if(EXISTS \"${list_file}\")\n"
      "  include(\"${list_file}\")\n"
      "else()\n"
      "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endfunction()
  return()
endif()

# ---- script mode: the list of the built program into ctest's entries ----------------------------
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests WORKING_DIRECTORY "${WORKING_DIR}"
                TIMEOUT ${TIMEOUT} OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${output}")
endif()
string(REPLACE "," ";" one_case_suites "${CASE_PER_PROCESS}")

# A name in a bracket argument whose closing bracket it cannot hold.
function(quoted text out)
  set(eq "=")
  while(text MATCHES "]${eq}]")
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${text}]${eq}]" PARENT_SCOPE)
endfunction()

set(script "")
set(names "")
set(suite "")
set(cases "")
macro(flush_suite)
  list(FILTER cases EXCLUDE REGEX "^DISABLED_")
  if(suite AND cases AND NOT suite MATCHES "^DISABLED_")
    string(REGEX REPLACE "/.*" "" base "${suite}")
    string(REGEX REPLACE "^[^/]*/" "" base_after_prefix "${suite}")
    quoted("${EXECUTABLE}" exe)
    if(suite IN_LIST one_case_suites OR base IN_LIST one_case_suites OR base_after_prefix IN_LIST one_case_suites)
      foreach(c IN LISTS cases)
        quoted("${suite}.${c}" name)
        quoted("--gtest_filter=${suite}.${c}" filter)
        string(APPEND script "add_test(${name} ${exe} ${filter})\n"
               "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
               " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
        list(APPEND names "${suite}.${c}")
      endforeach()
    else()
      list(LENGTH cases count)
      quoted("${suite}.*" name)
      quoted("--gtest_filter=${suite}.*" filter)
      string(APPEND script "add_test(${name} ${exe} ${filter})\n"
             "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] COST ${count})\n")
      list(APPEND names "${suite}.*")
    endif()
  endif()
  set(cases "")
endmacro()

# The names hold no spaces; what follows one (a parameter's text) goes, with any bracket or
# semicolon it holds.
string(REGEX REPLACE " +#[^\n]*" "" output "${output}")
string(REPLACE "\n" ";" output "${output}")
foreach(line IN LISTS output)
  if(line MATCHES "^  ([^ ]+)")
    list(APPEND cases "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([^ ]+)\\.$")
    set(next_suite "${CMAKE_MATCH_1}")
    flush_suite()
    set(suite "${next_suite}")
  endif()
endforeach()
flush_suite()

set(list_text "")
foreach(n IN LISTS names)
  quoted("${n}" q)
  string(APPEND list_text " ${q}")
endforeach()
file(WRITE "${OUT}.new" "${script}set(${TARGET}_TESTS${list_text})\n")
file(RENAME "${OUT}.new" "${OUT}")
