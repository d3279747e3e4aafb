# The OpenCV that the Windows CPU engine links statically. No package
# carries it for MinGW-w64, so scripts/build-opencv-mingw cross-builds it
# from Debian's sources into a cache folder: minutes on the first
# configure, nothing on later ones. TERVIX_OPENCV_MINGW_DIR names another
# build to use instead (the folder holding its OpenCVConfig.cmake).
set(TERVIX_OPENCV_MINGW_DIR "" CACHE PATH
  "OpenCV for MinGW-w64 to use instead of building one from Debian's sources")

if(TERVIX_OPENCV_MINGW_DIR)
  set(_tervix_opencv_dir ${TERVIX_OPENCV_MINGW_DIR})
else()
  set(_tervix_build_opencv ${PROJECT_SOURCE_DIR}/scripts/build-opencv-mingw)
  # The script runs on every configure: the cache folder is keyed by the
  # script and the toolchain, so an edit of either builds anew.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${_tervix_build_opencv} ${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake)
  message(STATUS "OpenCV for MinGW-w64: scripts/build-opencv-mingw")
  execute_process(COMMAND ${_tervix_build_opencv}
    OUTPUT_VARIABLE _tervix_opencv_out
    RESULT_VARIABLE _tervix_opencv_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _tervix_opencv_rc EQUAL 0)
    message(FATAL_ERROR
      "scripts/build-opencv-mingw failed (${_tervix_opencv_rc}); its last "
      "message above names the step. The Windows CPU engine cannot be built.")
  endif()
  string(REGEX REPLACE ".*\n" "" _tervix_opencv_dir "${_tervix_opencv_out}")
endif()

# OpenCV's dnn names the protobuf it was built with as protobuf::libprotobuf;
# the script installs that protobuf beside it.
get_filename_component(_tervix_protobuf_dir
  ${_tervix_opencv_dir}/../../../../protobuf/lib/cmake/protobuf ABSOLUTE)
# Set anew on every configure, like OpenCV_DIR: a new build of the script
# lies in a new folder.
if(EXISTS ${_tervix_protobuf_dir})
  set(protobuf_DIR ${_tervix_protobuf_dir} CACHE PATH "protobuf for MinGW-w64" FORCE)
endif()
find_package(protobuf 3.21 REQUIRED CONFIG)

set(OpenCV_DIR ${_tervix_opencv_dir} CACHE PATH "OpenCV for MinGW-w64" FORCE)
find_package(OpenCV 4.6 REQUIRED COMPONENTS core imgproc dnn)
message(STATUS "OpenCV for MinGW-w64: ${OpenCV_DIR}")
