# The real-network part of the demo as a test: make the two networks and
# their images, pack them, and check what tervix-vision says about them.
# EMULATOR runs the Windows programs (empty natively).
set(TOOL ${EMULATOR} ${TOOL})
set(APP ${EMULATOR} ${APP})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(step expected)
  execute_process(COMMAND ${ARGN}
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

step("" ${PYTHON} ${MAKE_MODELS} .)
step("stripes.onx: ONXRT model" ${TOOL} pack --type ONXRT --params stripes.json
     stripes.onnx stripes.onx)
step("colours.onx: ONXRT model" ${TOOL} pack --type ONXRT --params colours.json
     colours.onnx colours.onx)
step("input \"data\" 32x32.*class 1 of 3, \"vertical stripes\", probability 0\\.9"
     ${APP} classify stripes.onx stripes.ppm)
# The disc (about 700 of 4608 pixels) is red, the square (784) blue; the
# network's half resolution makes both a little larger.
step("'#' red +7[0-9][0-9] pixels.*'o' blue +8[0-9][0-9] pixels"
     ${APP} segment colours.onx colours.ppm)
