# Writes a CTest file with one test per suite of a GoogleTest binary: the suite's tests run in one
# process, in their usual order. Run after each link of the binary.
# -DBINARY=... -DOUTPUT=... -DLABEL=... -DWORKING_DIRECTORY=...
execute_process(COMMAND ${BINARY} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${result}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # A suite line is "Suite." or "Prefix/Suite.  # GetParam() = ..."; its tests follow, indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([==[${suite}]==] [==[${BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES LABELS ${LABEL} WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
  endif()
endforeach()
if(content STREQUAL "")
  message(FATAL_ERROR "${BINARY} listed no test suites")
endif()
file(WRITE "${OUTPUT}" "${content}")
