# Cross build for 32-bit x86 Linux (package g++-i686-linux-gnu). A 64-bit
# x86 kernel runs it directly, with the real 32-bit system calls.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VEXTREL_CROSS_TRIPLE i686-linux-gnu)
set(VEXTREL_CROSS_QEMU "")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
