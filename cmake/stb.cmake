# stb_image and stb_image_write, header-only from Debian's libstb-dev
# (/usr/include/stb). Only that folder goes on the include path, so that a
# cross build takes them without the host's other headers; the one source
# that defines their implementation is the tool's run_image.cpp.
if(NOT TARGET tervix_stb)
  find_path(TERVIX_STB_INCLUDE_DIR stb_image.h
    PATHS /usr/include/stb
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT TERVIX_STB_INCLUDE_DIR OR NOT EXISTS ${TERVIX_STB_INCLUDE_DIR}/stb_image_write.h)
    message(FATAL_ERROR
      "stb_image.h and stb_image_write.h not found in /usr/include/stb "
      "(install libstb-dev; scripts/install-deps does)")
  endif()
  add_library(tervix_stb INTERFACE)
  target_include_directories(tervix_stb SYSTEM INTERFACE ${TERVIX_STB_INCLUDE_DIR})
endif()
