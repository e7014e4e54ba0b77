# Cross-building for 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu):
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# What it builds runs here under qemu-user (qemu-aarch64; a static program needs nothing else).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# nlohmann-json is headers only, so the host's copy serves. It is reached through a directory
# that holds nothing else: /usr/include itself would put the host's C library headers first.
set(HALVOREN_HOST_JSON_DIR "${CMAKE_BINARY_DIR}/host-json-include")
if(EXISTS /usr/include/nlohmann AND NOT EXISTS "${HALVOREN_HOST_JSON_DIR}/nlohmann")
  file(MAKE_DIRECTORY "${HALVOREN_HOST_JSON_DIR}")
  file(CREATE_LINK /usr/include/nlohmann "${HALVOREN_HOST_JSON_DIR}/nlohmann" SYMBOLIC)
endif()
set(NLOHMANN_JSON_INCLUDE_DIR "${HALVOREN_HOST_JSON_DIR}" CACHE PATH "nlohmann/json.hpp is here")
