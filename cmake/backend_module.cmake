# tervix_backend_module(<target>): what every back-end module that the
# project builds needs, whatever its engine. The target is a MODULE library.
#
# - The file name the library looks for: no "lib" prefix and ".dll" on both
#   systems (set OUTPUT_NAME to the back-end's own name).
# - TERVIX_BUILD: the module defines the Tervix_* functions, so tervix.h
#   must not declare them imported from the DLL.
# - Linux: -Bsymbolic. A module exports the same Tervix_* names as
#   libtervix.so, which an application has already put in the process's
#   global scope; without it, the module's calls to its own entries bind
#   to the library's exports (a Tervix_GetDeviceInfo from its
#   Tervix_InitGlobalLog would re-enter the library, a Tervix_Init from its
#   Tervix_InitV2 would raise the library's count). A Windows DLL binds its
#   own calls at link time and needs nothing.
# - Linux: --no-undefined, so a missing symbol fails the link, not the load.
function(tervix_backend_module target)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll")
  target_compile_definitions(${target} PRIVATE TERVIX_BUILD)
  if(NOT WIN32)
    target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
  endif()
endfunction()
