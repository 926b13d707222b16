# cmake -DPROGRAM=<qsa_list_adapters> -DLIBS=<folder> [-DWIRE=packet] -P private_wire_notice.cmake:
# a program that may not open packet sockets (run as nobody when the test runs as root) and has
# no wire setting starts the software adapter on the in-process wire, and says so once on
# standard error, with what the packet wire would need. With the packet wire chosen by name
# (WIRE=packet) it serves no adapter instead, and says once which wire cannot open and why.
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
if(WIRE STREQUAL "packet")
  set(wire KVOX_SWA_WIRE=packet)
  set(notice "the packet wire \\(KVOX_SWA_WIRE=packet\\) cannot open on lo \\(packet socket: Operation not permitted[^\n]*CAP_NET_RAW[^\n]*\\): no adapter is served")
else()
  set(wire --unset=KVOX_SWA_WIRE)
  set(notice "kswa_0 serves lo on the in-process wire: the host's other programs cannot see it[^\n]*CAP_NET_RAW")
endif()
execute_process(
  COMMAND ${as_user} ${CMAKE_COMMAND} -E env ${wire} --unset=KVOX_SWA_INTERFACES
          --unset=KVOX_SWA_DEBUG --unset=SYSFS_PATH LD_LIBRARY_PATH=${LIBS} ${PROGRAM}
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
if(WIRE STREQUAL "packet")
  if(rc EQUAL 0 OR NOT err MATCHES "no adapter listed")
    message(FATAL_ERROR "adapters were listed (${rc}):\n${out}${err}")
  endif()
elseif(NOT rc EQUAL 0)
  message(FATAL_ERROR "the program failed (${rc}):\n${out}${err}")
endif()
string(REPLACE ";" "," err "${err}") # a list would split the notice at its semicolon
string(REGEX MATCHALL "${notice}" notices "${err}")
list(LENGTH notices count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected the notice once on standard error, found it ${count} times in:\n${err}")
endif()
