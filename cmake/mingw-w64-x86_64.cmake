# Cross-compiling for 64-bit Windows on Debian with MinGW-w64 (POSIX threads, so
# std::thread and std::mutex work): scripts/build-windows.sh uses this file.
# Packages: g++-mingw-w64-x86-64-posix, libz-mingw-w64-dev; the header-only
# libraries (Boost, nlohmann-json) and the Firebird headers come from the host's
# /usr/include through a folder of links that CMakeLists.txt makes, so no other
# host header is seen.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs carry their C++ runtime, threads library and zlib: one .exe, no DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)
# Test programs run under Wine (ctest prefixes their command with it).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
