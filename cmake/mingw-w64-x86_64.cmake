# Builds tovrin as a Windows x86-64 program with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix), linked statically so that tovrin.exe needs
# no MinGW DLL beside it, and runs its tests under Wine:
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The "posix" compilers use the winpthreads threading model, which
# std::thread and std::mutex need; the "win32" ones lack them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthreads go into the program itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The host's libgtest.a is a Linux library: build GoogleTest from its
# sources, and leave the benchmarks out.
set(TOVRIN_GTEST_FROM_SOURCE ON CACHE BOOL "")
set(TOVRIN_BENCH OFF CACHE BOOL "")

# Wine runs the programs, through cmake/wine-run.sh (its own prefix and a
# lasting wineserver); Debian puts wine64 out of PATH.
find_program(TOVRIN_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TOVRIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
