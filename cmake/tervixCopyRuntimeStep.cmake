# The step of tervix_copy_runtime (tervixCopyRuntime.cmake):
#   cmake -DLIBRARY=<library file> [-DSONAME=<name>] -DDESTINATION=<folder> -P ...
cmake_minimum_required(VERSION 3.21)
get_filename_component(from ${LIBRARY} DIRECTORY)
get_filename_component(name ${LIBRARY} NAME)
file(MAKE_DIRECTORY ${DESTINATION})

# On Linux the program asks for the library by its SONAME: one copy, under
# that name.
if(SONAME)
  set(name ${SONAME})
endif()
file(COPY_FILE ${LIBRARY} ${DESTINATION}/${name} ONLY_IF_DIFFERENT)

foreach(module tervixdll.dll tervixcpudll.dll tervixgpudll.dll)
  if(EXISTS ${from}/${module})
    file(COPY_FILE ${from}/${module} ${DESTINATION}/${module} ONLY_IF_DIFFERENT)
  endif()
endforeach()
foreach(subdirectory libtorch openvino tensorrt)
  if(IS_DIRECTORY ${from}/${subdirectory})
    file(COPY ${from}/${subdirectory} DESTINATION ${DESTINATION}
      PATTERN "*.debug" EXCLUDE)
  endif()
endforeach()
