# Runs PROGRAM (ARGS, a ;-list) RUNS times in a row, each under TIMEOUT
# seconds; any run that does not end in time or fails fails the test.
# EMULATOR, when set, runs it (Wine for the Windows build).
foreach(var PROGRAM RUNS TIMEOUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "exit_runs.cmake needs -D${var}=...")
  endif()
endforeach()
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS}
    TIMEOUT ${TIMEOUT}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "run ${run} of ${RUNS}: ${rc}\n${out}${err}")
  endif()
  if(NOT out MATCHES "ran 20 forwards")
    message(FATAL_ERROR "run ${run} of ${RUNS} ran no forwards:\n${out}${err}")
  endif()
endforeach()
message(STATUS "${RUNS} runs ended in time")
