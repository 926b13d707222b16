# cmake -DBUILD_DIR=... -DWORK_DIR=... -DLIBDIR=... -DC_COMPILER=... -DPKG_CONFIG=...
#       [-DSANITIZE=...] -DGENERATOR=... [-DREADELF=...] -P install_check.cmake
#
# Installs the build into an empty prefix of its own, then builds installed_start.c against it
# twice, as applications do: with `pkg-config --cflags --libs kestavox`, and as a CMake project
# with find_package(kestavox); each program starts and stops the library with no setting and
# without LD_LIBRARY_PATH, so the installed library must find the software adapter's libraries
# beside it by itself, and the run path of every installed library is $ORIGIN alone. The prefix
# goes again at the end.
set(here ${CMAKE_CURRENT_LIST_DIR})
string(RANDOM LENGTH 12 tag)
set(prefix ${WORK_DIR}/prefix-${tag})
set(work ${WORK_DIR}/work-${tag})

function(fail what)
  file(REMOVE_RECURSE ${prefix} ${work})
  message(FATAL_ERROR "${what}")
endfunction()

# Runs an application built against the prefix, with the environment a user would have.
# The sanitizers' runtime takes over dlopen, and with it the library's own run path: their
# builds name the folder, as the build tree's tests do.
function(run_app program)
  set(env --unset=LD_LIBRARY_PATH)
  if(SANITIZE)
    set(env LD_LIBRARY_PATH=${prefix}/${LIBDIR})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${program} ${prefix}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("${program} failed (${rc}):\n${err}")
  endif()
endfunction()

if(NOT PKG_CONFIG)
  message("install check skipped: no pkg-config")
  return()
endif()
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("cmake --install failed (${rc}):\n${out}${err}")
endif()

# The installed libraries look for their neighbours beside themselves and nowhere else.
if(READELF)
  include(${here}/run_paths.cmake)
  check_run_paths(wrong ${READELF} TRUE ${prefix}/${LIBDIR})
  if(wrong)
    fail("installed run paths other than $ORIGIN:\n${wrong}")
  endif()
endif()

# pkg-config, as the README shows it.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs kestavox
  RESULT_VARIABLE rc OUTPUT_VARIABLE flags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  fail("pkg-config found no kestavox in ${prefix}:\n${err}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
set(sanitize_flags)
if(SANITIZE)
  set(sanitize_flags -fsanitize=${SANITIZE})
endif()
# The prefix is no system folder: the program names it as its run path, as a user would.
execute_process(
  COMMAND ${C_COMPILER} -std=c99 -pedantic -Werror ${sanitize_flags} ${here}/installed_start.c
          ${flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${work}/installed_start
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("building against pkg-config's flags (${flags}) failed:\n${out}${err}")
endif()
run_app(${work}/installed_start)

# find_package(kestavox) and its imported target.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${here}/consumer -B ${work}/consumer -G ${GENERATOR}
          -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
          "-DCMAKE_C_FLAGS=${sanitize_flags}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("configuring a find_package(kestavox) project failed:\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${work}/consumer
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("building a find_package(kestavox) project failed:\n${out}${err}")
endif()
run_app(${work}/consumer/installed_start)

file(REMOVE_RECURSE ${prefix} ${work})
