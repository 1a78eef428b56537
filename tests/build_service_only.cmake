# The README's build line on a machine with only the service's packages, run
# as a test: configures a scratch tree with GoogleTest and nlohmann-json
# hidden from find_package and pkg-config seeing only libcurl (so no
# libsystemd), checks that the configure step says once that the tests are
# skipped and once that rjcheck and rjstatus are, and builds everything the
# line builds (the service and rjsim; no tool that needs what is missing, no
# test binary).
# Debug keeps the compile short; the flags differ from the default build only
# in optimisation and _FORTIFY_SOURCE.
#   cmake -DSOURCE_DIR=.. -DSCRATCH_DIR=.. -DC_COMPILER=.. -DCXX_COMPILER=.. -P build_service_only.cmake
foreach(var SOURCE_DIR SCRATCH_DIR C_COMPILER CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_service_only: ${var} not given")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH_DIR}")
# pkg-config's whole search path: a directory with libcurl's file alone.
execute_process(COMMAND pkg-config --variable=pcfiledir libcurl OUTPUT_VARIABLE curl_pc_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY "${SCRATCH_DIR}/pkgconfig")
file(COPY "${curl_pc_dir}/libcurl.pc" DESTINATION "${SCRATCH_DIR}/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${SCRATCH_DIR}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${SCRATCH_DIR}/build" -DCMAKE_BUILD_TYPE=Debug
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure without GoogleTest failed:\n${out}")
endif()
foreach(notice "GoogleTest not found, the tests are skipped"
               "rjcheck and rjstatus skipped: nlohmann-json3-dev or libsystemd-dev not found")
  string(REGEX MATCHALL "${notice}" notices "${out}")
  list(LENGTH notices count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected \"${notice}\" once, found it ${count} times:\n${out}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} --build "${SCRATCH_DIR}/build" -j2
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "build without GoogleTest failed:\n${out}")
endif()
if(NOT EXISTS "${SCRATCH_DIR}/build/rjlink" OR NOT EXISTS "${SCRATCH_DIR}/build/rjsim")
  message(FATAL_ERROR "the build made no rjlink or no rjsim")
endif()
foreach(absent rjlink_tests rjcheck rjstatus)
  if(EXISTS "${SCRATCH_DIR}/build/${absent}")
    message(FATAL_ERROR "${absent} was built without what it needs")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
message(STATUS "configured and built with the service's packages alone; tests and tools skipped as announced")
