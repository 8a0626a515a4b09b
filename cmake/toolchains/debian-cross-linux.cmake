# Shared part of the Linux cross toolchains: Debian's cross compiler for
# VEXTREL_CROSS_TRIPLE, qemu-VEXTREL_CROSS_QEMU to run what it builds (none
# when empty: the build machine runs it itself).
#
# The build is statically linked, so it runs without the target's libraries.
# -DVEXTREL_STATIC=OFF links it dynamically, as a package wants; the
# emulator then finds the target's libraries where Debian's multiarch
# packages put them (libc6:<arch> and libstdc++6:<arch>).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VEXTREL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VEXTREL_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VEXTREL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
if(NOT DEFINED VEXTREL_STATIC OR VEXTREL_STATIC)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()
if(VEXTREL_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${VEXTREL_CROSS_QEMU})
endif()
