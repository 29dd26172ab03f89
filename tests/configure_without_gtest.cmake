# Configures the project at SOURCE into BINARY (emptied first) as on a
# machine without GoogleTest, and checks what a newcomer sees: the configure
# succeeds, says once which package brings the tests, and leaves them out
# while the program stays; the test command then fails saying the same.
file(REMOVE_RECURSE ${BINARY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(all "${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed without GoogleTest:\n${all}")
endif()
string(REGEX MATCHALL "apt-get install libgtest-dev" said "${all}")
list(LENGTH said times)
if(NOT times EQUAL 1)
  message(FATAL_ERROR "the package that brings the tests is named ${times} times, not once:\n${all}")
endif()
if(all MATCHES "[Gg][Mm]ock")
  message(FATAL_ERROR "GoogleMock is asked for, though nothing uses it:\n${all}")
endif()
# A dry run (Ninja and Make both take -n) finds the program's target.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target kelb -- -n
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the program is no target:\n${out}${err}")
endif()
if(EXISTS ${BINARY}/tests)
  message(FATAL_ERROR "the tests were configured all the same")
endif()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${BINARY} --output-on-failure
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(rc EQUAL 0 OR NOT "${out}${err}" MATCHES "apt-get install libgtest-dev")
  message(FATAL_ERROR "the test command should fail and say what to install:\n${out}${err}")
endif()
file(REMOVE_RECURSE ${BINARY})
