# What the demo tests share: step(expected command...) runs a command in
# WORK_DIR (through EMULATOR, when one is set) and stops the test unless it
# exits with 0 and its output matches the expected pattern.
function(step expected)
  execute_process(COMMAND ${EMULATOR} ${ARGN}
    WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  string(REPLACE ";" " " command "${ARGN}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${command}\nexited with ${status}\n${out}${err}")
  endif()
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${command}\nprinted\n${out}${err}\n"
                        "which does not match: ${expected}")
  endif()
  message(STATUS "${command}\n${out}")
endfunction()
