# Cross build for 64-bit ARM Linux (package g++-aarch64-linux-gnu), run
# under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VEXTREL_CROSS_TRIPLE aarch64-linux-gnu)
set(VEXTREL_CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
