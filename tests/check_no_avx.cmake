# Fails when a Windows binary holds an AVX or AVX-512 instruction (one that
# names a ymm or zmm register). MinGW-w64 does not keep the stack 32-byte
# aligned for AVX spills in every case, so the CPU engine is built for SSE.
#   cmake -DOBJDUMP=... -DBINARY=... -P check_no_avx.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND ${OBJDUMP} -d --no-show-raw-insn ${BINARY}
  COMMAND grep -m 3 -E "%[yz]mm[0-9]"
  OUTPUT_VARIABLE found
  RESULTS_VARIABLE rcs)
list(GET rcs 0 dump_rc)
if(NOT dump_rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -d ${BINARY} failed")
endif()
if(found)
  # Unwrapped, for a test to match.
  message(STATUS "AVX instructions found, for example:\n${found}")
  message(FATAL_ERROR "${BINARY} holds AVX instructions")
endif()
