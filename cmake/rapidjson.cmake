# RapidJSON is header-only. The cross compiler must not see the host's whole
# /usr/include, so its headers are reached through a folder of the build tree
# that links to the host's rapidjson folder alone.
find_path(TERVIX_RAPIDJSON_DIR rapidjson/document.h
  PATHS /usr/include /usr/local/include
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT TERVIX_RAPIDJSON_DIR)
  message(FATAL_ERROR "RapidJSON not found (Debian: rapidjson-dev)")
endif()

set(_tervix_rapidjson_include ${PROJECT_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${_tervix_rapidjson_include})
file(CREATE_LINK ${TERVIX_RAPIDJSON_DIR}/rapidjson
  ${_tervix_rapidjson_include}/rapidjson SYMBOLIC)

add_library(tervix_rapidjson INTERFACE)
target_include_directories(tervix_rapidjson SYSTEM INTERFACE ${_tervix_rapidjson_include})
# Misuse of the DOM must stop the tests, not read garbage.
if(TERVIX_JSON_ASSERTS)
  target_compile_definitions(tervix_rapidjson INTERFACE TERVIX_JSON_ASSERTS=1)
endif()
