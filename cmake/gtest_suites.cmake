# Writes a CTest file in which each test runs a few consecutive suites of a GoogleTest binary in one
# process, their tests in their usual order: a start of the binary costs most of a second, most
# suites far less. Run after each link of the binary.
# -DBINARY=... -DOUTPUT=... -DLABEL=... -DWORKING_DIRECTORY=... [-DSUITES_PER_TEST=8]
if(NOT DEFINED SUITES_PER_TEST)
  set(SUITES_PER_TEST 8)
endif()
execute_process(COMMAND ${BINARY} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${result}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # A suite line is "Suite." or "Prefix/Suite.  # GetParam() = ..."; its tests follow, indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH suites count)
if(count EQUAL 0)
  message(FATAL_ERROR "${BINARY} listed no test suites")
endif()
# A test is named by its first and last suite ("First..Last", or the suite alone).
set(content "")
math(EXPR last "${count} - 1")
foreach(start RANGE 0 ${last} ${SUITES_PER_TEST})
  list(SUBLIST suites ${start} ${SUITES_PER_TEST} batch)
  list(GET batch 0 name)
  list(GET batch -1 final)
  if(NOT final STREQUAL name)
    string(APPEND name "..${final}")
  endif()
  list(TRANSFORM batch APPEND ".*")
  list(JOIN batch ":" filter)
  string(APPEND content
    "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${LABEL} WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
endforeach()
file(WRITE "${OUTPUT}" "${content}")
