# Writes OUTPUT, a CTest file with one test per GoogleTest suite of PROGRAM: each runs its suite's
# cases in one process (a sanitized process costs about a second to start and end). The list of
# the suites' names is left in the variable NAME_TESTS.
#   cmake -DPROGRAM=<exe> -DNAME=<name> -DOUTPUT=<file> -DWORKING_DIRECTORY=<dir> -DTIMEOUT=<s>
#         -P suite_tests.cmake
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests RESULT_VARIABLE result OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests : ${result}\n${errors}")
endif()
# Only the suites' names are read: characters that CMake's lists treat apart in a parameter's
# description are replaced first.
string(REGEX REPLACE "[][;\\\\]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(text "")
foreach(suite IN LISTS suites)
  string(APPEND text
         "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT} "
         "WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
endforeach()
string(APPEND text "set(${NAME}_TESTS [==[${suites}]==])\n")
file(WRITE "${OUTPUT}" "${text}")
