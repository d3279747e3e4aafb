# Builds this source tree as a release (stripped, debug files beside),
# installs it into PREFIX with the sample back-end's component, and checks
# what was installed: the files and links, one version everywhere, stripped
# binaries with their debug files, and no path of this machine in the
# import libraries or the package files.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(build ${WORK_DIR}/build)
set(configure -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=Release -DTERVIX_SPLIT_DEBUG=ON
  -DTERVIX_BUILD_TESTS=OFF -DTERVIX_INSTALL=ON)
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
tervix_run(COMMAND ${CMAKE_COMMAND} ${configure})
tervix_run(COMMAND ${CMAKE_COMMAND} --build ${build} --parallel 4)
file(REMOVE_RECURSE ${PREFIX})
tervix_run(COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${PREFIX})
# The sample back-end takes the CPU engine's place. The install skips a file
# whose copy there is newer ("Up-to-date"), as the engine's is when it was
# linked after the sample: it goes first.
file(REMOVE ${moduledir}/tervixcpudll.dll ${moduledir}/tervixcpudll.dll.debug)
tervix_run(COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${PREFIX}
  --component tervix_sample)

# The files.
set(files
  include/tervix.h include/tervix_vision.h include/tervix_version.h
  lib/cmake/tervix/tervixConfig.cmake
  lib/cmake/tervix/tervixConfigVersion.cmake
  lib/cmake/tervix/tervixTargets.cmake
  lib/pkgconfig/tervix.pc
  share/doc/tervix/README.md
  share/doc/tervix/docs/backends.md)
if(WINDOWS)
  set(library bin/tervix.dll)
  list(APPEND files lib/libtervix.dll.a lib/tervix.lib lib/tervix.def)
else()
  set(library lib/libtervix.so.${VERSION})
endif()
set(module ${moduledir}/tervixcpudll.dll)
set(binaries ${PREFIX}/${library} ${PREFIX}/bin/tervix-model${exe} ${module})
foreach(file IN LISTS files)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(NOT IS_DIRECTORY ${moduledir}/openvino)
  message(FATAL_ERROR "the back-end module's sub-directory is missing")
endif()
# The CPU module's ONNX Runtime in its sub-directory, with the licence and
# the notices that come with it.
if(ONNXRUNTIME_FILE)
  foreach(file ${ONNXRUNTIME_FILE} onnxruntime-LICENSE.txt onnxruntime-node-README.md)
    if(NOT EXISTS ${moduledir}/openvino/${file})
      message(FATAL_ERROR "not installed: ${moduledir}/openvino/${file}")
    endif()
  endforeach()
  file(SIZE ${moduledir}/openvino/${ONNXRUNTIME_FILE} runtime_size)
  if(runtime_size LESS 1000000)
    message(FATAL_ERROR "openvino/${ONNXRUNTIME_FILE} is ${runtime_size} bytes: no runtime")
  endif()
  file(READ ${moduledir}/openvino/onnxruntime-LICENSE.txt license)
  tervix_expect("${license}" "Upstream-Name: ONNX Runtime"
    "Permission is hereby granted, free of charge"
    "Apache License")
endif()
if(NOT WINDOWS)
  # The SONAME's link and the linker's link.
  foreach(link libtervix.so.1:libtervix.so.${VERSION} libtervix.so:libtervix.so.1)
    string(REPLACE ":" ";" link ${link})
    list(GET link 0 name)
    list(GET link 1 target)
    file(READ_SYMLINK ${PREFIX}/lib/${name} points_to)
    if(NOT points_to STREQUAL target)
      message(FATAL_ERROR "lib/${name} links to '${points_to}', not ${target}")
    endif()
  endforeach()
endif()

# One version: the header's, the project's, the SONAME's and the tool's.
# (The Windows version resources are read by the find_package test.)
file(STRINGS ${PREFIX}/include/tervix_version.h defines
  REGEX "^#define TERVIX_VERSION")
