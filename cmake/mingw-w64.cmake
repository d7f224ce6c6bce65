# Cross build for 64-bit Windows with mingw-w64; the tests run through Wine.
#   cmake -G Ninja -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FACESCAN_MINGW_PREFIX x86_64-w64-mingw32)
# The posix thread model gives std::thread and std::mutex to the tests.
find_program(CMAKE_CXX_COMPILER NAMES ${FACESCAN_MINGW_PREFIX}-g++-posix ${FACESCAN_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${FACESCAN_MINGW_PREFIX}-gcc-posix ${FACESCAN_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${FACESCAN_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${FACESCAN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs every Windows test program through Wine.
find_program(FACESCAN_WINE NAMES wine wine64)
if(FACESCAN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FACESCAN_WINE})
endif()
