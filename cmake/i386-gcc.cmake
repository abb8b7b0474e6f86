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
  set(probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/i386-probe)
  file(MAKE_DIRECTORY ${probe_dir})
  file(WRITE ${probe_dir}/probe.c
       "#include <stdio.h>\nint main(void) { printf(\"%zu\", sizeof(void *)); return 0; }\n")
  execute_process(COMMAND gcc -m32 -o ${probe_dir}/probe ${probe_dir}/probe.c
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    string(REGEX REPLACE "\n.*" "" err "${err}")
    set(i386_run "none: gcc -m32 cannot build a program (${err})")
  else()
    execute_process(COMMAND ${probe_dir}/probe
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
    if(rc EQUAL 0 AND out STREQUAL "4")
      set(i386_run native)
    else()
      execute_process(COMMAND qemu-i386 -L / ${probe_dir}/probe
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      if(rc EQUAL 0 AND out STREQUAL "4")
        set(i386_run "qemu-i386 -L /")
      else()
        # rc is an exit status, or why the emulator did not start.
        if(rc MATCHES "^[0-9]+$")
          string(REGEX REPLACE "\n.*" "" err "${err}")
          set(rc "exit status ${rc} ${err}")
        endif()
        string(STRIP "${rc}" rc)
        set(i386_run "none: not natively, nor under qemu-i386 -L / (${rc})")
      endif()
    endif()
  endif()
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
