# Where the package's files go, relative to the install prefix. The
# back-end modules must lie beside the library's own file: bin/ beside
# tervix.dll, lib/ beside libtervix.so.
if(WIN32)
  set(TERVIX_INSTALL_MODULE_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(TERVIX_INSTALL_MODULE_DIR ${CMAKE_INSTALL_LIBDIR})
endif()

# The sub-directory each back-end module's own dependencies go into, by the
# module's file name.
set(TERVIX_SUBDIR_tervixdll libtorch)
set(TERVIX_SUBDIR_tervixcpudll openvino)
set(TERVIX_SUBDIR_tervixgpudll tensorrt)

# tervix_install_backend_module(TARGET [COMPONENT NAME] [EXCLUDE_FROM_ALL])
#
# For a back-end module built here (a MODULE library whose OUTPUT_NAME is
# tervixdll, tervixcpudll or tervixgpudll, set before this call): strips it
# in release builds with its debug file beside it, and installs it beside
# the library together with its empty sub-directory (libtorch, openvino,
# tensorrt), where its own dependencies are to be put. COMPONENT defaults
# to Runtime, the library's own.
function(tervix_install_backend_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "EXCLUDE_FROM_ALL" "COMPONENT" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR
      "tervix_install_backend_module: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT type STREQUAL "MODULE_LIBRARY" OR NOT DEFINED TERVIX_SUBDIR_${name})
    message(FATAL_ERROR
      "tervix_install_backend_module: ${target} must be a MODULE library "
      "named tervixdll, tervixcpudll or tervixgpudll (OUTPUT_NAME)")
  endif()
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT Runtime)
  endif()
  set(exclude)
  if(arg_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()

  tervix_split_debug(${target})
  if(NOT TERVIX_INSTALL)
    return()
  endif()
  # A MODULE library installs as LIBRARY on every system.
  install(TARGETS ${target}
    LIBRARY DESTINATION ${TERVIX_INSTALL_MODULE_DIR}
    COMPONENT ${arg_COMPONENT} ${exclude})
  install(DIRECTORY DESTINATION
    ${TERVIX_INSTALL_MODULE_DIR}/${TERVIX_SUBDIR_${name}}
    COMPONENT ${arg_COMPONENT} ${exclude})
  if(TERVIX_SPLIT_DEBUG)
    install(FILES $<TARGET_FILE:${target}>.debug
      DESTINATION ${TERVIX_INSTALL_MODULE_DIR}
      COMPONENT ${arg_COMPONENT} ${exclude})
  endif()
endfunction()
