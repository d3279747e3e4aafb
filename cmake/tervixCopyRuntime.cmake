# tervix_copy_runtime(<target>)
#
# After <target> (an executable) is built, copies beside it what it needs
# to run: the library (tervix.dll; on Linux one copy of libtervix.so under
# its SONAME name), the back-end modules that lie beside the library
# (tervixdll.dll, tervixcpudll.dll, tervixgpudll.dll) and their
# sub-directories (libtorch/, openvino/, tensorrt/) with whatever runtime
# files they hold, links kept as links. Debug files (.debug) stay behind.
# Files already there and unchanged are not copied again.
function(tervix_copy_runtime target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "tervix_copy_runtime: ${target} is no target")
  endif()
  if(NOT TARGET tervix::tervix)
    message(FATAL_ERROR "tervix_copy_runtime: no tervix::tervix target; "
      "find_package(tervix) or add_subdirectory it first")
  endif()
  if(WIN32)
    set(soname "")
  else()
    set(soname $<TARGET_SONAME_FILE_NAME:tervix::tervix>)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -DLIBRARY=$<TARGET_FILE:tervix::tervix>
      -DSONAME=${soname}
      -DDESTINATION=$<TARGET_FILE_DIR:${target}>
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tervixCopyRuntimeStep.cmake
    COMMENT "Copying the Tervix runtime beside ${target}"
    VERBATIM)
endfunction()
