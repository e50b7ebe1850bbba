# Windows builds with MinGW-w64 (toolchains/mingw-w64-*.cmake), included before the
# dependencies are looked up.
#
# The libraries that the native build finds as Debian packages are defined here under the same
# imported target names (Boost::headers, fmt::fmt, nlohmann_json::nlohmann_json,
# pugixml::pugixml, OpenSSL::Crypto, GTest::gtest_main ...), and every find_package() of them is
# redirected to these definitions, so the module CMake files are the same for both systems.
#  - Header-only libraries come from Debian's headers through the folder of links that
#    scripts/setup-windows makes in the cache: only those entries reach the cross compiler,
#    never /usr/include itself, whose glibc headers would break the build.
#  - OpenSSL, zlib, libzip and libcurl are the static builds in the cache
#    (scripts/setup-windows).
#  - pugixml (from its Debian source package in the cache) and GoogleTest (from Debian's
#    /usr/src/googletest) are compiled as part of this build.
#  - Tests run under wine64 through tests/windows/wine-run, in a Wine prefix of the build folder
#    unless WINEPREFIX names another.

set(win_cache "${VPNOMBRIX_WIN_CACHE}")
foreach(required include/boost include/fmt include/nlohmann src/pugixml/.complete
                 ${VPNOMBRIX_MINGW_TRIPLET}/openssl/.complete)
  if(NOT EXISTS "${win_cache}/${required}")
    message(FATAL_ERROR "${win_cache}/${required} is missing: run scripts/setup-windows")
  endif()
endforeach()

# Windows 7 is the oldest system the programs run on; Asio wants the version stated, and
# windows.h must not define min and max over std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0601 NOMINMAX)

# find_package(<name>) finds this empty package, reporting <version>, once the targets exist.
function(vpnombrix_win_redirect name version)
  string(TOLOWER "${name}" lower)
  file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${lower}-config.cmake"
       "# Defined by cmake/WindowsBuild.cmake.\n"
       "foreach(c IN LISTS ${name}_FIND_COMPONENTS)\n"
       "  set(${name}_\${c}_FOUND TRUE)\n"
       "endforeach()\n")
  file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${lower}-config-version.cmake"
       "set(PACKAGE_VERSION \"${version}\")\n"
       "if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n"
       "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
       "else()\n"
       "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
       "  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)\n"
       "    set(PACKAGE_VERSION_EXACT TRUE)\n"
       "  endif()\n"
       "endif()\n")
endfunction()

# The value of `#define <macro> <number>` in <header>.
function(vpnombrix_win_header_number out header macro)
  file(STRINGS "${header}" line REGEX "^#[ \t]*define[ \t]+${macro}[ \t]+[0-9]+")
  string(REGEX REPLACE ".*${macro}[ \t]+([0-9]+).*" "\\1" number "${line}")
  set(${out} "${number}" PARENT_SCOPE)
endfunction()

# --- Header-only libraries from Debian's headers ---
set(win_include "${win_cache}/include")

vpnombrix_win_header_number(boost_number "${win_include}/boost/version.hpp" BOOST_VERSION)
math(EXPR boost_major "${boost_number} / 100000")
math(EXPR boost_minor "${boost_number} / 100 % 1000")
math(EXPR boost_patch "${boost_number} % 100")
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers INTERFACE "${win_include}")
# Asio's sockets.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
vpnombrix_win_redirect(Boost "${boost_major}.${boost_minor}.${boost_patch}")

vpnombrix_win_header_number(fmt_number "${win_include}/fmt/core.h" FMT_VERSION)
math(EXPR fmt_major "${fmt_number} / 10000")
math(EXPR fmt_minor "${fmt_number} / 100 % 100")
math(EXPR fmt_patch "${fmt_number} % 100")
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt INTERFACE "${win_include}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt-header-only ALIAS fmt::fmt)
vpnombrix_win_redirect(fmt "${fmt_major}.${fmt_minor}.${fmt_patch}")

set(json_version_header "${win_include}/nlohmann/detail/abi_macros.hpp")
if(NOT EXISTS "${json_version_header}")
  set(json_version_header "${win_include}/nlohmann/json.hpp")
endif()
foreach(part MAJOR MINOR PATCH)
  vpnombrix_win_header_number(json_${part} "${json_version_header}" NLOHMANN_JSON_VERSION_${part})
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE "${win_include}")
vpnombrix_win_redirect(nlohmann_json "${json_MAJOR}.${json_MINOR}.${json_PATCH}")

