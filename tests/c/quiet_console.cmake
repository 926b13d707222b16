# cmake -DPROGRAM=<c_quiet_console> -P quiet_console.cmake: runs the program with no log setting
# but the console switch, and judges its standard output: nothing at all with
# KESTAVOX_DISABLE_STDOUT_LOG=1; the log set-up's lines and the console log with 0 (so that the
# quiet run is quiet because of the switch).
foreach(switch 1 0)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=KESTAVOX_LOG_FILE --unset=KESTAVOX_LOG_LEVEL
            KESTAVOX_DISABLE_STDOUT_LOG=${switch} ${PROGRAM}
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "KESTAVOX_DISABLE_STDOUT_LOG=${switch}: the program failed (${rc}):\n${err}")
  endif()
  if(switch EQUAL 1 AND NOT out STREQUAL "")
    message(FATAL_ERROR "KESTAVOX_DISABLE_STDOUT_LOG=1, yet on standard output:\n${out}")
  endif()
  if(switch EQUAL 0)
    foreach(expected "Writing log to default location: /tmp/kestavox_" "Created log file: "
                     "starting Kestavox version")
      string(FIND "${out}" "${expected}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "KESTAVOX_DISABLE_STDOUT_LOG=0, no \"${expected}\" in:\n${out}")
      endif()
    endforeach()
  endif()
endforeach()
