# Release binaries ship stripped, with their debug information in a file
# beside each (<file>.debug), which a debugger finds through the binary's
# .gnu_debuglink, so that a crash report can still be symbolised.
if(TERVIX_SPLIT_DEBUG)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "TERVIX_SPLIT_DEBUG needs objcopy (binutils)")
  endif()
  add_compile_options(-g)
endif()

# Strips the target's file after each link and keeps its debug information
# in <file>.debug; does nothing unless TERVIX_SPLIT_DEBUG is on.
function(tervix_split_debug target)
  if(NOT TERVIX_SPLIT_DEBUG)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug
            $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded
            --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Keeping the debug information of $<TARGET_FILE_NAME:${target}> beside it"
    VERBATIM)
endfunction()