tervix_expect("${defines}" "TERVIX_VERSION \"${VERSION}\"")
string(REPLACE "." ";" numbers ${VERSION})
list(GET numbers 0 major)
list(GET numbers 1 minor)
list(GET numbers 2 patch)
tervix_expect("${defines}"
  "TERVIX_VERSION_MAJOR ${major};" "TERVIX_VERSION_MINOR ${minor};"
  "TERVIX_VERSION_PATCH ${patch}")
tervix_run(COMMAND ${OBJDUMP} -p ${PREFIX}/${library} OUTPUT headers QUIET)
if(WINDOWS)
  tervix_expect("${headers}" "\nName[ \t]+[0-9a-f]+ tervix\\.dll\n")
else()
  tervix_expect("${headers}" "SONAME +libtervix\\.so\\.${major}\n")
endif()
# The sample back-end binds its own symbols inside itself on Linux, as
# docs/backends.md asks of every module.
if(NOT WINDOWS)
  tervix_run(COMMAND ${OBJDUMP} -p ${module} OUTPUT module_headers QUIET)
  tervix_expect("${module_headers}" "\n +SYMBOLIC +")
endif()

# The exports are the 20 functions of the export list, and nothing else.
file(STRINGS ${SOURCE_DIR}/src/tervix.def listed REGEX "^ +Tervix_")
list(TRANSFORM listed STRIP)
list(SORT listed)
if(WINDOWS)
  string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [A-Za-z_0-9]+\n" exports "${headers}")
  list(TRANSFORM exports REPLACE "^.*\\] ([A-Za-z_0-9]+)\n$" "\\1")
else()
  tervix_run(COMMAND ${OBJDUMP} -T ${PREFIX}/${library} OUTPUT symbols QUIET)
  string(REGEX MATCHALL "\n[0-9a-f]+ g [^\n]*" exports "${symbols}")
  list(TRANSFORM exports REPLACE "^.* ([^ ]+)$" "\\1")
endif()
list(SORT exports)
list(LENGTH listed count)
if(NOT count EQUAL 20 OR NOT exports STREQUAL listed)
  message(FATAL_ERROR "the library exports\n${exports}\nnot the list\n${listed}")
endif()

# Every installed back-end module exports its 17 entry points and nothing
# else: none of its engine's C++ reaches the process's symbol scope.
file(STRINGS ${SOURCE_DIR}/backends/common/module.def entry_points
  REGEX "^ +Tervix_")
list(TRANSFORM entry_points STRIP)
list(SORT entry_points)
file(GLOB installed_modules ${moduledir}/tervix*dll.dll)
foreach(installed IN LISTS installed_modules)
  if(WINDOWS)
    tervix_run(COMMAND ${OBJDUMP} -p ${installed} OUTPUT module_table QUIET)
    string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [A-Za-z_0-9]+\n" module_exports
      "${module_table}")
    list(TRANSFORM module_exports REPLACE "^.*\\] ([A-Za-z_0-9]+)\n$" "\\1")
  else()
    tervix_run(COMMAND ${OBJDUMP} -T ${installed} OUTPUT module_table QUIET)
    string(REGEX MATCHALL "\n[0-9a-f]+ [gw] [^\n]*" module_exports
      "${module_table}")
    list(FILTER module_exports EXCLUDE REGEX " \\*UND\\* ")
    list(TRANSFORM module_exports REPLACE "^.* ([^ ]+)$" "\\1")
  endif()
  list(SORT module_exports)
  if(NOT module_exports STREQUAL entry_points)
    message(FATAL_ERROR "${installed} exports\n${module_exports}\nnot the entry points")
  endif()
endforeach()

