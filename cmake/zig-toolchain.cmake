# The release wheels' toolchain: zig's clang with zig's own libc++ (linked statically, hidden)
# against the stubs of an old glibc, so that one module runs on glibc 2.17 and later, for the
# build machine's architecture or another one. scripts/wheel prepares HALCYX_ZIG_ROOT (the zig
# wrappers in bin/, the build machine's Boost headers staged under boost/, the target's
# libgcc_s.so.1 under <arch>/) and names the target, e.g. aarch64-linux-gnu.2.17, in
# HALCYX_ZIG_TARGET. Both come through the environment, which the try_compile projects that read
# this file again see too.
if(NOT DEFINED ENV{HALCYX_ZIG_ROOT} OR NOT DEFINED ENV{HALCYX_ZIG_TARGET})
  message(FATAL_ERROR "zig-toolchain.cmake: set HALCYX_ZIG_ROOT and HALCYX_ZIG_TARGET (scripts/wheel does)")
endif()
set(_zig_root "$ENV{HALCYX_ZIG_ROOT}")
set(_zig_target "$ENV{HALCYX_ZIG_TARGET}")

string(REGEX MATCH "^[^-]+" _zig_arch "${_zig_target}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${_zig_arch}")

# The target goes on every command line (as --target=), not into the wrappers: ccache hashes
# command lines, and the objects of two targets must never be taken for each other.
set(CMAKE_CXX_COMPILER "${_zig_root}/bin/c++")
set(CMAKE_CXX_COMPILER_TARGET "${_zig_target}")
set(CMAKE_AR "${_zig_root}/bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_zig_root}/bin/ranlib" CACHE FILEPATH "")
# zig compiles with debug information unless told not to, as g++ does only when asked. The
# linker strips the module: zig's objcopy cannot strip a shared object and the build machine's
# strip rejects another architecture's (scripts/wheel turns the install step's strip off).
set(CMAKE_CXX_FLAGS_INIT "-g0")
# One unwinder in the process: the target's libgcc_s, which glibc itself loads to unwind a thread
# that pthread_exit ends (the interpreter ends its daemon threads so at exit, inside calls of the
# module too). zig would link its own libunwind in, hidden; libc++abi's personality routine,
# called by libgcc_s's unwind, would then read libgcc_s's unwind context with libunwind's
# functions and crash. Named by its path, not -lgcc_s, which zig takes for its own libunwind:
# the module then needs libgcc_s.so.1 (on every manylinux policy's list) and defines no _Unwind_*.
set(_zig_libgcc_s "${_zig_root}/${_zig_arch}/libgcc_s.so.1")
if(NOT EXISTS "${_zig_libgcc_s}")
  message(FATAL_ERROR "zig-toolchain.cmake: no ${_zig_libgcc_s} (scripts/wheel stages it)")
endif()
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-s ${_zig_libgcc_s}")

# Boost is header-only here and comes from the build machine: its CMake package, staged so that
# it points at a folder holding boost/ alone. /usr/include itself must never be searched: its
# C library headers are the build machine's, not the target's.
set(Boost_DIR "${_zig_root}/boost/lib/any/cmake/Boost-1.81.0" CACHE PATH "")
