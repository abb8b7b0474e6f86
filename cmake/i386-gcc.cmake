# Builds tovrin as a 32-bit x86 program (gcc -m32, Debian's multilib):
#
#   cmake -S . -B build-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386-gcc.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# The host's libgtest.a and libbenchmark are 64-bit: build GoogleTest from
# its sources and leave the benchmarks out.
set(TOVRIN_GTEST_FROM_SOURCE ON CACHE BOOL "")
set(TOVRIN_BENCH OFF CACHE BOOL "")
