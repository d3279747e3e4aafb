# The demo's road on freshly made files: make the sample body, pack it, change
# the input size, classify through the library and the sample back-end,
# rename the labels and classify again. Each step must succeed and say what
# it is expected to say. EMULATOR runs the Windows programs (empty natively).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${PARAMS} DESTINATION ${WORK_DIR})
get_filename_component(params_name ${PARAMS} NAME)

include(${CMAKE_CURRENT_LIST_DIR}/demo_step.cmake)

step("" ${MAKE_BODY} body.linc)
step("sample.onx: ONXRT model" ${TOOL} pack --type ONXRT --params ${params_name}
     body.linc sample.onx)
step("height 64 -> 24, width 64 -> 32; time stamp renewed"
     ${TOOL} set sample.onx width=32 height=24)
step("\"width\":32.*\"labels\":\\[\"red\",\"green\",\"blue\",\"grey\"\\]"
     ${TOOL} info --json sample.onx)
step("input 32x24, 3 channels, 4 labels.*class 0 of 4, \"red\""
     ${APP} sample.onx 230,30,40)
step("class 2 of 4, \"blue\"" ${APP} sample.onx 40,60,220)
step("class 3 of 4, \"grey\"" ${APP} sample.onx 128,128,128)
step("labels now rot, gruen, blau, grau"
     ${TOOL} labels sample.onx --set rot gruen blau grau)
step("class 1 of 4, \"gruen\"" ${APP} sample.onx 30,200,40)
