# The desktop executable (src/app/, Qt 6 WebEngine), its install and its packages; not in a TAGAREL_CORE_ONLY
# build. Included by CMakeLists.txt.

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network WebEngineCore WebEngineWidgets WebChannel)
find_package(Qt6Keychain REQUIRED)
# Debian's package names the library target qt6keychain; QtKeychain's own build exports it with a namespace.
if(TARGET Qt6Keychain::Qt6Keychain)
  set(_keychain Qt6Keychain::Qt6Keychain)
else()
  set(_keychain qt6keychain)
endif()

add_executable(tagarel
  src/app/main.cpp
  src/app/instance_guard.cpp
  src/app/main_window.cpp
  src/app/page.cpp
  src/app/bridge.cpp
  src/app/shell.cpp
  src/app/screen_picker.cpp
  src/app/secret_store.cpp
  src/app/tray.cpp
  src/app/notifier.cpp)
set_target_properties(tagarel PROPERTIES AUTOMOC ON WIN32_EXECUTABLE ON)
target_include_directories(tagarel PRIVATE src)
# The core takes the update settings as arguments; only the executable is built with them.
target_compile_definitions(tagarel PRIVATE TAGAREL_APP_ID="${TAGAREL_APP_ID}" TAGAREL_SITE="${TAGAREL_SITE}"
  TAGAREL_UPDATE_PUBKEY="${TAGAREL_UPDATE_PUBKEY}" TAGAREL_UPDATE_TARGET="${TAGAREL_UPDATE_TARGET}" QT_NO_KEYWORDS)
if(TAGAREL_TEST_HOOKS)
  target_compile_definitions(tagarel PRIVATE TAGAREL_TEST_HOOKS=1)
  target_sources(tagarel PRIVATE src/app/test_hooks.cpp)
endif()
if(TAGAREL_PACKAGE)
  target_compile_definitions(tagarel PRIVATE TAGAREL_PACKAGED=1)
endif()
target_link_libraries(tagarel PRIVATE tagarel_core tagarel_platform tagarel_embedded
  Qt6::Widgets Qt6::Network Qt6::WebEngineCore Qt6::WebEngineWidgets Qt6::WebChannel ${_keychain})
# Desktop notifications: the freedesktop service on the session bus; Windows has the tray's own.
if(NOT WIN32)
  find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
  target_link_libraries(tagarel PRIVATE Qt6::DBus)
  target_compile_definitions(tagarel PRIVATE TAGAREL_NOTIFY_DBUS=1)
endif()

include(GNUInstallDirs)
install(TARGETS tagarel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  # The Qt libraries, the web engine's process and resources beside the executable, then a Windows Installer
  # package (WiX), which the updater installs with msiexec.
  qt_generate_deploy_app_script(TARGET tagarel OUTPUT_SCRIPT _deploy NO_UNSUPPORTED_PLATFORM_ERROR)
  install(SCRIPT "${_deploy}")
  set(CPACK_GENERATOR WIX)
  set(CPACK_PACKAGE_NAME "Tagarel")
  set(CPACK_PACKAGE_VENDOR "Tagarel")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tagarel")
  set(CPACK_PACKAGE_EXECUTABLES "tagarel;Tagarel")
  set(CPACK_PACKAGE_FILE_NAME "tagarel-${PROJECT_VERSION}-windows-x86_64")
  # Fixed for ever: Windows Installer replaces an installed Tagarel only when this code matches.
  set(CPACK_WIX_UPGRADE_GUID "6C1F6E0B-2D57-4B7B-9E33-5C3A8B0D7F21")
  set(CPACK_WIX_PROGRAM_MENU_FOLDER "Tagarel")
  include(CPack)
else()
  # The menu entry names the executable by the prefix given at install time (cmake --install --prefix ...).
  set(_desktop "${CMAKE_CURRENT_BINARY_DIR}/${TAGAREL_APP_ID}.desktop")
  install(CODE "
    set(TAGAREL_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/data/tagarel.desktop.in\" \"${_desktop}\" @ONLY)")
  install(FILES "${_desktop}" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  # The chat's emoji need a colour font; the package depends on Debian's. A plain install onto a machine that has
  # none brings this machine's copy into the prefix's font folder (fontconfig reads it for ~/.local and /usr/local),
  # or says what to install when there is none at hand either.
  if(NOT TAGAREL_PACKAGE)
    find_file(TAGAREL_EMOJI_FONT NotoColorEmoji.ttf PATHS /usr/share/fonts/truetype/noto NO_DEFAULT_PATH
      DOC "The colour emoji font a plain install brings where the machine has none")
    install(CODE "
      execute_process(COMMAND fc-list \"Noto Color Emoji\" family OUTPUT_VARIABLE _emoji ERROR_QUIET)
      if(_emoji STREQUAL \"\")
        if(EXISTS \"${TAGAREL_EMOJI_FONT}\")
          file(INSTALL \"${TAGAREL_EMOJI_FONT}\"
            DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/fonts/truetype/tagarel\")
        else()
          message(WARNING \"No colour emoji font: the chat's emoji show as empty boxes until Debian's \"
            \"fonts-noto-color-emoji is installed.\")
        endif()
      endif()")
  endif()
  # Icons, manual page and the Debian package.
  include("${CMAKE_CURRENT_SOURCE_DIR}/packaging.cmake")
endif()
