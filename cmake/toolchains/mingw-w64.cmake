# Shared part of the Windows cross toolchains: Debian's mingw-w64 for
# VEXTREL_CROSS_TRIPLE, with the built programs run under wine. The posix
# thread model has std::thread and std::mutex, which the update's threads
# are made of.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${VEXTREL_CROSS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEXTREL_CROSS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VEXTREL_CROSS_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VEXTREL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The runtime libraries, the thread library among them, are linked in, so
# the .exe needs no DLL of the compiler's beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The built programs run under wine, named on its drive Z:.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-on-drive-z)
