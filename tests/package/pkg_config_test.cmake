# A plain C program, the README's example as it stands, compiled with the
# flags of `pkg-config --cflags --libs tervix` against the installed
# package, and run the two ways the README gives for finding the library
# at run time: LD_LIBRARY_PATH, and a run-time path linked in.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(work ${WORK_DIR}/pkg_config)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
tervix_extract_readme_example(${work}/example.c)

set(env PKG_CONFIG_PATH=${PREFIX}/lib/pkgconfig)
tervix_run(COMMAND ${PKG_CONFIG} --modversion tervix ENVIRONMENT ${env}
  OUTPUT modversion)
if(NOT modversion STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "pkg-config gives version '${modversion}'")
endif()
tervix_run(COMMAND ${PKG_CONFIG} --cflags --libs tervix ENVIRONMENT ${env}
  OUTPUT flags)
string(STRIP "${flags}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
tervix_expect("${flags}" "-ltervix")

tervix_run(COMMAND ${CC} -Wall -Wextra -Werror example.c ${flags} -o example
  WORKING_DIRECTORY ${work})
tervix_run(COMMAND ./example WORKING_DIRECTORY ${work}
  ENVIRONMENT LD_LIBRARY_PATH=${PREFIX}/lib OUTPUT out)
tervix_expect("${out}" ${TERVIX_README_EXAMPLE_PRINTS})

tervix_run(COMMAND ${CC} -Wall -Wextra -Werror example.c ${flags}
  -Wl,-rpath,${PREFIX}/lib -o example_rpath WORKING_DIRECTORY ${work})
tervix_run(COMMAND ./example_rpath WORKING_DIRECTORY ${work} OUTPUT out)
tervix_expect("${out}" ${TERVIX_README_EXAMPLE_PRINTS})
