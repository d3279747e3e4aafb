# Cross-build for 64-bit Windows with MinGW-w64. The -posix compilers: the
# default -win32 thread model lacks what GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TERVIX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TERVIX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TERVIX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TERVIX_MINGW}-windres)
set(CMAKE_DLLTOOL ${TERVIX_MINGW}-dlltool)
set(CMAKE_OBJCOPY ${TERVIX_MINGW}-objcopy)
set(CMAKE_OBJDUMP ${TERVIX_MINGW}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${TERVIX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained binaries: nothing but system DLLs is imported.
set(_tervix_static "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${_tervix_static})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${_tervix_static})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${_tervix_static})

# Tests run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
