# The source entries that scripts/build-opencv-mingw derives from an apt
# configuration: every enabled deb entry, one-line or deb822, as deb-src
# with its options; comments, disabled stanzas, files apt does not read and
# entries that are deb-src already stay out.
#   cmake -DSCRIPT=... -DAPT_DIR=... -DEXPECTED=... -P derive_sources_test.cmake
execute_process(COMMAND ${SCRIPT} --derive-sources ${APT_DIR}
  OUTPUT_VARIABLE got RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SCRIPT} --derive-sources exited with ${rc}: ${err}")
endif()
file(READ ${EXPECTED} expected)
if(NOT got STREQUAL expected)
  message(FATAL_ERROR "derived\n${got}\nexpected\n${expected}")
endif()
