# 32-bit Windows (the shipped programs), with Debian's MinGW-w64 cross compilers.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VPNOMBRIX_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
