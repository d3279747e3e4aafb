# What the package tests share: running a step, and the README's C example.

# Runs a command (through EMULATOR when RUN_WINDOWS is given) and stops the
# test when it fails, unless MAY_FAIL; RESULT then gets the exit status
# followed by the output. The output goes into the variable named by
# OUTPUT, and into the log unless QUIET.
function(tervix_run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "RUN_WINDOWS;MAY_FAIL;QUIET"
    "OUTPUT;RESULT;WORKING_DIRECTORY" "COMMAND;ENVIRONMENT")
  set(command ${arg_COMMAND})
  if(arg_RUN_WINDOWS AND EMULATOR)
    list(PREPEND command ${EMULATOR})
  endif()
  if(arg_ENVIRONMENT)
    list(PREPEND command ${CMAKE_COMMAND} -E env ${arg_ENVIRONMENT})
  endif()
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ${WORK_DIR})
  endif()
  execute_process(COMMAND ${command}
    WORKING_DIRECTORY ${arg_WORKING_DIRECTORY}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  string(REPLACE ";" " " shown "${command}")
  if(NOT arg_MAY_FAIL AND NOT status EQUAL 0)
    message(FATAL_ERROR "${shown}\nexited with ${status}\n${out}${err}")
  endif()
  if(arg_QUIET)
    message(STATUS "${shown}")
  else()
    message(STATUS "${shown}\n${out}")
  endif()
  if(arg_OUTPUT)
    set(${arg_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
  if(arg_RESULT)
    set(${arg_RESULT} "${status}${out}${err}" PARENT_SCOPE)
  endif()
endfunction()

# Stops the test unless TEXT matches every regular expression given.
function(tervix_expect text)
  foreach(expected IN LISTS ARGN)
    if(NOT text MATCHES "${expected}")
      message(FATAL_ERROR "got\n${text}\nwhich does not match: ${expected}")
    endif()
  endforeach()
endfunction()

# Writes the first C block of README.md into OUT, as it stands there.
function(tervix_extract_readme_example out)
  file(READ ${SOURCE_DIR}/README.md readme)
  string(FIND "${readme}" "\n```c\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md holds no C example (a ```c block)")
  endif()
  math(EXPR start "${start} + 6")
  string(SUBSTRING "${readme}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" end)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} example)
  file(WRITE ${out} "${example}")
endfunction()

# What the README example prints when it runs: the version, the parameters
# it wrote, the changed size, and that the open fails on its made-up body
# with a reason that names the file.
set(TERVIX_README_EXAMPLE_PRINTS
  "Tervix ${VERSION}\n"
  "64 x 48, 3 channels, 2 labels\n"
  "now 320 x 240\n"
  "cannot open example.onx: [^\n]*example\\.onx[^\n]*\n")

if(WINDOWS)
  set(exe .exe)
  set(bindir ${PREFIX}/bin)
  set(moduledir ${PREFIX}/bin)
else()
  set(exe)
  set(bindir ${PREFIX}/bin)
  set(moduledir ${PREFIX}/lib)
endif()
