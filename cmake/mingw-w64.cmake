# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DKAVRIN_WINDOWS_DEPS=$(scripts/windows-deps)
#
# KAVRIN_WINDOWS_DEPS is the prefix that scripts/windows-deps fills with the
# static Windows builds of the dependencies. Programs link libgcc, libstdc++
# and winpthread statically, so an .exe runs (under wine too) without DLLs
# beside it. Tests run through wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KAVRIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KAVRIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVRIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVRIN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KAVRIN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KAVRIN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects re-read this file; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVRIN_WINDOWS_DEPS)
if(NOT KAVRIN_WINDOWS_DEPS AND DEFINED ENV{KAVRIN_WINDOWS_DEPS})
  set(KAVRIN_WINDOWS_DEPS $ENV{KAVRIN_WINDOWS_DEPS})
endif()

# Libraries and headers come from the deps prefix and the mingw-w64 sysroot
# (zlib from libz-mingw-w64-dev lives there), never from the host.
set(CMAKE_FIND_ROOT_PATH ${KAVRIN_WINDOWS_DEPS} /usr/${KAVRIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers from the prefix alone.
if(KAVRIN_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${KAVRIN_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Line tables only in the default build: full DWARF nearly doubles mingw's
# compile time and makes each static test program tens of megabytes, while
# backtraces under wine (winedbg, addr2line) still get functions and lines.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

find_program(KAVRIN_WINE NAMES wine wine64)
if(KAVRIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVRIN_WINE})
endif()
