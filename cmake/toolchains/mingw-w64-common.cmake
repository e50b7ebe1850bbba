# Shared part of the MinGW-w64 toolchain files: Debian's cross compilers with the posix thread
# model (std::thread, std::mutex), everything linked statically so that each program needs only
# the DLLs that Windows itself provides. The including file sets VPNOMBRIX_MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)

set(CMAKE_C_COMPILER ${VPNOMBRIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VPNOMBRIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VPNOMBRIX_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${VPNOMBRIX_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VPNOMBRIX_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# The libraries that scripts/setup-windows builds for this target.
if(DEFINED ENV{VPNOMBRIX_WIN_CACHE})
  set(VPNOMBRIX_WIN_CACHE "$ENV{VPNOMBRIX_WIN_CACHE}" CACHE PATH "Cache of the Windows libraries")
else()
  set(VPNOMBRIX_WIN_CACHE "$ENV{HOME}/.cache/vpnombrix-win" CACHE PATH
      "Cache of the Windows libraries")
endif()

# Libraries and headers come only from the compiler's own sysroot and the cache; programs run
# during the build are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${VPNOMBRIX_MINGW_TRIPLET} ${VPNOMBRIX_WIN_CACHE}/${VPNOMBRIX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A plain COFF object holds at most 32768 sections; unoptimised objects of the templated HTTP
# code come close (the server's has about 21,000 at -O0 -g), so use the big object format.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