# --- pugixml, compiled from its source package ---
set(pugixml_src "${win_cache}/src/pugixml/src")
vpnombrix_win_header_number(pugixml_number "${pugixml_src}/pugixml.hpp" PUGIXML_VERSION)
math(EXPR pugixml_major "${pugixml_number} / 1000")
math(EXPR pugixml_minor "${pugixml_number} % 1000 / 10")
add_library(vpnombrix_win_pugixml STATIC "${pugixml_src}/pugixml.cpp")
target_include_directories(vpnombrix_win_pugixml SYSTEM PUBLIC "${pugixml_src}")
add_library(pugixml::pugixml ALIAS vpnombrix_win_pugixml)
vpnombrix_win_redirect(pugixml "${pugixml_major}.${pugixml_minor}")

# --- OpenSSL, the static build of the cache (FindOpenSSL adds ws2_32 and crypt32) ---
get_filename_component(OPENSSL_ROOT_DIR "${win_cache}/${VPNOMBRIX_MINGW_TRIPLET}/openssl" REALPATH)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# --- zlib, libzip and libcurl, the static builds of the cache (scripts/setup-windows) ---
# Under the names that find_package(ZLIB), find_package(libzip) and find_package(CURL) give.
# A cache made before these joined the script lacks them: then the provider client's module is
# left out of the build (src/provider/CMakeLists.txt says so) until scripts/setup-windows runs.
set(win_target_cache "${win_cache}/${VPNOMBRIX_MINGW_TRIPLET}")
set(win_provider_libs TRUE)
foreach(lib zlib libzip curl)
  if(NOT EXISTS "${win_target_cache}/${lib}/.complete")
    set(win_provider_libs FALSE)
  endif()
endforeach()
if(win_provider_libs)
  get_filename_component(win_zlib "${win_target_cache}/zlib" REALPATH)
  add_library(ZLIB::ZLIB STATIC IMPORTED GLOBAL)
  set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION "${win_zlib}/lib/libz.a"
                        INTERFACE_INCLUDE_DIRECTORIES "${win_zlib}/include")
  foreach(part MAJOR MINOR REVISION)
    vpnombrix_win_header_number(zlib_${part} "${win_zlib}/include/zlib.h" ZLIB_VER_${part})
  endforeach()
  vpnombrix_win_redirect(ZLIB "${zlib_MAJOR}.${zlib_MINOR}.${zlib_REVISION}")

  get_filename_component(win_libzip "${win_target_cache}/libzip" REALPATH)
  add_library(libzip::zip STATIC IMPORTED GLOBAL)
  # ZIP_STATIC: the header's declarations without dllimport. advapi32: its random source.
  set_target_properties(libzip::zip PROPERTIES IMPORTED_LOCATION "${win_libzip}/lib/libzip.a"
                        INTERFACE_INCLUDE_DIRECTORIES "${win_libzip}/include"
                        INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC
                        INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;advapi32;bcrypt")
  foreach(part MAJOR MINOR MICRO)
    vpnombrix_win_header_number(libzip_${part} "${win_libzip}/include/zipconf.h"
                                LIBZIP_VERSION_${part})
  endforeach()
  vpnombrix_win_redirect(libzip "${libzip_MAJOR}.${libzip_MINOR}.${libzip_MICRO}")

  get_filename_component(win_curl "${win_target_cache}/curl" REALPATH)
  add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
  # CURL_STATICLIB: the header's declarations without dllimport. OpenSSL::SSL is defined by
  # find_package(OpenSSL) after this file.
  set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION "${win_curl}/lib/libcurl.a"
                        INTERFACE_INCLUDE_DIRECTORIES "${win_curl}/include"
                        INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
                        INTERFACE_LINK_LIBRARIES
                        "OpenSSL::SSL;OpenSSL::Crypto;ws2_32;winmm;crypt32;bcrypt;advapi32")
  foreach(part MAJOR MINOR PATCH)
    vpnombrix_win_header_number(curl_${part} "${win_curl}/include/curl/curlver.h"
                                LIBCURL_VERSION_${part})
  endforeach()
  vpnombrix_win_redirect(CURL "${curl_MAJOR}.${curl_MINOR}.${curl_PATCH}")
endif()

# --- GoogleTest from Debian's sources, and Wine to run the tests ---
if(VPNOMBRIX_TESTS)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(gtest_src /usr/src/googletest)
  add_subdirectory("${gtest_src}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  file(STRINGS "${gtest_src}/CMakeLists.txt" gtest_version REGEX "GOOGLETEST_VERSION [0-9.]+")
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" gtest_version "${gtest_version}")
  vpnombrix_win_redirect(GTest "${gtest_version}")

  find_program(VPNOMBRIX_WINE64 NAMES wine64 PATHS /usr/lib/wine REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${PROJECT_SOURCE_DIR}/tests/windows/wine-run;${CMAKE_BINARY_DIR}/wine-prefix")
endif()
