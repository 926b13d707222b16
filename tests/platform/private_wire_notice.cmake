# cmake -DPROGRAM=<qsa_list_adapters> -DLIBS=<folder> -P private_wire_notice.cmake: a program
# that may not open packet sockets (run as nobody when the test runs as root) and has no wire
# setting starts the software adapter on the in-process wire, and says so once on standard
# error, with what the packet wire would need.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(as_user "")
if(uid EQUAL 0)
  find_program(SETPRIV setpriv)
  if(NOT SETPRIV)
    message("SKIP: running as root and setpriv (util-linux) is missing to run as another user")
    return()
  endif()
  set(as_user ${SETPRIV} --reuid=65534 --regid=65534 --clear-groups)
  # A build below a folder only its owner may enter (a private temporary folder) is out of
  # that user's reach.
  execute_process(COMMAND ${as_user} test -x ${PROGRAM} RESULT_VARIABLE reach)
  if(NOT reach EQUAL 0)
    message("SKIP: another user cannot reach ${PROGRAM}")
    return()
  endif()
endif()
execute_process(
  COMMAND ${as_user} ${CMAKE_COMMAND} -E env --unset=KVOX_SWA_WIRE --unset=KVOX_SWA_INTERFACES
          --unset=KVOX_SWA_DEBUG --unset=SYSFS_PATH LD_LIBRARY_PATH=${LIBS} ${PROGRAM}
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the program failed (${rc}):\n${out}${err}")
endif()
string(REPLACE ";" "," err "${err}") # a list would split the notice at its semicolon
string(REGEX MATCHALL "kswa_0 serves lo on the in-process wire: the host's other programs cannot see it[^\n]*CAP_NET_RAW"
       notices "${err}")
list(LENGTH notices count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected the notice once on standard error, found it ${count} times in:\n${err}")
endif()
