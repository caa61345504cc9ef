# Installs the host and the manifests through which Chromium, Google Chrome
# and Firefox find it. DESTDIR and CMAKE_INSTALL_PREFIX (also `--prefix` at
# install time) are honoured; each manifest names the installed executable by
# its absolute path under the prefix, without DESTDIR.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/wghost_manifest.cmake)

set(WGHOST_HOST_NAME "wg_tunnel_host")

set(WGHOST_INSTALL_HOST_DIR "${CMAKE_INSTALL_LIBEXECDIR}" CACHE STRING
    "Directory of the installed host executable, relative to the prefix or absolute")
set(WGHOST_CHROMIUM_EXTENSION_IDS "" CACHE STRING
    "IDs of the extensions (Chromium and Google Chrome) allowed to start the host, ;-separated")
set(WGHOST_FIREFOX_EXTENSION_IDS "" CACHE STRING
    "IDs of the Firefox extensions allowed to start the host, ;-separated")
set(WGHOST_CHROMIUM_MANIFEST_DIR "/etc/chromium/native-messaging-hosts" CACHE STRING
    "Where Chromium's host manifest goes; empty installs none")
set(WGHOST_CHROME_MANIFEST_DIR "/etc/opt/chrome/native-messaging-hosts" CACHE STRING
    "Where Google Chrome's host manifest goes; empty installs none")
set(WGHOST_FIREFOX_MANIFEST_DIR "/usr/lib/mozilla/native-messaging-hosts" CACHE STRING
    "Where Firefox's host manifest goes; empty installs none")

# Refuse bad IDs now rather than at install time.
wghost_check_extension_ids(chromium "${WGHOST_CHROMIUM_EXTENSION_IDS}")
wghost_check_extension_ids(firefox "${WGHOST_FIREFOX_EXTENSION_IDS}")

set(wghost_closed "")
if(WGHOST_CHROMIUM_EXTENSION_IDS STREQUAL "")
  list(APPEND wghost_closed "Chromium and Google Chrome (WGHOST_CHROMIUM_EXTENSION_IDS)")
endif()
if(WGHOST_FIREFOX_EXTENSION_IDS STREQUAL "")
  list(APPEND wghost_closed "Firefox (WGHOST_FIREFOX_EXTENSION_IDS)")
endif()
if(wghost_closed)
  list(JOIN wghost_closed " and " wghost_closed)
  message(WARNING "No extension IDs given for ${wghost_closed}: the installed "
                  "${WGHOST_HOST_NAME} manifest for it allows no extension to start the host.")
endif()

install(TARGETS wg-tunnel-host RUNTIME DESTINATION "${WGHOST_INSTALL_HOST_DIR}")

# The manifests are written when installing, so that they carry the prefix
# in force then, and installed from the build tree like any other file.
set(wghost_manifest_dir "${CMAKE_CURRENT_BINARY_DIR}/manifests")
install(CODE "
  include(\"${CMAKE_CURRENT_LIST_DIR}/wghost_manifest.cmake\")
  set(wghost_host_dir \"${WGHOST_INSTALL_HOST_DIR}\")
  if(NOT IS_ABSOLUTE \"\${wghost_host_dir}\")
    set(wghost_host_dir \"\${CMAKE_INSTALL_PREFIX}/\${wghost_host_dir}\")
  endif()
  set(wghost_host_path \"\${wghost_host_dir}/$<TARGET_FILE_NAME:wg-tunnel-host>\")
  wghost_write_manifest(chromium \"${WGHOST_HOST_NAME}\" \"\${wghost_host_path}\"
    \"${WGHOST_CHROMIUM_EXTENSION_IDS}\" \"${wghost_manifest_dir}/chromium/${WGHOST_HOST_NAME}.json\")
  wghost_write_manifest(firefox \"${WGHOST_HOST_NAME}\" \"\${wghost_host_path}\"
    \"${WGHOST_FIREFOX_EXTENSION_IDS}\" \"${wghost_manifest_dir}/firefox/${WGHOST_HOST_NAME}.json\")
  # file(INSTALL) compares whole-second times only: a manifest written for
  # another prefix within the same second would count as up to date.
  foreach(wghost_dir IN ITEMS \"${WGHOST_CHROMIUM_MANIFEST_DIR}\" \"${WGHOST_CHROME_MANIFEST_DIR}\"
                               \"${WGHOST_FIREFOX_MANIFEST_DIR}\")
    if(NOT wghost_dir STREQUAL \"\" AND NOT IS_ABSOLUTE \"\${wghost_dir}\")
      set(wghost_dir \"\${CMAKE_INSTALL_PREFIX}/\${wghost_dir}\")
    endif()
    if(NOT wghost_dir STREQUAL \"\")
      file(REMOVE \"\$ENV{DESTDIR}\${wghost_dir}/${WGHOST_HOST_NAME}.json\")
    endif()
  endforeach()
")
foreach(wghost_browser IN ITEMS CHROMIUM CHROME FIREFOX)
  set(wghost_family chromium)
  if(wghost_browser STREQUAL "FIREFOX")
    set(wghost_family firefox)
  endif()
  if(NOT WGHOST_${wghost_browser}_MANIFEST_DIR STREQUAL "")
    install(FILES "${wghost_manifest_dir}/${wghost_family}/${WGHOST_HOST_NAME}.json"
            DESTINATION "${WGHOST_${wghost_browser}_MANIFEST_DIR}")
  endif()
endforeach()
