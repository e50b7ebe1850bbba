# Warnings and sanitizers shared by every target of the project.
add_library(vpnombrix_options INTERFACE)
target_compile_options(vpnombrix_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
# CI builds with warnings as errors (VPNOMBRIX_WERROR=ON); a local build only shows them.
option(VPNOMBRIX_WERROR "Treat compiler warnings as errors" OFF)
if(VPNOMBRIX_WERROR)
  target_compile_options(vpnombrix_options INTERFACE -Werror)
  if(VPNOMBRIX_SANITIZE MATCHES "thread")
    # GCC warns that ThreadSanitizer cannot see the fences inside Boost.Asio's headers; that
    # stays a warning, not a failure of our code.
    target_compile_options(vpnombrix_options INTERFACE -Wno-error=tsan)
  endif()
endif()
target_include_directories(vpnombrix_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(VPNOMBRIX_SANITIZE)
  add_compile_options(-fsanitize=${VPNOMBRIX_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VPNOMBRIX_SANITIZE})
endif()

# Adds a module library: vpnombrix_module(NAME SOURCES ... DEPS ...)
function(vpnombrix_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vpnombrix_${name} STATIC ${M_SOURCES})
  target_link_libraries(vpnombrix_${name} PUBLIC vpnombrix_options ${M_DEPS})
endfunction()
