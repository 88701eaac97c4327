# The unit tests and the test programs, with -DTAGAREL_BUILD_TESTS=ON (the default). Included by CMakeLists.txt.

# Required: a test build without GoogleTest would build no tests, and ctest would pass on none.
find_package(GTest REQUIRED)
enable_testing()

add_executable(tagarel_core_tests tests/core_tests.cpp tests/page_rules_tests.cpp)
target_link_libraries(tagarel_core_tests PRIVATE tagarel_core tagarel_embedded GTest::gtest_main PkgConfig::SODIUM)
target_compile_definitions(tagarel_core_tests PRIVATE
  TAGAREL_CLIENT_DIR="${TAGAREL_CLIENT_DIR}" TAGAREL_WORKER_SOURCE="${TAGAREL_WORKER_SOURCE}")
if(WIN32)
  target_link_libraries(tagarel_core_tests PRIVATE ws2_32)  # the HTTP client's tests serve loopback HTTP
endif()

# The platform file's own tests, for the system it is built for.
if(WIN32)
  # Its own main: the same executable also plays the other process, the stand-in installer and msiexec.
  add_executable(tagarel_platform_tests tests/platform_windows_tests.cpp)
  target_link_libraries(tagarel_platform_tests PRIVATE
    tagarel_platform tagarel_win32 GTest::gtest PkgConfig::SODIUM shell32 crypt32)
else()
  add_executable(tagarel_platform_tests tests/platform_linux_tests.cpp)
  target_link_libraries(tagarel_platform_tests PRIVATE tagarel_platform GTest::gtest_main)
endif()

if(NOT CMAKE_CROSSCOMPILING)  # a cross build's tests run under wine, started by tests/host/windows.sh
  include(GoogleTest)
  gtest_discover_tests(tagarel_core_tests DISCOVERY_MODE PRE_TEST)
  gtest_discover_tests(tagarel_platform_tests DISCOVERY_MODE PRE_TEST)
endif()

# Command-line front of cf_api for the end-to-end test against a local HTTPS server; never installed.
add_executable(tagarel_cfapi_probe tests/cfapi_probe.cpp)
target_link_libraries(tagarel_cfapi_probe PRIVATE tagarel_core)

# Signs update fixtures for the updater's end-to-end test; never installed.
add_executable(tagarel_sign_probe tests/sign_probe.cpp)
target_link_libraries(tagarel_sign_probe PRIVATE PkgConfig::SODIUM)
