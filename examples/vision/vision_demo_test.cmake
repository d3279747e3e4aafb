# The real-network part of the demo as a test: make the two networks and
# their images, pack them, and check what tervix-vision says about them.
# EMULATOR runs the Windows programs (empty natively).
set(TOOL ${EMULATOR} ${TOOL})
set(APP ${EMULATOR} ${APP})
# The generator is a host program: step() itself runs nothing under EMULATOR.
set(EMULATOR "")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/../demo_step.cmake)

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
