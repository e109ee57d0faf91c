# Writes OUTPUT, a CTest file with one test per GoogleTest suite of PROGRAM: each runs its suite's
# cases in one process (a sanitized process costs about a second to start and end), with the
# number of its cases as its COST so that the larger suites start first.
#   cmake -DPROGRAM=<exe> -DOUTPUT=<file> -DWORKING_DIRECTORY=<dir> -DTIMEOUT=<s> -P suite_tests.cmake
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests RESULT_VARIABLE result OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests : ${result}\n${errors}")
endif()
# Only the suites' names and how many cases each has are read: characters that CMake's lists
# treat apart in a parameter's description are replaced first.
string(REGEX REPLACE "[][;\\\\]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
set(text "")
foreach(suite IN LISTS suites)
  string(APPEND text
         "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT} COST ${cases_${suite}} "
         "WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
