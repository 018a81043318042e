# 32-bit Windows with mingw-w64 (posix thread model: std::thread and
# std::mutex need it). Third-party libraries come from ORU_WIN_PREFIX, which
# tools/win/build_thirdparty.sh fills; the tests run under Wine.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake

# CMake reads this file a second time as the rules override, after its
# Windows-GNU platform file, which prefers import libraries (.dll.a): only
# static archives may be found, so that the executable needs no DLL but
# Windows' own (zlib ships both kinds in the mingw root).
if(CMAKE_FIND_LIBRARY_SUFFIXES)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  return()
endif()
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_FILE}")

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

if(NOT DEFINED ORU_WIN_PREFIX)
  set(ORU_WIN_PREFIX "${CMAKE_BINARY_DIR}/thirdparty" CACHE PATH "Windows third-party libraries (tools/win/build_thirdparty.sh)")
endif()
# try_compile projects read this file again in their own folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORU_WIN_PREFIX)

# Headers, libraries and packages only from the mingw root and the prefix,
# never from the host; programs (pkg-config, windres) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 "${ORU_WIN_PREFIX}")
list(APPEND CMAKE_PREFIX_PATH "${ORU_WIN_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix and the mingw root only, and answers with the
# private libraries too, since everything is linked statically.
set(ENV{PKG_CONFIG_LIBDIR} "${ORU_WIN_PREFIX}/lib/pkgconfig:/usr/i686-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# SSE2 arithmetic as on x86-64: the x87 unit keeps extra precision, so a
# percent such as 100 * 0.7 truncated to 69. Every Windows that runs the
# product has SSE2.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# The C and C++ runtimes and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# CTest and ./run start the .exe files through Wine.
get_filename_component(_oru_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_oru_root}/tools/win/wine_run.sh")
