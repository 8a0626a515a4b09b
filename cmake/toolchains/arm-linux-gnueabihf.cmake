# Cross build for 32-bit ARM Linux with hardware floating point, as on
# Raspberry Pi OS (package g++-arm-linux-gnueabihf), run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VEXTREL_CROSS_TRIPLE arm-linux-gnueabihf)
set(VEXTREL_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
