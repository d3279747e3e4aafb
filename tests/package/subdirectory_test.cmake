# The source tree added to a user's project with add_subdirectory: only the
# library is built, its targets carry the prefix, and the README's example
# links against tervix::tervix and runs. Asked for, the tool comes too.
# Added with FetchContent, the project is configured the same way.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(work ${WORK_DIR}/subdirectory)
file(MAKE_DIRECTORY ${work})
tervix_extract_readme_example(${work}/example.c)

set(configure -S ${CMAKE_CURRENT_LIST_DIR}/subdirectory -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=Release
  -DTERVIX_SOURCE_DIR=${SOURCE_DIR}
  -DREADME_EXAMPLE=${work}/example.c)
tervix_run(COMMAND ${CMAKE_COMMAND} ${configure} -B ${work}/asking
  -DASK_FOR_TOOLS=ON -DTERVIX_BUILD_TOOLS=ON)
tervix_run(COMMAND ${CMAKE_COMMAND} ${configure} -B ${work}/fetched
  -DUSE_FETCHCONTENT=ON)
tervix_run(COMMAND ${CMAKE_COMMAND} ${configure} -B ${work}/build)
tervix_run(COMMAND ${CMAKE_COMMAND} --build ${work}/build --parallel 4)
tervix_run(COMMAND ${work}/build/readme_example WORKING_DIRECTORY ${work}
  OUTPUT out)
tervix_expect("${out}" ${TERVIX_README_EXAMPLE_PRINTS})

# tervix_copy_runtime from the subproject: the example runs from its own
# folder with the library copied there.
tervix_run(COMMAND ${work}/build/app/copied_example WORKING_DIRECTORY ${work}
  OUTPUT out)
tervix_expect("${out}" ${TERVIX_README_EXAMPLE_PRINTS})
