# Native-messaging host manifests: checking extension IDs and writing one
# manifest from its template. include()d by install.cmake at configure time and
# by the install script; the tests also run it on its own:
#
#   cmake -DFAMILY=chromium|firefox -DNAME=... -DHOST_PATH=/abs/path
#         "-DEXTENSION_IDS=id1;id2" -DOUTPUT=file.json -P wghost_manifest.cmake

set(WGHOST_MANIFEST_TEMPLATE_DIR "${CMAKE_CURRENT_LIST_DIR}/../packaging")

# Chromium and Chrome IDs are 32 letters a-p; Firefox IDs are an e-mail-like
# name or a braced UUID (8-4-4-4-12 hex digits). Anything else would also be
# able to break the JSON.
function(wghost_check_extension_ids family ids)
  if(family STREQUAL "chromium")
    set(pattern "^[a-p]+$")
    set(length 32)
  elseif(family STREQUAL "firefox")
    # CMake's regular expressions have no {n} counts: spell the groups out.
    string(REPEAT "[0-9A-Fa-f]" 4 hex4)
    set(uuid "${hex4}${hex4}-${hex4}-${hex4}-${hex4}-${hex4}${hex4}${hex4}")
    set(pattern "^([A-Za-z0-9._+-]*@[A-Za-z0-9._-]+|{${uuid}})$")
    set(length 0)
  else()
    message(FATAL_ERROR "Unknown browser family '${family}' (chromium or firefox).")
  endif()
  foreach(id IN LISTS ids)
    string(LENGTH "${id}" id_length)
    if(NOT id MATCHES "${pattern}" OR (length GREATER 0 AND NOT id_length EQUAL length))
      message(FATAL_ERROR "'${id}' is not a valid ${family} extension ID.")
    endif()
  endforeach()
endfunction()

function(wghost_json_string text out_var)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Writes `output` for a host named `name` at the absolute `host_path`, open to
# the extensions in `ids` and to nobody when the list is empty.
function(wghost_write_manifest family name host_path ids output)
  wghost_check_extension_ids("${family}" "${ids}")
  if(NOT IS_ABSOLUTE "${host_path}")
    message(FATAL_ERROR "The host path in a manifest must be absolute: '${host_path}'.")
  endif()
  if(NOT name MATCHES "^[a-z0-9_]+([.][a-z0-9_]+)*$")
    message(FATAL_ERROR "'${name}' is not a valid native-messaging host name.")
  endif()
  set(allowed "")
  foreach(id IN LISTS ids)
    if(family STREQUAL "chromium")
      set(entry "\"chrome-extension://${id}/\"")
    else()
      set(entry "\"${id}\"")
    endif()
    if(allowed STREQUAL "")
      set(allowed "${entry}")
    else()
      string(APPEND allowed ", ${entry}")
    endif()
  endforeach()
  set(WGHOST_MANIFEST_NAME "${name}")
  set(WGHOST_MANIFEST_DESCRIPTION "Controls the WireGuard tunnel for its browser extension")
  wghost_json_string("${host_path}" WGHOST_MANIFEST_PATH)
  set(WGHOST_MANIFEST_ALLOWED "${allowed}")
  file(READ "${WGHOST_MANIFEST_TEMPLATE_DIR}/${family}-manifest.json.in" template)
  string(CONFIGURE "${template}" text @ONLY)
  file(WRITE "${output}" "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(required FAMILY NAME HOST_PATH OUTPUT)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "Set -D${required}=... (see the comment at the top).")
    endif()
  endforeach()
  wghost_write_manifest("${FAMILY}" "${NAME}" "${HOST_PATH}" "${EXTENSION_IDS}" "${OUTPUT}")
endif()