# The TorchScript module, where the build has LibTorch: a module without
# LibTorch among its needs, and its engine in libtorch/, a library whose one
# export is the seam the module loads it by.
set(torch_module ${moduledir}/tervixdll.dll)
set(torch_engine ${moduledir}/libtorch/tervixtorch.so)
if(EXISTS ${torch_module})
  if(NOT EXISTS ${torch_engine})
    message(FATAL_ERROR "tervixdll.dll is installed without its engine ${torch_engine}")
  endif()
  tervix_run(COMMAND ${OBJDUMP} -p ${torch_module} OUTPUT torch_module_headers QUIET)
  if(torch_module_headers MATCHES "NEEDED +lib(torch|c10)")
    message(FATAL_ERROR "tervixdll.dll needs LibTorch itself:\n${torch_module_headers}")
  endif()
  tervix_run(COMMAND ${OBJDUMP} -p ${torch_engine} OUTPUT torch_engine_headers QUIET)
  tervix_expect("${torch_engine_headers}" "NEEDED +libtorch" "\n +SYMBOLIC +")
  tervix_run(COMMAND ${OBJDUMP} -T ${torch_engine} OUTPUT torch_engine_table QUIET)
  string(REGEX MATCHALL "\n[0-9a-f]+ [gw] [^\n]*" torch_engine_exports
    "${torch_engine_table}")
  list(FILTER torch_engine_exports EXCLUDE REGEX " \\*UND\\* ")
  list(TRANSFORM torch_engine_exports REPLACE "^.* ([^ ]+)$" "\\1")
  if(NOT torch_engine_exports STREQUAL "TervixTorchEngineSeam")
    message(FATAL_ERROR "${torch_engine} exports\n${torch_engine_exports}\n"
      "not TervixTorchEngineSeam alone")
  endif()
  list(APPEND binaries ${torch_module} ${torch_engine})
elseif(NOT WINDOWS)
  message(FATAL_ERROR "no tervixdll.dll installed")
endif()

tervix_run(RUN_WINDOWS COMMAND ${PREFIX}/bin/tervix-model${exe} --version
  OUTPUT tool_version)
if(NOT tool_version STREQUAL "tervix-model ${VERSION}\n")
  message(FATAL_ERROR "tervix-model --version says '${tool_version}'")
endif()

# Stripped, each with its debug information in <file>.debug beside it,
# named by its debug link.
foreach(binary IN LISTS binaries)
  get_filename_component(name ${binary} NAME)
  tervix_run(COMMAND ${OBJDUMP} -h ${binary} OUTPUT sections QUIET)
  if(sections MATCHES " \\.debug_")
    message(FATAL_ERROR "${name} still carries debug sections:\n${sections}")
  endif()
  if(sections MATCHES " \\.symtab")
    message(FATAL_ERROR "${name} still carries a symbol table")
  endif()
  tervix_expect("${sections}" " \\.gnu_debuglink ")
  file(STRINGS ${binary} link REGEX "^${name}\\.debug$")
  if(NOT link)
    message(FATAL_ERROR "${name} links to no ${name}.debug")
  endif()
  if(NOT EXISTS ${binary}.debug)
    message(FATAL_ERROR "${name}.debug is not installed beside it")
  endif()
  tervix_run(COMMAND ${OBJDUMP} -h ${binary}.debug OUTPUT sections QUIET)
  tervix_expect("${sections}" " \\.debug_info " " \\.debug_line ")
endforeach()
# A debugger given the stripped file finds the debug file by its link, and
# with it each function's source line.
foreach(binary ${PREFIX}/${library} ${PREFIX}/bin/tervix-model${exe})
  tervix_run(COMMAND ${GDB} -nx -batch
    -ex "info line Tervix_SetInferParamToModelFile" ${binary} OUTPUT line)
  tervix_expect("${line}" "^Line [0-9]+ of \"[^\"]*param_exports\\.cpp\"")
endforeach()

# Neither the import libraries nor the package files name a folder of the
# machine that built them, not even in the form dlltool gives the names of
# its members (every character but letters and digits made "_").
set(portable lib/cmake/tervix/tervixConfig.cmake
  lib/cmake/tervix/tervixTargets.cmake lib/pkgconfig/tervix.pc
  ${library} bin/tervix-model${exe})
if(WINDOWS)
  list(APPEND portable lib/libtervix.dll.a lib/tervix.lib)
endif()
foreach(file IN LISTS portable)
  file(STRINGS ${PREFIX}/${file} texts)
  foreach(folder ${build} ${SOURCE_DIR} ${PREFIX})
    string(MAKE_C_IDENTIFIER "${folder}" mangled)
    foreach(form "${folder}" "${mangled}")
      string(FIND "${texts}" "${form}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${file} names ${form}")
      endif()
    endforeach()
  endforeach()
endforeach()
