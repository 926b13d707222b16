# cmake -DBUILD_DIR=... -DREADELF=... -P build_run_paths_check.cmake
#
# What the build makes must not look for libraries in whatever folder it is started from: no
# run path of a library or program in the build tree holds an empty or relative element.
include(${CMAKE_CURRENT_LIST_DIR}/run_paths.cmake)
if(NOT READELF)
  message("run path check skipped: no readelf")
  return()
endif()
check_run_paths(wrong ${READELF} FALSE ${BUILD_DIR}/lib ${BUILD_DIR}/bin)
if(wrong)
  message(FATAL_ERROR "run paths that reach the current folder:\n${wrong}")
endif()
