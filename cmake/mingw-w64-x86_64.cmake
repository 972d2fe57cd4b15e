# Cross-builds the tool for 64-bit Windows with Debian's MinGW-w64 (POSIX thread model, so that
# std::thread and std::mutex work), linked by lld.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Libraries Debian has no MinGW build of (libpng, libjpeg-turbo, GoogleTest) come from
# tools/build-windows-deps.sh, which installs them under build-win-deps/prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QVD_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QVD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QVD_MINGW_TRIPLE}-windres)

if(NOT DEFINED QVD_WINDOWS_DEPS)
  get_filename_component(QVD_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-win-deps/prefix" ABSOLUTE)
endif()
# try_compile reads this file again in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QVD_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QVD_MINGW_TRIPLE} ${QVD_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GNU ld takes minutes for each test binary that holds JUCE; lld takes about a second. gcc was
# configured with GNU ld's full path and finds lld only as x86_64-w64-mingw32-ld.lld beside it
# (tools/deps-windows.sh makes that link); CMakeLists.txt checks that lld really links.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld")
