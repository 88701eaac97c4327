# The Debian package: `cpack -G DEB` in a tree configured with -DTAGAREL_PACKAGE=ON (see scripts/package.sh).
# Installed under /usr by the package manager, so the executable never replaces itself; updates come as packages.

find_program(RSVG_CONVERT rsvg-convert)
find_program(GZIP gzip)

# Icons at the sizes desktops look for, drawn from the logo; the scalable logo beside them.
set(_icon_sizes 16 22 24 32 48 64 128 256 512)
set(_icons "")
if(RSVG_CONVERT)
  foreach(size IN LISTS _icon_sizes)
    set(_png "${CMAKE_CURRENT_BINARY_DIR}/icons/${size}/tagarel.png")
    add_custom_command(OUTPUT "${_png}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/icons/${size}"
      COMMAND "${RSVG_CONVERT}" -w ${size} -h ${size} -o "${_png}" "${TAGAREL_CLIENT_DIR}/logo.svg"
      DEPENDS "${TAGAREL_CLIENT_DIR}/logo.svg" VERBATIM)
    list(APPEND _icons "${_png}")
    install(FILES "${_png}" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  install(FILES "${TAGAREL_CLIENT_DIR}/logo.svg" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    RENAME tagarel.svg)
elseif(TAGAREL_PACKAGE)
  message(FATAL_ERROR "the package's icons need rsvg-convert (Debian package librsvg2-bin)")
else()
  install(FILES "${TAGAREL_CLIENT_DIR}/icon-512.png" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps
    RENAME tagarel.png)
endif()

# Manual page, and the changelog and copyright that every Debian package carries; gzip -n keeps them reproducible.
set(_docs "${CMAKE_CURRENT_BINARY_DIR}/doc")
set(_compressed "")
foreach(pair "tagarel.1;tagarel.1.gz" "changelog;changelog.gz")
  list(GET pair 0 _in)
  list(GET pair 1 _out)
  add_custom_command(OUTPUT "${_docs}/${_out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_docs}"
    COMMAND sh -c "'${GZIP}' -n -9 -c \"$0\" > \"$1\"" "${CMAKE_CURRENT_SOURCE_DIR}/data/${_in}" "${_docs}/${_out}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/data/${_in}" VERBATIM)
  list(APPEND _compressed "${_docs}/${_out}")
endforeach()
add_custom_target(tagarel_data ALL DEPENDS ${_icons} ${_compressed})
install(FILES "${_docs}/tagarel.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(NOT TAGAREL_PACKAGE)
  return()
endif()

install(FILES "${_docs}/changelog.gz" "${CMAKE_CURRENT_SOURCE_DIR}/data/copyright"
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tagarel)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tagarel")
set(CPACK_PACKAGE_CONTACT "${TAGAREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "voice calls, text chat and screen sharing for a group of friends")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tagarel is a small desktop program for one closed group of friends: voice
calls, text chat and screen sharing, with no accounts. Each group runs its
own tiny room server on the owner's free Cloudflare account, created from
inside the program; voice and video go peer to peer between the members.
The interface is in Brazilian Portuguese.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAGAREL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TAGAREL_SITE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Used at run time without being linked: opening links in the browser and the colour emoji of the chat. The secret
# store keeps the group password; without one the program still runs but cannot remember it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | org.freedesktop.secrets")
set(CPACK_STRIP_FILES ON)
# The menu entry is written with the final prefix (/usr), not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
