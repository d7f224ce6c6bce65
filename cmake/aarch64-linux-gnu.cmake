# Cross build for 64-bit ARM Linux with Debian's aarch64 toolchain; the
# tests run through qemu-user.  Only the detector core, the model reader and
# their tests are built (FACESCAN_CORE_ONLY), as the other layers' libraries
# are not installed for this target:
#   cmake --preset aarch64 && cmake --build --preset aarch64 && ctest --preset aarch64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(FACESCAN_CROSS_TRIPLE aarch64-linux-gnu)
find_program(CMAKE_CXX_COMPILER NAMES ${FACESCAN_CROSS_TRIPLE}-g++ REQUIRED)
# GoogleTest, built from its sources for this target, is a C and C++ project.
find_program(CMAKE_C_COMPILER NAMES ${FACESCAN_CROSS_TRIPLE}-gcc REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${FACESCAN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(FACESCAN_CORE_ONLY ON CACHE BOOL "Build only the detector core, the model reader and their tests")

# ctest runs every test program through qemu, with the target's C and C++
# libraries from Debian's cross packages.
find_program(FACESCAN_QEMU NAMES qemu-aarch64 qemu-aarch64-static)
if(FACESCAN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FACESCAN_QEMU} -L /usr/${FACESCAN_CROSS_TRIPLE})
endif()
