# The TorchScript part of the demo as a test: the stripes classifier as an
# ONNX file on the CPU engine and as a TorchScript file on the TorchScript
# engine, one picture, the same answer through the same program.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/../demo_step.cmake)

step("" ${PYTHON} -B ${MAKE_MODELS} .)
step("" ${PYTHON} -B ${MAKE_TORCH_MODEL} .)
step("stripes.onx: ONXRT model" ${TOOL} pack --type ONXRT --params stripes.json
     stripes.onnx stripes.onx)
step("stripes.pt: TORCH model" ${TOOL} pack --type TORCH
     --params stripes_torch.json stripes.torchscript stripes.pt)
foreach(model stripes.onx stripes.pt)
  step("32x32.*class 1 of 3, \"vertical stripes\", probability 0\\.9"
       ${APP} classify ${model} stripes.ppm)
endforeach()
