# The ONNX Runtime that the CPU engine loads for ONNX bodies: its C API
# headers and the prebuilt library of this target, which
# scripts/fetch-onnxruntime fetches, checks and caches by version (seconds
# on the first configure, nothing later). A failed step stops the configure,
# so the engine is never built without it. TERVIX_ONNXRUNTIME_DIR names
# another such folder to use instead.
#
# Sets TERVIX_ONNXRUNTIME_VERSION, TERVIX_ONNXRUNTIME_INCLUDE_DIR,
# TERVIX_ONNXRUNTIME_LIBRARY (the file that goes into the module's
# sub-directory) and TERVIX_ONNXRUNTIME_LICENSES (the texts that go beside
# it).
set(TERVIX_ONNXRUNTIME_DIR "" CACHE PATH
  "A folder laid out as scripts/fetch-onnxruntime makes it, to use instead")

if(TERVIX_ONNXRUNTIME_DIR)
  set(_tervix_ort_dir ${TERVIX_ONNXRUNTIME_DIR})
else()
  set(_tervix_fetch_ort ${PROJECT_SOURCE_DIR}/scripts/fetch-onnxruntime)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tervix_fetch_ort})
  if(WIN32)
    set(_tervix_ort_target windows)
  else()
    set(_tervix_ort_target linux)
  endif()
  message(STATUS "ONNX Runtime: scripts/fetch-onnxruntime --check ${_tervix_ort_target}")
  execute_process(COMMAND ${_tervix_fetch_ort} --check ${_tervix_ort_target}
    OUTPUT_VARIABLE _tervix_ort_out
    RESULT_VARIABLE _tervix_ort_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _tervix_ort_rc EQUAL 0)
    message(FATAL_ERROR
      "scripts/fetch-onnxruntime failed (${_tervix_ort_rc}); its FAILED line "
      "above names the step. The CPU engine cannot be built without ONNX Runtime.")
  endif()
  string(REGEX REPLACE ".*\n" "" _tervix_ort_dir "${_tervix_ort_out}")
endif()

# The folder is named by the version.
get_filename_component(TERVIX_ONNXRUNTIME_VERSION ${_tervix_ort_dir} NAME)
set(TERVIX_ONNXRUNTIME_INCLUDE_DIR ${_tervix_ort_dir}/include)
if(WIN32)
  set(TERVIX_ONNXRUNTIME_LIBRARY ${_tervix_ort_dir}/win32-x64/onnxruntime.dll)
else()
  set(TERVIX_ONNXRUNTIME_LIBRARY
    ${_tervix_ort_dir}/linux-x64/libonnxruntime.so.${TERVIX_ONNXRUNTIME_VERSION})
endif()
set(TERVIX_ONNXRUNTIME_LICENSES
  ${_tervix_ort_dir}/onnxruntime-LICENSE.txt
  ${_tervix_ort_dir}/onnxruntime-node-README.md)
foreach(_tervix_file ${TERVIX_ONNXRUNTIME_INCLUDE_DIR}/onnxruntime_c_api.h
    ${TERVIX_ONNXRUNTIME_LIBRARY} ${TERVIX_ONNXRUNTIME_LICENSES})
  if(NOT EXISTS ${_tervix_file})
    message(FATAL_ERROR "ONNX Runtime in ${_tervix_ort_dir} lacks ${_tervix_file}")
  endif()
endforeach()
message(STATUS "ONNX Runtime ${TERVIX_ONNXRUNTIME_VERSION}: ${_tervix_ort_dir}")
