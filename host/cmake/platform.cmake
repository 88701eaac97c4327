# What differs by operating system, still without Qt (src/platform/): the HTTP client the core sends with, and the
# platform file behind platform.hpp. Included by CMakeLists.txt.

if(WIN32)
  # How every Windows file of ours takes the Win32 headers: the wide-character API, without the rarely used parts
  # and without the min/max macros.
  add_library(tagarel_win32 INTERFACE)
  target_compile_definitions(tagarel_win32 INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

# The HTTP client: WinHTTP on Windows (the user's proxy settings and the system's certificate store come with it),
# libcurl elsewhere.
if(WIN32)
  add_library(tagarel_http STATIC src/platform/http_winhttp.cpp)
  target_link_libraries(tagarel_http PRIVATE tagarel_win32 winhttp)
else()
  find_package(CURL REQUIRED)
  add_library(tagarel_http STATIC src/platform/http_curl.cpp)
  target_link_libraries(tagarel_http PRIVATE CURL::libcurl)
endif()
target_include_directories(tagarel_http PRIVATE src)

if(WIN32)
  add_library(tagarel_platform STATIC src/platform/platform_windows.cpp)
  target_link_libraries(tagarel_platform PUBLIC tagarel_core PRIVATE tagarel_win32 dwmapi advapi32 user32)
else()
  pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-xinput)
  add_library(tagarel_platform STATIC src/platform/platform_linux.cpp)
  target_link_libraries(tagarel_platform PUBLIC tagarel_core PRIVATE PkgConfig::XCB)
endif()
