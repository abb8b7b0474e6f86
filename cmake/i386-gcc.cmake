# Builds tovrin as a 32-bit x86 program (gcc -m32, Debian's multilib):
#
#   cmake -S . -B build-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386-gcc.cmake
#
# An x86-64 kernel runs i386 programs only when built with IA-32 emulation;
# where it is not, they fail with "Exec format error" and run here under
# qemu-i386 instead, as the armhf build's do under qemu-arm.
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

# How this host runs an i386 program: a probe built with gcc -m32 is run
# as it is, then under qemu-i386 with the host's own i386 libraries.  The
# result is left in the cache as TOVRIN_I386_RUN: "native", the emulator's
# command line, or "none: REASON".  CMake reads this file more than once in
# a configure run; the probe runs at the first, and not for try_compile.
get_property(i386_run GLOBAL PROPERTY TOVRIN_I386_RUN)
if(NOT i386_run AND NOT CMAKE_IN_TRY_COMPILE)
  # The integration suites run the same probe.
  execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/i386-probe.sh
                          ${CMAKE_BINARY_DIR}/CMakeFiles/i386-probe
                  OUTPUT_VARIABLE i386_run OUTPUT_STRIP_TRAILING_WHITESPACE)
  set_property(GLOBAL PROPERTY TOVRIN_I386_RUN "${i386_run}")
  set(TOVRIN_I386_RUN "${i386_run}" CACHE STRING "How i386 programs run here (found by a probe)" FORCE)
  if(i386_run MATCHES "^none: (.*)")
    message(STATUS "i386 programs: cannot run here, ${CMAKE_MATCH_1}; the tests are left out")
  elseif(i386_run STREQUAL native)
    message(STATUS "i386 programs: native")
  else()
    message(STATUS "i386 programs: run under ${i386_run}")
  endif()
endif()

if(i386_run MATCHES "^none")
  # Nothing of this build can run: the tool is built, its tests are not.
  set(TOVRIN_TESTS OFF)
elseif(i386_run AND NOT i386_run STREQUAL native)
  separate_arguments(CMAKE_CROSSCOMPILING_EMULATOR UNIX_COMMAND "${i386_run}")
endif()
