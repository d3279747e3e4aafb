# The reliability suite: the crash safety of parameter writes (a child
# program that writes until it is killed) and the concurrency stress test
# over a copy of the library with the fakes beside it.
if(NOT TARGET reliability_test)
  return()
endif()

add_executable(reliability_crash_writer reliability_crash_writer.cpp)
target_link_libraries(reliability_crash_writer PRIVATE tervix_objects
  tervix_warnings)
target_include_directories(reliability_crash_writer PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR})

# Built into the same folder as the suite's program, which finds it there.
add_dependencies(reliability_test reliability_crash_writer)
target_compile_definitions(reliability_test PRIVATE
  "CRASH_WRITER_NAME=\"$<TARGET_FILE_NAME:reliability_crash_writer>\"")

if(COMMAND tervix_use_fakes)
  tervix_use_fakes(reliability_test)
endif()
