# Cross build for big-endian Linux on s390x (package g++-s390x-linux-gnu),
# run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VEXTREL_CROSS_TRIPLE s390x-linux-gnu)
set(VEXTREL_CROSS_QEMU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
