# A user's CMake project against the installed package: find_package
# accepts the installed major version and refuses others; the demo's
# classifier, built there, opens a model through the installed library and
# the back-end module beside it; the README's example runs as it stands.
# For Windows the project is cross-built with the same toolchain, its
# programs are put beside tervix.dll as an installed application's would
# be, and run under Wine, where the version resources are read too.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(work ${WORK_DIR}/find_package)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
tervix_extract_readme_example(${work}/example.c)

string(REPLACE "." ";" numbers ${VERSION})
list(GET numbers 0 major)
list(GET numbers 1 minor)
math(EXPR next_major "${major} + 1")
math(EXPR last_major "${major} - 1")

function(configure_consumer want build)
  set(configure -S ${CMAKE_CURRENT_LIST_DIR}/find_package -B ${build}
    -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
    -DWANT_VERSION=${want}
    -DEXAMPLES_DIR=${SOURCE_DIR}/examples
    -DREADME_EXAMPLE=${work}/example.c)
  if(TOOLCHAIN)
    # The toolchain searches its own root only; the package is named.
    list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
      -Dtervix_DIR=${PREFIX}/lib/cmake/tervix)
  else()
    list(APPEND configure -DCMAKE_PREFIX_PATH=${PREFIX})
  endif()
  tervix_run(COMMAND ${CMAKE_COMMAND} ${configure} ${ARGN})
  set(result "${result}" PARENT_SCOPE)
endfunction()

# Same major version: compatible; another major: not.
foreach(want ${next_major}.0 ${last_major}.9)
  configure_consumer(${want} ${work}/refused MAY_FAIL RESULT result)
  if(result MATCHES "^0")
    message(FATAL_ERROR "find_package(tervix ${want}) accepted ${VERSION}")
  endif()
  tervix_expect("${result}" "tervix" "${VERSION}")
  file(REMOVE_RECURSE ${work}/refused)
endforeach()
set(build ${work}/build)
# What tervix_copy_runtime must carry beside a program: a module's runtime
# file in its sub-directory, a link to it, and a debug file it leaves.
set(runtime_dir ${moduledir}/openvino)
file(MAKE_DIRECTORY ${runtime_dir}/nested)
file(WRITE ${runtime_dir}/nested/libruntime.so.7 "a runtime file")
file(WRITE ${runtime_dir}/libruntime.so.7.debug "its debug file")
if(NOT WINDOWS)
  file(CREATE_LINK nested/libruntime.so.7 ${runtime_dir}/libruntime.so SYMBOLIC)
endif()
configure_consumer(${major}.0 ${build})
tervix_run(COMMAND ${CMAKE_COMMAND} --build ${build})

# Where the programs run from: their build folder natively (CMake gives
# them the installed library's folder as their run-time path), the
# library's folder on Windows.
if(WINDOWS)
  set(run_dir ${bindir})
  foreach(program classify readme_example version_check)
    file(COPY ${build}/${program}.exe DESTINATION ${run_dir})
  endforeach()
else()
  set(run_dir ${build})
endif()

# A model for the sample back-end: its body, packed by the installed tool.
# Windows programs get names relative to their working folder.
file(COPY ${SOURCE_DIR}/examples/sample_model/params.json DESTINATION ${work})
tervix_run(RUN_WINDOWS COMMAND ${WORK_DIR}/build/examples/make-sample-body${exe}
  body.linc WORKING_DIRECTORY ${work})
tervix_run(RUN_WINDOWS COMMAND ${bindir}/tervix-model${exe} pack --type ONXRT
  --params params.json body.linc sample.onx WORKING_DIRECTORY ${work})
tervix_run(RUN_WINDOWS COMMAND ${run_dir}/classify${exe} sample.onx 230,30,40
  WORKING_DIRECTORY ${work} OUTPUT out)
tervix_expect("${out}" "class 0 of 4, \"red\"")

tervix_run(RUN_WINDOWS COMMAND ${run_dir}/readme_example${exe}
  WORKING_DIRECTORY ${work} OUTPUT out)
tervix_expect("${out}" ${TERVIX_README_EXAMPLE_PRINTS})

# tervix_copy_runtime: the program runs from its own folder, with the
# library and the module copied there (on Windows the system finds
# tervix.dll only there; on Linux the run-time path names only that folder).
set(app ${build}/app)
if(WINDOWS)
  set(copied tervix.dll)
else()
  set(copied libtervix.so.${major})
endif()
foreach(file ${copied} tervixcpudll.dll openvino/nested/libruntime.so.7)
  if(NOT EXISTS ${app}/${file})
    message(FATAL_ERROR "tervix_copy_runtime left out ${file}")
  endif()
endforeach()
if(EXISTS ${app}/openvino/libruntime.so.7.debug)
  message(FATAL_ERROR "tervix_copy_runtime copied a debug file")
endif()
if(NOT WINDOWS AND NOT IS_SYMLINK ${app}/openvino/libruntime.so)
  message(FATAL_ERROR "tervix_copy_runtime made a link a file")
endif()
file(COPY ${work}/sample.onx DESTINATION ${app})
tervix_run(RUN_WINDOWS COMMAND ${app}/copied_classify${exe} sample.onx
  230,30,40 WORKING_DIRECTORY ${app} OUTPUT out)
tervix_expect("${out}" "class 0 of 4, \"red\"")
file(REMOVE_RECURSE ${runtime_dir}/nested ${runtime_dir}/libruntime.so
  ${runtime_dir}/libruntime.so.7.debug)

if(WINDOWS)
  tervix_run(RUN_WINDOWS COMMAND ${run_dir}/version_check.exe
    tervix.dll tervix-model.exe WORKING_DIRECTORY ${bindir} OUTPUT out)
  tervix_expect("${out}" "tervix.dll: ${VERSION}, \"${VERSION}\""
    "tervix-model.exe: ${VERSION}")
endif()
