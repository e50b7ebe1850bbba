# 64-bit Windows (the build that the tests run under wine64), with Debian's MinGW-w64 cross
# compilers.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VPNOMBRIX_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
