# Fails when a Windows binary imports a DLL that is not part of Windows
# itself: what ships must run from its own folder on a bare system.
#   cmake -DOBJDUMP=... -DBINARY=... -P check_imports.cmake
cmake_minimum_required(VERSION 3.25)
set(system_dlls
  advapi32 bcrypt comdlg32 crypt32 gdi32 kernel32 msvcrt ntdll ole32
  oleaut32 rpcrt4 secur32 shell32 shlwapi user32 version ws2_32)

execute_process(COMMAND ${OBJDUMP} -p ${BINARY}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${BINARY} failed")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${BINARY}: no import table found")
endif()
set(foreign "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "DLL Name: *" "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" name)
  string(REGEX REPLACE "\\.dll$" "" name "${name}")
  if(name IN_LIST system_dlls)
    message(STATUS "${dll}")
  else()
    # One line each, unwrapped, for a test to match.
    message(STATUS "${dll}: not part of Windows")
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${BINARY} imports DLLs that Windows lacks: ${foreign}")
endif()
