# The source tree configures with the engines left out, the benchmarks
# asked for: whatever needs an engine's target is left out with it.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(work ${WORK_DIR}/configure)
file(REMOVE_RECURSE ${work})
tervix_run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${work}/no_engines
  -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
  -DTERVIX_BUILD_ENGINES=OFF -DTERVIX_BUILD_BENCH=ON
  -DTERVIX_BUILD_TESTS=OFF -DTERVIX_INSTALL=OFF QUIET)
