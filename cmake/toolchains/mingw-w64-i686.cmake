# Cross build of a self-contained vextrel.exe for 32-bit Windows with
# Debian's mingw-w64 (package g++-mingw-w64-i686-posix), run under a 32-bit wine.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VEXTREL_CROSS_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
