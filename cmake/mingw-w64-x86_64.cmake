# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads
# variant, package g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The DLL and the programs link the C, C++ and threads runtimes statically:
# they depend on Windows system DLLs only. Where wine64 is installed, the
# tests run under it (ctest in the build folder).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TSR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TSR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TSR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TSR_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TSR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtimes; the threads runtime's own exports stay out of the DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")

find_program(TSR_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(TSR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TSR_WINE})
endif()
