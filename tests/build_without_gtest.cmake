# The README's build line on a machine without GoogleTest, run as a test:
# configures a scratch tree with GoogleTest hidden from find_package, checks
# that the configure step says once that the tests are skipped, and builds
# everything the line builds (the service and the tools, no test binary).
# Debug keeps the compile short; the flags differ from the default build only
# in optimisation and _FORTIFY_SOURCE.
#   cmake -DSOURCE_DIR=.. -DSCRATCH_DIR=.. -DC_COMPILER=.. -DCXX_COMPILER=.. -P build_without_gtest.cmake
foreach(var SOURCE_DIR SCRATCH_DIR C_COMPILER CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_without_gtest: ${var} not given")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${SCRATCH_DIR}" -DCMAKE_BUILD_TYPE=Debug
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure without GoogleTest failed:\n${out}")
endif()
string(REGEX MATCHALL "GoogleTest not found, the tests are skipped" notices "${out}")
list(LENGTH notices count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected the skip notice once, found it ${count} times:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build "${SCRATCH_DIR}" -j2
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "build without GoogleTest failed:\n${out}")
endif()
if(NOT EXISTS "${SCRATCH_DIR}/rjlink" OR NOT EXISTS "${SCRATCH_DIR}/rjsim")
  message(FATAL_ERROR "the build made no rjlink or no rjsim")
endif()
if(EXISTS "${SCRATCH_DIR}/rjlink_tests")
  message(FATAL_ERROR "a test binary was built without GoogleTest")
endif()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
message(STATUS "configured and built without GoogleTest; tests skipped as announced")
